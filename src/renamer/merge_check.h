// What a tree would meet, after the run, if its files were merged into one
// folder: names that differ only in letter case or only in Unicode
// normalisation, which FAT, exFAT, NTFS, macOS and most SMB shares take for
// one name; and files of one directory that share a stem before the run
// (IMG_0001.JPG, IMG_0001.xmp) but would not after it, since each name gets
// its own counter.
//
// Fed with every file's final name as the walk settles it, and checked on
// a thread of its own where one can be started: the walk's thread only
// copies what it is told into a batch and hands each full batch over.
//
// Per file it keeps the 64-bit hash of the name's folded key, in the
// walk's order, and sets three bits of a filter of at least 8 bits a file,
// which fits the caches where a table of the hashes would not. A name all
// of whose bits were set may have been met before: at the end, the hashes
// are looked through once more for those, and a hash met again is a pair
// (two keys share a hash once in about 2^64 pairs of names, and the pairs
// are confirmed by the names' hashes). Per directory it keeps the names of
// the directory being walked, and looks at their stems once it is left,
// where one of them moves. The names of the first few pairs are found
// among the registry's, which holds them in the walk's order (for a file
// whose rename failed, the name it would have had).
#ifndef UNCLASH_RENAMER_MERGE_CHECK_H_
#define UNCLASH_RENAMER_MERGE_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/unicode.h"
#include "renamer/name_hash.h"
#include "renamer/name_registry.h"

namespace unclash {

class MergeCheck {
 public:
  // Details are kept of this many pairs and stems.
  static constexpr std::size_t kShown = 5;
  // Two names that one folder of such a file system could not hold both.
  struct NamePair {
    std::string firstDirectory;  // empty when the first could not be found
    std::string firstName;
    std::string secondDirectory;
    std::string secondName;
    bool letterCase = true;  // false: they differ in normalisation alone
  };
  // Files of one directory whose stem parts, with their names before and
  // after the run.
  struct PartedStem {
    std::string directory;
    std::vector<std::pair<std::string, std::string>> files;
  };

  // `keys` folds names that are not ASCII; without it they are compared as
  // bytes. `key` keys the hash of the folded names.
  MergeCheck(const UnicodeKeys* keys, const HashKey& key);
  // Waits for the checking thread, if any.
  ~MergeCheck();
  MergeCheck(const MergeCheck&) = delete;
  MergeCheck& operator=(const MergeCheck&) = delete;

  // The walk has entered `directory`; the files settled next are its own.
  void Entered(const std::string& directory);
  // A file of the directory entered last, `oldName` before the run, stands
  // as `finalName` after it. Throws std::bad_alloc when memory runs out.
  void Settled(std::string_view oldName, std::string_view finalName);
  // The walk is over; `finalNames` holds the final name of every file
  // settled, in the same order. Throws std::bad_alloc, also when the
  // checking thread ran out of memory.
  void Finish(const NameRegistry& finalNames);

  // What Finish() found, read once it has returned. Names that differ from
  // a name met before only in letter case or in normalisation.
  std::size_t pairs() const { return pairs_; }
  const std::vector<NamePair>& shownPairs() const { return shownPairs_; }
  std::size_t partedStems() const { return partedStems_; }
  const std::vector<PartedStem>& shownStems() const { return shownStems_; }

 private:
  // A file of the directory entered last whose name has a stem. Its names
  // point into the batch being checked, or once that is over, into a copy
  // kept in keptText_.
  struct StemFile {
    const char* oldName;
    const char* finalName;
    std::uint32_t oldLength, finalLength;
    std::uint32_t stemLength;  // of its name before the run
    bool moved;                // its stem after the run differs
  };

  // A name whose hash was met before.
  struct Hit {
    std::uint64_t hash;
    std::size_t ordinal;
  };
  struct Found {
    std::uint64_t hash;
    std::size_t ordinal;  // of the first name with that hash
  };
  // A stem one of whose files moves.
  struct MovedStem {
    std::uint64_t signature;  // of the stem, which places it in a table
    std::string_view stem;
    std::string_view firstFinal;  // the stem after the run of its first file
    std::size_t files;
    bool parted;  // another file's differs
  };
  // Hashes logged are set in the filter this many at a time.
  static constexpr std::size_t kFilterBatch = 4096;
  // The log is kept in pieces of 2^kLogPieceBits hashes, so that growing
  // it never copies it.
  static constexpr int kLogPieceBits = 16;
  static constexpr std::size_t kLogPiece = std::size_t{1} << kLogPieceBits;
  // The filter has at least this many bits a file (where it has as few,
  // about 1 name in 27 finds its bits all set; 1 in 130 at 16 bits), and
  // starts at 2^kFirstFilterBits words.
  static constexpr std::size_t kFilterBitsPerFile = 8;
  static constexpr int kFirstFilterBits = 12;
  // A directory entered: 16 bytes, a tree of one file a directory holding
  // as many of them as files.
  struct DirectoryStart {
    std::size_t ordinal;   // of its first file
    std::uint32_t shared;  // bytes of the path before it
    std::uint32_t length;  // of the rest of its path, in directoryText_ after the one before's
  };

