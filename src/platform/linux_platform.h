// The Linux host: every directory is held by a descriptor, opened relative
// to its parent's (openat), listed with getdents64 and renamed in with
// renameat2(RENAME_NOREPLACE); on file systems that refuse the flag, a
// fallback that cannot replace anything either.
#ifndef UNCLASH_PLATFORM_LINUX_PLATFORM_H_
#define UNCLASH_PLATFORM_LINUX_PLATFORM_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // It refused a link, or could not show the two names of a linked file as
  // one file: the placeholder from then on.
  bool linksRefused = false;
  // It does not answer FS_IOC_GETFLAGS.
  bool flagsUnanswered = false;
  // It takes no change of mode (ENOSYS).
  bool modeUnanswered = false;
  // A listed name was longer in bytes than nameLimit: it counts names in
  // UTF-16 units, as exFAT and NTFS do.
  bool namesInUtf16 = false;
};

// A directory's renames. A new name longer than the file system takes is
// refused before anything is called; the limit is in bytes, or in UTF-16
// units on a file system shown to count so (a name listed there is longer
// in bytes than its limit).
//
// Where the file system refuses RENAME_NOREPLACE (FAT, exFAT, NTFS and
// most other FUSE file systems, network shares), a rename takes one of two
// routes, both unable to replace anything, and nothing is tried in a
// directory whose append-only or immutable attribute would refuse the
// removal of the old name. The attribute is asked with FS_IOC_GETFLAGS;
// where the file system does not answer that (FUSE layers such as bindfs
// and sshfs over a file system that has it), the directory's owner or root
// changes its mode to the mode it had when the walk opened it, which such a
// directory refuses (EPERM) and any other takes without a change but to
// its ctime, which the renames change anyway (a change of the directory's
// mode by someone else in between would be undone):
// - Where the file system holds links: the file is linked under the new
//   name (link fails on any existing entry), the two names are checked to
//   be one file, and the old name is removed. Nobody meets an empty file
//   under the new name: it is the file itself from the first instant. A
//   process killed between the two steps leaves the file under both names
//   (one file, nothing copied). Left to chance: a process that puts another
//   file at the old name in the instant between the check and the removal
//   loses that file.
// - Elsewhere (FAT, exFAT): the new name is claimed by creating an empty
//   file with no permissions (mknod fails on any existing entry, a
//   dangling link included, and nothing holds the file open, so no FUSE
//   file system keeps a hidden copy), its identity is taken at once, and the
//   old name is renamed over it. A placeholder that is no longer empty is
//   someone's file: the rename fails and leaves it alone. Left to chance: a
//   program allowed to open a file of no permissions (root, or anyone on a
//   file system that keeps no owners) that opens the new name and writes
//   into it in the instant between that check and the rename loses what it
//   wrote. A process killed between the two steps leaves the empty file.
// A removal the file system refuses leaves the second name (or the empty
// placeholder) behind, once: the fallback is not tried again in that
// directory during the run.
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
  // linkat without following a link at `oldName`: fails on any existing
  // entry at `newName`.
  virtual int LinkAt(int directory, const char* oldName, const char* newName);
  // mknodat of an empty regular file with mode 0: fails on any existing
  // entry, and opens nothing.
  virtual int MakePlaceholder(int directory, const char* name);
  // A plain renameat, which replaces what stands at `newName`.
  virtual int RenameAt(int directory, const char* oldName, const char* newName);
  virtual int Unlink(int directory, const char* name);
  // The longest name the directory's file system takes, in bytes; -1 when
  // it does not tell.
  virtual long NameLimit(int directory);
  // FS_IOC_GETFLAGS on the open directory: 0 and `flags` set, or -1.
  virtual int GetFlags(int directory, unsigned& flags);
  // fchmod of the open directory.
  virtual int ChangeMode(int directory, mode_t mode);

 private:
  friend class LinuxDirectory;
  // Wraps the descriptor `descriptor` (now owned) of the directory `path`.
  Status Hold(int descriptor, const std::string& path, std::unique_ptr<Directory>& opened);
  // The facts of the file system `device`, asking its name limit through
  // the open `directory` when it is met the first time.
  FileSystemFacts FactsOf(std::uint64_t device, int directory) EXCLUDES(factsMutex_);
  // Keeps what a directory has found out, for every directory after it.
  void Learn(const FileSystemFacts& facts) EXCLUDES(factsMutex_);

  Mutex factsMutex_;
  std::vector<FileSystemFacts> facts_ GUARDED_BY(factsMutex_);
};

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_LINUX_PLATFORM_H_
