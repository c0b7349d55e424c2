// The Linux system calls the host makes on directories and their entries,
// one virtual function each, so that a test can make any one of them fail
// the way a given file system would and forward the rest. Each returns
// what the call returns and leaves errno as the call set it. They may be
// called on any thread.
#ifndef UNCLASH_PLATFORM_LINUX_CALLS_H_
#define UNCLASH_PLATFORM_LINUX_CALLS_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace unclash {

class LinuxCalls {
 public:
  virtual ~LinuxCalls() = default;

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
  // An empty regular file of mode 0 made by openat(O_CREAT | O_EXCL) and
  // closed at once: fails on any existing entry. For a file system that
  // makes no file by mknod.
  virtual int CreateEmpty(int directory, const char* name);
  // A plain renameat, which replaces what stands at `newName`.
  virtual int RenameAt(int directory, const char* oldName, const char* newName);
  virtual int Unlink(int directory, const char* name);
  // mkdirat with mode 0700, and unlinkat(AT_REMOVEDIR).
  virtual int MakeDirectory(int directory, const char* name);
  virtual int RemoveDirectory(int directory, const char* name);
  // fstatat without following a link at `name`.
  virtual int StatAt(int directory, const char* name, struct stat& status);
  // statx of the access and modification times, the inode and the size,
  // without following a link at `name`, asked of the file system itself
  // rather than the kernel's cache of its attributes.
  virtual int StatTimes(int directory, const char* name, struct statx& status);
  // utimensat of the access and the modification time, without following
  // a link at `name`.
  virtual int SetTimes(int directory, const char* name, const struct timespec times[2]);
  // The time of day (CLOCK_REALTIME), to weigh a file's times against.
  virtual struct timespec Now();
  // The longest name the directory's file system takes, in bytes; -1 when
  // it does not tell.
  virtual long NameLimit(int directory);
  // FS_IOC_GETFLAGS on the open directory: 0 and `flags` set, or -1.
  virtual int GetFlags(int directory, unsigned& flags);
};

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_LINUX_CALLS_H_