  // What the walk told, in its order, as the checking thread takes it.
  struct Batch {
    std::string text;  // the names and paths, back to back
    // Per event, the lengths of its texts in `text`: a file's names before
    // and after the run (kSameName for the latter where they are the same,
    // kept once), or kDirectory and the path of a directory entered.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
  };
  static constexpr std::uint32_t kDirectory = UINT32_MAX;
  static constexpr std::uint32_t kSameName = UINT32_MAX;
  // A batch is handed over once its text holds this much.
  static constexpr std::size_t kBatchBytes = std::size_t{64} << 10;
  // Its text is made this large once, not doubled past kBatchBytes.
  static constexpr std::size_t kBatchCapacity = kBatchBytes + kBatchBytes / 8;
  // Batches in all: one filled by the walk, the others queued or checked.
  // Measured on 1M files, warm, with the other core busy now and then: with
  // 3 batches the walk waited for the checking thread 12 to 65 ms in all;
  // with 8, never.
  static constexpr std::size_t kBatches = 8;

  // On the walk's thread: hands batch_ over and takes an empty one, waiting
  // for it where the checking thread is behind; starts that thread the
  // first time, and checks batch_ there and then where it cannot.
  void HandOver();
  // The checking thread: checks the batches handed over until closed.
  void CheckBatches() EXCLUDES(mutex_);
  // Stops the checking thread once it has checked what it was handed.
  void Close() EXCLUDES(mutex_);
  void CheckBatch(const Batch& batch);
  void EnterDirectory(std::string_view directory);
  void SettleFile(std::string_view oldName, std::string_view finalName);

  // The hash of `name`'s key, folded where `foldCase`.
  std::uint64_t KeyHash(std::string_view name, bool foldCase);
  // The hash logged for the file of `ordinal`.
  std::uint64_t Logged(std::size_t ordinal) const;
  // Sets the bits of the hashes logged since it last did, growing the
  // filter first where the files outgrow it, and keeps the candidates.
  void Filter();
  // Fills hits_, in the walk's order, from the log and the candidates.
  void FindHits();
  void CloseDirectory();
  // Copies the names of the directory's files told in the batch just
  // checked, which is about to be emptied, into keptText_.
  void KeepNames();
  std::string DirectoryOf(std::size_t ordinal) const;

  const UnicodeKeys* keys_;
  HashKey key_;
  // Below, up to outOfMemory_: the checking thread's while it runs (or the
  // walk's, where there is none); Finish()'s once it has stopped.
  std::string folded_;  // scratch

  std::size_t ordinal_ = 0;  // of the next file settled
  // The hash of every file settled, in the walk's order.
  std::vector<std::unique_ptr<std::uint64_t[]>> log_;
  std::size_t filtered_ = 0;  // files whose hashes set their bits
  // A word of 64 bits for each 2^(64 - filterBits_) hashes, the top bits of
  // a hash choosing it and three of its low 18 the bits set in it.
  std::unique_ptr<std::uint64_t[]> filter_;
  int filterBits_ = 0;
  // Hashes whose bits were all set when they were set, in no order.
  std::vector<std::uint64_t> candidates_;
  std::vector<Hit> hits_;
  std::size_t pairs_ = 0;
  std::vector<NamePair> shownPairs_;

  // Never copied whole as it grows.
  std::deque<DirectoryStart> directories_;
  std::string directoryText_;
  std::string directory_;  // the one entered last

  std::vector<StemFile> stemFiles_;  // of the directory entered last
  std::size_t toldInBatch_ = 0;      // the first of them told in the batch being checked
  // Names of stemFiles_ copied out of batches checked before; a piece is
  // never moved once written, so that pointers into it stay.
  std::vector<std::unique_ptr<char[]>> keptText_;
  bool stemMoved_ = false;  // a file of the directory changes its stem
  std::vector<MovedStem> moved_;
  std::vector<std::uint32_t> movedSlots_;
  std::size_t partedStems_ = 0;
  std::vector<PartedStem> shownStems_;
  // The checking thread ran out of memory, and dropped what came after.
  bool outOfMemory_ = false;

  // The walk's (on a cache line of its own: it is written for every file).
  alignas(64) Batch batch_;
  bool started_ = false;  // the checking thread was started, or could not be
  std::thread checker_;

  alignas(64) Mutex mutex_;
  CondVar handedOver_;                          // a batch was handed over, or closed_
  CondVar returned_;                            // an empty batch was returned
  std::vector<Batch> full_ GUARDED_BY(mutex_);  // in the walk's order
  std::vector<Batch> empty_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace unclash

#endif  // UNCLASH_RENAMER_MERGE_CHECK_H_
