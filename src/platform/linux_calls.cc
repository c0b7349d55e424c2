/*
 * Each LinuxCalls member forwards to one system call or libc wrapper on an open directory
 * descriptor, with both names of a rename or link taken in that same directory. No state is kept,
 * so every result and errno reach the caller untouched.
 */
#include "platform/linux_calls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace unclash {

int LinuxCalls::OpenAt(int directory, const char* name) {
  // O_DIRECTORY makes a name that is not a directory fail with ENOTDIR; O_CLOEXEC keeps the
  // descriptor out of any program run later.
  return openat(directory, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
}

long LinuxCalls::GetDents64(int directory, char* buffer, std::size_t size) {
  // There is no libc wrapper used here, so the raw call returns the bytes filled, 0 at the
  // directory's end, or -1.
  return syscall(SYS_getdents64, directory, buffer, size);
}

int LinuxCalls::RenameAt2NoReplace(int directory, const char* oldName, const char* newName) {
  // RENAME_NOREPLACE makes the rename fail with EEXIST rather than replace an entry at newName.
  return renameat2(directory, oldName, directory, newName, RENAME_NOREPLACE);
}

int LinuxCalls::LinkAt(int directory, const char* oldName, const char* newName) {
  return linkat(directory, oldName, directory, newName, 0);
}

int LinuxCalls::MakePlaceholder(int directory, const char* name) {
  return mknodat(directory, name, S_IFREG, 0);
}

int LinuxCalls::CreateEmpty(int directory, const char* name) {
  const int file =
      openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0);
  if (file < 0) return -1;
  close(file);
  return 0;
}

int LinuxCalls::RenameAt(int directory, const char* oldName, const char* newName) {
  return renameat(directory, oldName, directory, newName);
}

int LinuxCalls::Unlink(int directory, const char* name) { return unlinkat(directory, name, 0); }

int LinuxCalls::MakeDirectory(int directory, const char* name) {
  return mkdirat(directory, name, 0700);
}

int LinuxCalls::RemoveDirectory(int directory, const char* name) {
  return unlinkat(directory, name, AT_REMOVEDIR);
}

int LinuxCalls::StatAt(int directory, const char* name, struct stat& status) {
  return fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW);
}

int LinuxCalls::StatTimes(int directory, const char* name, struct statx& status) {
  // The mask asks only for the fields named above; AT_STATX_FORCE_SYNC makes a network file system
  // fetch them afresh.
  return statx(directory, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
               STATX_ATIME | STATX_MTIME | STATX_INO | STATX_SIZE, &status);
}

int LinuxCalls::SetTimes(int directory, const char* name, const struct timespec times[2]) {
  return utimensat(directory, name, times, AT_SYMLINK_NOFOLLOW);
}

struct timespec LinuxCalls::Now() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

long LinuxCalls::NameLimit(int directory) {
  struct statfs status;
  // f_namelen is used when statfs answers with a positive value; otherwise fpathconf decides,
  // which gives -1 when no limit is known.
  if (fstatfs(directory, &status) == 0 && status.f_namelen > 0) return status.f_namelen;
  return fpathconf(directory, _PC_NAME_MAX);
}

int LinuxCalls::GetFlags(int directory, unsigned& flags) {
  int answered = 0;
  // The ioctl writes an int, so `flags` is set only after it succeeds and is left untouched on
  // failure.
  if (ioctl(directory, FS_IOC_GETFLAGS, &answered) != 0) return -1;
  flags = static_cast<unsigned>(answered);
  return 0;
}

}  // namespace unclash
