// Everything the tool needs from the operating system, and everything a host
// must provide: open a directory and hold it, list it, open its
// subdirectories, rename within it without ever replacing anything, write
// the report to standard output, join paths in the host's syntax, and set
// the process up. One implementation per host sits beside this header
// (linux_platform.cc, windows_platform.cc; CMake picks one); tests
// substitute their own Platform. Nothing here knows an order of walking or
// a policy of naming.
#ifndef UNCLASH_PLATFORM_PLATFORM_H_
#define UNCLASH_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace unclash {

// What makes a directory the same directory however it was reached: device
// and inode on POSIX, volume serial number and file index (up to 128 bits)
// on Windows.
struct DirectoryId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t indexHigh = 0;
  friend bool operator<(const DirectoryId& a, const DirectoryId& b) {
    if (a.volume != b.volume) return a.volume < b.volume;
    return a.indexHigh != b.indexHigh ? a.indexHigh < b.indexHigh : a.index < b.index;
  }
  friend bool operator==(const DirectoryId& a, const DirectoryId& b) {
    return a.volume == b.volume && a.index == b.index && a.indexHigh == b.indexHigh;
  }
};

// Receives the entries of one listing, in the order the system gives them.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // `name` is valid only during the call: a sink that keeps it copies it.
  // `isDirectory` is true for a directory and for anything that resolves to
  // one (a symbolic link, a junction); everything else is a file. Must not
  // throw.
  virtual void AddEntry(std::string_view name, bool isDirectory) = 0;
};

enum class EntryLookup { kAbsent, kPresent, kUnknown };

// The longest name a file system takes.
struct NameLimit {
  std::size_t longest = 0;    // 0 where it is not known
  bool inUtf16Units = false;  // counted in UTF-16 units (Windows, exFAT, NTFS), not in bytes
};

// A directory this process holds open, from the open until the object is
// released; every call addresses this very directory, even if another one
// has been put at its path since. List, Identify and OpenSubdirectory may
// be called on any thread, also while another thread renames here (List by
// one thread at a time); the others by one thread at a time. No call
// throws.
class Directory {
 public:
  virtual ~Directory() = default;

  // Reads the whole listing, from its start each time it is called. On success passes every entry
  // (the host's "." and ".." included, where it lists them) to `sink`. On failure, to start or at
  // any step, returns it; the entries already passed must then be disregarded.
  virtual Status List(EntrySink& sink) = 0;

  // On success sets `id` to this directory's identity.
  virtual Status Identify(DirectoryId& id) = 0;

  // Opens the entry `name` of this directory as a directory, following a
  // link to one. `path` is how the walk names it, for failures and for
  // hosts that address directories by path. On success sets `opened`; on
  // failure leaves it empty.
  virtual Status OpenSubdirectory(std::string_view name, const std::string& path,
                                  std::unique_ptr<Directory>& opened) = 0;

  // Gives the entry `oldName` the name `newName` in one step. On success the
  // entry stands under `newName`. On failure both names are as they were;
  // in particular it fails whenever anything already stands at `newName`,
  // and never replaces it.
  virtual Status Rename(std::string_view oldName, std::string_view newName) = 0;

  // For a preview: what stands at `name`, looked up without following a
  // link (so a name taken only in letter case, where the file system
  // ignores case, is present). kUnknown when the system cannot tell, for
  // example because the name is longer than the file system takes.
  virtual EntryLookup LookUp(std::string_view name) = 0;

  // For a preview: whether this process may rename the entry `name` here,
  // as far as the system tells without trying: the permission check and,
  // where the file system keeps them, the directory's and the file's
  // append-only and immutable attributes, and on Windows whether another
  // program holds the file open without letting it be renamed (not what a
  // rename may still meet: a sticky directory). On refusal, the failure
  // with its reason; success otherwise.
  virtual Status MayRename(std::string_view name) = 0;

  // For a preview: whether the system tells all that MayRename weighs here;
  // false where the file system does not tell whether the directory is
  // append-only or immutable, which only a rename then finds out.
  virtual bool AttributesTold() { return true; }

  // For a preview: the longest name that a rename here may give, and how
  // the file system counts it.
  virtual NameLimit LongestName() { return NameLimit(); }
};

