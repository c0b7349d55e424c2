// The Linux host: every directory is held by a descriptor, opened relative
// to its parent's (openat), listed with getdents64 and renamed in with
// renameat2(RENAME_NOREPLACE); on file systems that refuse the flag, a
// fallback that cannot replace anything either.
#ifndef UNCLASH_PLATFORM_LINUX_PLATFORM_H_
#define UNCLASH_PLATFORM_LINUX_PLATFORM_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace unclash {

class LinuxDirectory;

// A directory's renames: a new name longer than the directory's file system
// allows is refused before anything is called. Where the file system
// refuses RENAME_NOREPLACE (EINVAL, ENOSYS: FAT, exFAT, many FUSE file
// systems), the new name is first claimed by creating an empty placeholder
// with O_CREAT|O_EXCL, which fails on any existing entry (a dangling link
// included), and the old name is then renamed over that placeholder,
// checked to be still the one this call created (only an entry put there
// in the instant between that check and the rename would be replaced: the
// one race left where the flag is refused). What a failed rename may leave
// behind: nothing, except that a process killed between the two steps, or
// a placeholder that could not be removed after a refused rename, leaves an
// empty file under the new name; the old file is never touched by a
// failure.
class LinuxPlatform : public Platform {
 public:
  Status OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) override;
  bool Write(std::string_view text) override;

  LinuxPlatform() = default;
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

 protected:
  // The system calls below, one each, so that a test can make one of them
  // fail the way a given file system would and forward the rest. Each
  // returns what the call returns and leaves errno as the call set it. They
  // may be called on any thread.
  // openat(O_DIRECTORY), following a link: a new descriptor, or -1.
  // `directory` is AT_FDCWD for the walk's root.
  virtual int OpenAt(int directory, const char* name);
  virtual long GetDents64(int directory, char* buffer, std::size_t size);
  virtual int RenameAt2NoReplace(int directory, const char* oldName, const char* newName);
  // openat(O_CREAT | O_EXCL | O_NOFOLLOW): a new descriptor, or -1.
  virtual int CreateExclusive(int directory, const char* name);
  // A plain renameat, which replaces what stands at `newName`.
  virtual int RenameAt(int directory, const char* oldName, const char* newName);
  virtual int Unlink(int directory, const char* name);
  // The longest name the directory's file system takes, in bytes; -1 when
  // it does not tell.
  virtual long NameLimit(int directory);

 private:
  friend class LinuxDirectory;
  // Wraps the descriptor `descriptor` (now owned) of the directory `path`.
  Status Hold(int descriptor, const std::string& path, std::unique_ptr<Directory>& opened);
};

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_LINUX_PLATFORM_H_
