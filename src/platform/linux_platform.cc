#include "platform/linux_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "platform/c_runtime_output.h"

namespace unclash {

namespace {

// One record of a getdents64 listing.
struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

constexpr std::size_t kListingBufferSize = std::size_t{1} << 16;

// Whether an entry of the open directory `directory` is a directory. The
// type the listing gives is trusted; only a link or an unknown type costs a
// stat, which follows links so that a link to a directory counts as one. An
// entry that cannot be resolved (a dangling link) is a file.
bool IsDirectoryEntry(int directory, const LinuxDirent64& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct stat status;
  if (fstatat(directory, entry.d_name, &status, 0) != 0) return false;
  return S_ISDIR(status.st_mode);
}

// The names handed to the system: the bytes and a NUL. A name that holds a
// NUL of its own cannot be given.
bool CName(std::string_view name, std::string& terminated) {
  if (name.find('\0') != std::string_view::npos) return false;
  terminated.assign(name.data(), name.size());
  return true;
}

}  // namespace

class LinuxDirectory final : public Directory {
 public:
  LinuxDirectory(LinuxPlatform& host, int descriptor, std::string path)
      : host_(host), descriptor_(descriptor), path_(std::move(path)) {}
  ~LinuxDirectory() override { close(descriptor_); }
  LinuxDirectory(const LinuxDirectory&) = delete;
  LinuxDirectory& operator=(const LinuxDirectory&) = delete;

  Status List(EntrySink& sink) override;
  Status Identify(DirectoryId& id) override;
  Status OpenSubdirectory(std::string_view name, const std::string& path,
                          std::unique_ptr<Directory>& opened) override;
  // Asks the file system's name limit once, at the first rename or look-up.
  Status Rename(std::string_view oldName, std::string_view newName) override;
  EntryLookup LookUp(std::string_view name) override;
  bool MayRename() override;
  std::size_t LongestName() override {
    const long limit = NameLimit();
    return limit > 0 ? static_cast<std::size_t>(limit) : 0;
  }

 private:
  // The file system's name limit, asked once; -1 when it does not tell.
  long NameLimit();
  // Whether `name` is no longer than the names of this file system.
  bool NameFits(std::string_view name);
  // The rename where RENAME_NOREPLACE is refused; errno set on failure.
  bool RenameThroughPlaceholder(const char* from, const char* to);
  Status RenameFailed(std::string_view oldName, int code) const noexcept;

  LinuxPlatform& host_;
  const int descriptor_;
  const std::string path_;
  long nameLimit_ = 0;  // 0 until asked
  bool listed_ = false;
};

Status LinuxPlatform::Hold(int descriptor, const std::string& path,
                           std::unique_ptr<Directory>& opened) {
  if (descriptor < 0) return Status::Failed(Operation::kOpenDirectory, path, errno);
  try {
    opened = std::make_unique<LinuxDirectory>(*this, descriptor, path);
  } catch (...) {
    close(descriptor);
    return Status::OutOfMemory(path);
  }
  return Status();
}

Status LinuxPlatform::OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) {
  opened.reset();
  return Hold(OpenAt(AT_FDCWD, path.c_str()), path, opened);
}

Status LinuxDirectory::OpenSubdirectory(std::string_view name, const std::string& path,
                                        std::unique_ptr<Directory>& opened) {
  opened.reset();
  std::string terminated;
  try {
    if (!CName(name, terminated)) return Status::Failed(Operation::kOpenDirectory, path, EINVAL);
  } catch (...) {
    return Status::OutOfMemory(path);
  }
  return host_.Hold(host_.OpenAt(descriptor_, terminated.c_str()), path, opened);
}

Status LinuxDirectory::List(EntrySink& sink) {
  // On the stack, which the walk no longer fills: nothing to allocate, so a
  // listing on any thread never meets memory that has run out here (a
  // thread_local buffer cost an allocation of glibc's that aborts the
  // process when it fails). Aligned for the records; not zeroed: the
  // kernel fills what is read.
  alignas(8) char buffer[kListingBufferSize];
  // Read from the start again, where it was read before.
  if (listed_ && lseek(descriptor_, 0, SEEK_SET) < 0) {
    return Status::Failed(Operation::kListDirectory, path_, errno);
  }
  listed_ = true;
  for (;;) {
    const long filled = host_.GetDents64(descriptor_, buffer, kListingBufferSize);
    // 0 is the end of the listing; a failing step is not.
    if (filled == 0) return Status();
    if (filled < 0) return Status::Failed(Operation::kListDirectory, path_, errno);
    for (long at = 0; at < filled;) {
      // The kernel aligns every record to 8 bytes.
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      sink.AddEntry(entry->d_name, IsDirectoryEntry(descriptor_, *entry));
      at += entry->d_reclen;
    }
  }
}

Status LinuxDirectory::Identify(DirectoryId& id) {
  struct stat status;
  if (fstat(descriptor_, &status) != 0) {
    return Status::Failed(Operation::kIdentifyDirectory, path_, errno);
  }
  id.volume = static_cast<std::uint64_t>(status.st_dev);
  id.index = static_cast<std::uint64_t>(status.st_ino);
  id.indexHigh = 0;
  return Status();
}

Status LinuxDirectory::RenameFailed(std::string_view oldName, int code) const noexcept {
  try {
    return Status::Failed(Operation::kRename, ChildPath(path_, oldName), code);
  } catch (...) {
    return Status::Failed(Operation::kRename, path_, code);
  }
}