// The system's codes for the refusals a preview foresees, for their
// messages.
enum class Refusal { kExists, kNameTooLong, kAccessDenied, kNotPermitted };

class Platform {
 public:
  virtual ~Platform() = default;

  // Opens the directory at `path`, used exactly as given. On success sets
  // `opened`; on failure leaves it empty. Any thread; never throws.
  virtual Status OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) = 0;

  // Writes `text` to standard output and flushes it. Returns true when it
  // was written, false when the output has failed (a full disk, a closed
  // pipe): what the run reports from then on is lost. The walk's thread
  // only.
  virtual bool Write(std::string_view text) = 0;
};

// Provided by each host file.

// The pattern a listing of `directory` is reported under: the directory as
// given, then the host's "all entries" suffix ("/*"; "\*.*" on Windows).
// Never normalised.
std::string ListingPattern(const std::string& directory);

// `directory`, the host's separator, `name`. Never normalised: "dir/" gives
// "dir//x".
std::string ChildPath(const std::string& directory, std::string_view name);

// The system's own words for `code` (strerror on Linux, FormatMessage on
// Windows), in the bytes the walk works on.
std::string SystemMessage(SystemCode code);

// The code the system fails a call with for `refusal`.
SystemCode CodeOf(Refusal refusal);

// The command line's arguments, the program's name first, as the bytes the
// walk works on (on Windows read as UTF-16 and given as WTF-8, so that every
// name survives; elsewhere `argv` as it is).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Sets the process up the way the host needs before anything else runs
// (on Linux: a closed pipe on standard output becomes a failed write the
// run can act on, not a signal that ends it between two renames).
void PrepareProcess();

// Fills `size` bytes at `buffer` from the system's source of randomness.
// Returns false when it could not.
bool FillWithRandomBytes(void* buffer, std::size_t size);

// Standard output, flushed at once (text mode where the host has one, so a
// line feed reaches a Windows console as its line end). Returns false once
// the output has failed.
bool WriteToStandardOutput(std::string_view text);

// Standard error, flushed at once, for what the preview says besides its
// report (usage errors, progress). Returns false once it has failed.
bool WriteToStandardError(std::string_view text);

// Reads the whole file at `path` (standard input where `path` is empty)
// into `bytes`, as bytes. On failure returns it, with the system's code.
Status ReadWholeFile(const std::string& path, std::string& bytes);

// A report file kept open once read whole, so that the undo may let go of
// the memory of a long report's text and read pieces of it again.
class ReportFile {
 public:
  virtual ~ReportFile() = default;
  // Reads `length` bytes at `offset` of the file into `into`. Fails where
  // the file no longer holds them all.
  virtual Status ReadAt(std::size_t offset, char* into, std::size_t length) = 0;
  // Lets the system take back the memory of a copy of the file's bytes,
  // the whole pages within the `length` bytes at `copy`; until read again,
  // they read as zero bytes or as they were.
  virtual void LetGo(char* copy, std::size_t length) = 0;
};

// Reads the whole file at `path` into `bytes`, as ReadWholeFile() does,
// and keeps it open as `opened` where its text can be let go of and read
// again: a regular file, on a host that lets go of memory (Linux); else
// `opened` is left empty, and the text is kept whole.
Status ReadReportFile(const std::string& path, std::string& bytes,
                      std::unique_ptr<ReportFile>& opened);

// Whether standard error is a terminal (a console on Windows).
bool StandardErrorIsTerminal();
// A placeholder is the empty regular file of mode 0 that a rename, where
// the file system cannot refuse to replace, makes at the new name and
// then renames the file over. Where `name` in the directory at `directory`
// is one, removes it when `remove` (else only looks). On a FUSE file
// system that keeps no modes (FAT, exFAT), where every file shows one
// mode, an empty regular file of the mode `beside` shows counts as one.
// Anything else stands there: a failure that says what.
Status RemovePlaceholder(const std::string& directory, std::string_view name,
                         std::string_view beside, bool remove);

// Whether standard input is a terminal (a console on Windows): a program
// that reads a report from it would wait for someone to type one.
bool StandardInputIsTerminal();

// The implementation for the host this program was built for.
std::unique_ptr<Platform> NewNativePlatform();

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_PLATFORM_H_
