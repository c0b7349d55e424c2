// What a tree would meet, after the run, if its files were merged into one
// folder: names that differ only in letter case or only in Unicode
// normalisation, which FAT, exFAT, NTFS, macOS and most SMB shares take for
// one name; and files of one directory that share a stem before the run
// (IMG_0001.JPG, IMG_0001.xmp) but would not after it, since each name gets
// its own counter.
//
// Fed with every file's final name as the walk settles it. Per file it
// keeps an 8-byte hash of the name's folded key; per directory the names
// of the directory being walked; for a pair it keeps details of the first
// few only. The first name of a pair is found at the end among the
// registry's names, which it holds in the walk's order.
#ifndef UNCLASH_RENAMER_MERGE_CHECK_H_
#define UNCLASH_RENAMER_MERGE_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  ~MergeCheck();
  MergeCheck(const MergeCheck&) = delete;
  MergeCheck& operator=(const MergeCheck&) = delete;

  // The walk has entered `directory`; the files settled next are its own.
  void Entered(const std::string& directory);
  // A file of the directory entered last, `oldName` before the run, stands
  // as `finalName` after it. Throws std::bad_alloc when memory runs out.
  void Settled(std::string_view oldName, std::string_view finalName);
  // The walk is over; `finalNames` holds the final name of every file
  // settled, in the same order. Throws std::bad_alloc.
  void Finish(const NameRegistry& finalNames);

  // Names that differ from a name met before only in letter case or in
  // normalisation.
  std::size_t pairs() const { return pairs_; }
  const std::vector<NamePair>& shownPairs() const { return shownPairs_; }
  std::size_t partedStems() const { return partedStems_; }
  const std::vector<PartedStem>& shownStems() const { return shownStems_; }

 private:
  struct StemFile {
    std::uint64_t stemHash;
    std::uint32_t oldAt, oldLength, finalAt, finalLength;
  };
  struct Wanted {
    std::uint64_t hash;
    std::size_t secondOrdinal;
    std::size_t firstOrdinal;
    bool found;
  };
  struct DirectoryStart {
    std::size_t ordinal;       // of its first file
    std::uint32_t shared;      // bytes of the path before it
    std::uint32_t at, length;  // of the rest of its path, in directoryText_
  };

  // The hash of `name`'s folded key (never 0); `letterCase` false folds no case.
  std::uint64_t KeyHash(std::string_view name, bool foldCase);
  bool InsertHash(std::uint64_t hash);  // false when it was there
  void Grow();
  void CloseDirectory();
  std::string DirectoryOf(std::size_t ordinal) const;

  const UnicodeKeys* keys_;
  HashKey key_;
  std::string folded_;  // scratch

  std::unique_ptr<std::uint64_t[]> table_;
  std::size_t tableBits_ = 0;
  std::size_t tableUsed_ = 0;

  std::size_t ordinal_ = 0;  // of the next file settled
  std::size_t pairs_ = 0;
  std::vector<Wanted> wanted_;
  std::vector<NamePair> shownPairs_;

  std::vector<DirectoryStart> directories_;
  std::string directoryText_;
  std::string directory_;  // the one entered last

  std::vector<StemFile> stemFiles_;  // of the directory entered last
  std::string stemText_;
  std::size_t partedStems_ = 0;
  std::vector<PartedStem> shownStems_;
};

}  // namespace unclash

#endif  // UNCLASH_RENAMER_MERGE_CHECK_H_
