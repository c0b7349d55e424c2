// The Linux host's directories: every directory is held by a descriptor,
// opened relative to its parent's (openat), listed with getdents64 and
// renamed in with renameat2(RENAME_NOREPLACE); on file systems that refuse
// the flag, through the fallback of linux_rename_fallback.h, which cannot
// replace anything either. A renamed file keeps its times where the file
// system would move them (linux_rename_times.h).
#ifndef UNCLASH_PLATFORM_LINUX_PLATFORM_H_
#define UNCLASH_PLATFORM_LINUX_PLATFORM_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux_calls.h"
#include "platform/linux_rename_fallback.h"
#include "platform/linux_rename_times.h"
#include "platform/mutex.h"
#include "platform/platform.h"

namespace unclash {

class LinuxDirectory;

// What has been found out about one file system (by its device number),
// asked or learnt once and then used by every directory on it.
struct FileSystemFacts {
  std::uint64_t device = 0;
  // The longest name it takes, as it tells it (f_namelen); -1 when it does
  // not tell.
  long nameLimit = -1;
  // It refused RENAME_NOREPLACE (EINVAL, ENOSYS): the fallback from then on.
  bool noReplaceRefused = false;
  // A listed name was longer in bytes than nameLimit: it counts names in
  // UTF-16 units, as exFAT and NTFS do.
  bool namesInUtf16 = false;
  // What its renames do with a file's times (linux_rename_times.h).
  RenameTimes renameTimes = RenameTimes::kUnknown;
};

// A new name longer than the file system takes is refused before anything
// is called; the limit is in bytes, or in UTF-16 units on a file system
// shown to count so (a name listed there is longer in bytes than its
// limit).
//
// The system calls go through LinuxCalls, whose functions a test
// overrides in a class derived from this one.
class LinuxPlatform : public Platform, protected LinuxCalls {
 public:
  Status OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) override;
  bool Write(std::string_view text) override;

  LinuxPlatform() = default;
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

 private:
  friend class LinuxDirectory;
  // Wraps the descriptor `descriptor` (now owned) of the directory `path`.
  Status Hold(int descriptor, const std::string& path, std::unique_ptr<Directory>& opened);
  // The facts of the file system `device`, asking its name limit through
  // the open `directory` when it is met the first time.
  FileSystemFacts FactsOf(std::uint64_t device, int directory) EXCLUDES(factsMutex_);
  // Keeps what a directory has found out, for every directory after it.
  void Learn(const FileSystemFacts& facts) EXCLUDES(factsMutex_);
  // Keeps what a rename on the file system `device` showed of its times
  // (kNothing: nothing to keep): what is known of them now.
  RenameTimes LearnTimes(std::uint64_t device, TimesSeen seen) EXCLUDES(factsMutex_);
  LinuxCalls& Calls() { return *this; }

  Mutex factsMutex_;
  std::vector<FileSystemFacts> facts_ GUARDED_BY(factsMutex_);
  RenameFallback fallback_{*this};
};

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_LINUX_PLATFORM_H_
