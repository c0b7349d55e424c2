// Everything the tool needs from the operating system, and everything a host
// must provide: list one directory, rename one file without ever replacing
// anything, write the report to standard output, join paths in the host's
// syntax, and set the process up. One implementation per host sits beside
// this header (linux_platform.cc, windows_platform.cc; CMake picks one);
// tests substitute their own Platform.
#ifndef UNCLASH_PLATFORM_PLATFORM_H_
#define UNCLASH_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // one (a symbolic link, a junction); everything else is a file.
  virtual void AddEntry(std::string_view name, bool isDirectory) = 0;
};

enum class EntryLookup { kAbsent, kPresent, kUnknown };

// What a host keeps of a directory listed ahead of the walk, for the calls
// that address that directory once the walk enters it (on Linux the open
// directory). Released with the object.
class ListedDirectory {
 public:
  virtual ~ListedDirectory() = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Reads the whole listing of `directory` and closes it before returning.
  // On success fills `id` with the directory's identity, passes every entry
  // (the host's "." and ".." included, where it lists them) to `sink`, and
  // returns true. On failure, to start or at any step, returns false; entries
  // already passed to `sink` must then be disregarded.
  virtual bool ListDirectory(const std::string& directory, DirectoryId& id, EntrySink& sink) = 0;

  // Whether ListAhead may be called: false unless a platform provides it.
  virtual bool ListsAhead() const { return false; }

  // Reads the listing of `directory` as ListDirectory does, on any thread,
  // while the walk's thread goes on with the other calls: it changes
  // nothing those calls depend on. On success also sets `kept` to what
  // EnterListing needs (possibly nothing). Only where ListsAhead() is true.
  virtual bool ListAhead(const std::string& /*directory*/, DirectoryId& /*id*/, EntrySink& /*sink*/,
                         std::unique_ptr<ListedDirectory>& /*kept*/) {
    return false;
  }

  // On the walk's thread, when it enters a directory that ListAhead listed:
  // from now on the calls address `directory` as they would after a
  // ListDirectory of it, through `kept`.
  virtual void EnterListing(const std::string& /*directory*/,
                            std::unique_ptr<ListedDirectory> /*kept*/) {}

  // Gives the entry `oldName` of `directory` the name `newName` in one
  // step; both names are bare names in that directory. On success returns
  // true. On failure returns false and leaves both names as they were; in
  // particular it fails whenever anything already stands at `newName`, and
  // never replaces it. The walk renames in a directory only after listing
  // it, and before it lists the next one.
  virtual bool RenameNoReplace(const std::string& directory, std::string_view oldName,
                               std::string_view newName) = 0;

  // For a preview: what stands at `name` in `directory`, looked up without
  // following a link (so a name taken only in letter case, where the file
  // system ignores case, is present). kUnknown when the system cannot tell,
  // for example because the name is longer than the file system takes.
  virtual EntryLookup LookUpEntry(const std::string& directory, std::string_view name) = 0;

  // For a preview: whether this process may rename the entries of
  // `directory`, as far as the system's permission check tells (not what a
  // rename may still meet: a sticky directory, a file in use).
  virtual bool MayRenameIn(const std::string& directory) = 0;

  // Writes `text` to standard output and flushes it. Returns true when it
  // was written, false when the output has failed (a full disk, a closed
  // pipe): what the run reports from then on is lost.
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

// The implementation for the host this program was built for.
std::unique_ptr<Platform> NewNativePlatform();

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_PLATFORM_H_