Status LinuxDirectory::Rename(std::string_view oldName, std::string_view newName) {
  // Some file systems (fuse2fs among them) do not check a name's length and
  // would write a damaged entry: a name too long is never handed to them.
  if (!NameFits(newName)) return RenameFailed(oldName, ENAMETOOLONG);
  std::string from;
  std::string to;
  try {
    if (!CName(oldName, from) || !CName(newName, to)) return RenameFailed(oldName, EINVAL);
  } catch (...) {
    return Status::OutOfMemory(path_);
  }
  if (host_.RenameAt2NoReplace(descriptor_, from.c_str(), to.c_str()) == 0) return Status();
  if ((errno == EINVAL || errno == ENOSYS) && RenameThroughPlaceholder(from.c_str(), to.c_str())) {
    return Status();
  }
  return RenameFailed(oldName, errno);
}

long LinuxDirectory::NameLimit() {
  if (nameLimit_ == 0) nameLimit_ = host_.NameLimit(descriptor_);
  return nameLimit_;
}

bool LinuxDirectory::NameFits(std::string_view name) {
  const long limit = NameLimit();
  return limit <= 0 || name.size() <= static_cast<std::size_t>(limit);
}

bool LinuxDirectory::RenameThroughPlaceholder(const char* from, const char* to) {
  // Claims the new name: O_EXCL fails on any existing entry, so from here
  // on the only thing that stands at `to` is the empty file made here,
  // unless someone else replaces it, which the check below catches.
  const int placeholder = host_.CreateExclusive(descriptor_, to);
  if (placeholder < 0) return false;
  struct stat made;
  const bool known = fstat(placeholder, &made) == 0;
  close(placeholder);
  const auto stillOurs = [&] {
    struct stat now;
    return known && fstatat(descriptor_, to, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == made.st_dev && now.st_ino == made.st_ino && now.st_size == 0;
  };
  if (stillOurs() && host_.RenameAt(descriptor_, from, to) == 0) return true;
  const int renameError = errno;
  if (stillOurs()) host_.Unlink(descriptor_, to);
  errno = renameError;
  return false;
}

EntryLookup LinuxDirectory::LookUp(std::string_view name) {
  std::string terminated;
  try {
    if (!NameFits(name) || !CName(name, terminated)) return EntryLookup::kUnknown;
  } catch (...) {
    return EntryLookup::kUnknown;
  }
  struct stat status;
  if (fstatat(descriptor_, terminated.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return EntryLookup::kPresent;
  }
  return errno == ENOENT ? EntryLookup::kAbsent : EntryLookup::kUnknown;
}

bool LinuxDirectory::MayRename() {
  return faccessat(descriptor_, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

bool LinuxPlatform::Write(std::string_view text) { return WriteToStandardOutput(text); }

int LinuxPlatform::OpenAt(int directory, const char* name) {
  return openat(directory, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
}

long LinuxPlatform::GetDents64(int directory, char* buffer, std::size_t size) {
  return syscall(SYS_getdents64, directory, buffer, size);
}

int LinuxPlatform::RenameAt2NoReplace(int directory, const char* oldName, const char* newName) {
  return renameat2(directory, oldName, directory, newName, RENAME_NOREPLACE);
}

int LinuxPlatform::CreateExclusive(int directory, const char* name) {
  return openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                0600);
}

int LinuxPlatform::RenameAt(int directory, const char* oldName, const char* newName) {
  return renameat(directory, oldName, directory, newName);
}

int LinuxPlatform::Unlink(int directory, const char* name) { return unlinkat(directory, name, 0); }

long LinuxPlatform::NameLimit(int directory) {
  struct statfs status;
  if (fstatfs(directory, &status) == 0 && status.f_namelen > 0) return status.f_namelen;
  return fpathconf(directory, _PC_NAME_MAX);
}

std::string ListingPattern(const std::string& directory) { return directory + "/*"; }

std::string ChildPath(const std::string& directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  return path.append(directory).append(1, '/').append(name);
}

std::string SystemMessage(SystemCode code) {
  char buffer[256];
  // The GNU strerror_r, which returns the message (perhaps not in buffer).
  return strerror_r(static_cast<int>(code), buffer, sizeof buffer);
}

SystemCode CodeOf(Refusal refusal) {
  switch (refusal) {
    case Refusal::kExists:
      return EEXIST;
    case Refusal::kNameTooLong:
      return ENAMETOOLONG;
    case Refusal::kAccessDenied:
      break;
  }
  return EACCES;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void PrepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

bool FillWithRandomBytes(void* buffer, std::size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = getrandom(at, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteToStandardOutput(std::string_view text) { return WriteThroughCRuntime(text); }

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

Status ReadWholeFile(const std::string& path, std::string& bytes) {
  const int file = path.empty() ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return Status::Failed(Operation::kReadFile, path, errno);
  char buffer[1 << 16];
  Status status;
  try {
    for (;;) {
      const ssize_t got = read(file, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        status = Status::Failed(Operation::kReadFile, path, errno);
        break;
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
  } catch (...) {
    status = Status::OutOfMemory(path);
  }
  if (file != STDIN_FILENO) close(file);
  return status;
}

std::unique_ptr<Platform> NewNativePlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace unclash
