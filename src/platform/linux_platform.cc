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

}  // namespace

namespace {

// The open directory a listing read through, kept for the renames in it.
class OpenDirectory : public ListedDirectory {
 public:
  explicit OpenDirectory(int descriptor) : descriptor_(descriptor) {}
  ~OpenDirectory() override {
    if (descriptor_ >= 0) close(descriptor_);
  }
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;

  // Hands the descriptor over to the caller.
  int Release() { return std::exchange(descriptor_, -1); }

 private:
  int descriptor_;
};

}  // namespace

bool LinuxPlatform::ListDirectory(const std::string& directory, DirectoryId& id, EntrySink& sink) {
  // The renames of the directory listed before are over.
  CloseDirectoryHandle();
  std::unique_ptr<ListedDirectory> kept;
  if (!ListAhead(directory, id, sink, kept)) return false;
  EnterListing(directory, std::move(kept));
  return true;
}

bool LinuxPlatform::ListAhead(const std::string& directory, DirectoryId& id, EntrySink& sink,
                              std::unique_ptr<ListedDirectory>& kept) try {
  const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) return false;
  std::unique_ptr<OpenDirectory> listed(new (std::nothrow) OpenDirectory(descriptor));
  if (!listed) {
    close(descriptor);
    return false;
  }
  struct stat status;
  if (fstat(descriptor, &status) != 0) return false;
  id.volume = static_cast<std::uint64_t>(status.st_dev);
  id.index = static_cast<std::uint64_t>(status.st_ino);
  // One per thread, kept: not made and freed at every listing. Not
  // zeroed: the kernel fills what is read.
  thread_local const std::unique_ptr<char[]> buffer(new char[kListingBufferSize]);
  for (;;) {
    const long filled = GetDents64(descriptor, buffer.get(), kListingBufferSize);
    // 0 is the end of the listing; a failing step is not.
    if (filled == 0) break;
    if (filled < 0) return false;
    for (long at = 0; at < filled;) {
      // The kernel aligns every record to 8 bytes.
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer.get() + at);
      sink.AddEntry(entry->d_name, IsDirectoryEntry(descriptor, *entry));
      at += entry->d_reclen;
    }
  }
  kept = std::move(listed);
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

void LinuxPlatform::EnterListing(const std::string& directory,
                                 std::unique_ptr<ListedDirectory> kept) {
  auto* listed = dynamic_cast<OpenDirectory*>(kept.get());
  if (listed != nullptr) {
    KeepDirectoryHandle(listed->Release(), directory);
  } else {
    CloseDirectoryHandle();
  }
}

LinuxPlatform::~LinuxPlatform() { CloseDirectoryHandle(); }

void LinuxPlatform::KeepDirectoryHandle(int descriptor, const std::string& directory) {
  CloseDirectoryHandle();
  handle_ = descriptor;
  handlePath_ = directory;
}

void LinuxPlatform::CloseDirectoryHandle() {
  if (handle_ >= 0) close(handle_);
  handle_ = -1;
  handlePath_.clear();
  nameLimit_ = 0;
}

int LinuxPlatform::DirectoryHandle(const std::string& directory) {
  if (handle_ < 0 || handlePath_ != directory) {
    const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return -1;
    KeepDirectoryHandle(descriptor, directory);
  }
  return handle_;
}

bool LinuxPlatform::RenameNoReplace(const std::string& directory, std::string_view oldName,
                                    std::string_view newName) try {
  const int handle = DirectoryHandle(directory);
  if (handle < 0) return false;
  // Some file systems (fuse2fs among them) do not check a name's length and
  // would write a damaged entry: a name too long is never handed to them.
  if (!NameFits(newName)) {
    errno = ENAMETOOLONG;
    return false;
  }
  const std::string from(oldName);
  const std::string to(newName);
  if (RenameAt2NoReplace(handle, from.c_str(), to.c_str()) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  return RenameThroughPlaceholder(handle, from.c_str(), to.c_str());
} catch (const std::bad_alloc&) {
  errno = ENOMEM;
  return false;
}

bool LinuxPlatform::NameFits(std::string_view name) {
  if (nameLimit_ == 0) nameLimit_ = NameLimit(handle_);
  return nameLimit_ <= 0 || name.size() <= static_cast<std::size_t>(nameLimit_);
}

bool LinuxPlatform::RenameThroughPlaceholder(int handle, const char* from, const char* to) {
  // Claims the new name: O_EXCL fails on any existing entry, so from here
  // on the only thing that stands at `to` is the empty file made here,
  // unless someone else replaces it, which the check below catches.
  const int placeholder = CreateExclusive(handle, to);
  if (placeholder < 0) return false;
  struct stat made;
  const bool known = fstat(placeholder, &made) == 0;
  close(placeholder);
  const auto stillOurs = [&] {
    struct stat now;
    return known && fstatat(handle, to, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == made.st_dev && now.st_ino == made.st_ino && now.st_size == 0;
  };
  if (stillOurs() && RenameAt(handle, from, to) == 0) return true;
  const int renameError = errno;
  if (stillOurs()) Unlink(handle, to);
  errno = renameError;
  return false;
}

bool LinuxPlatform::Write(std::string_view text) { return WriteToStandardOutput(text); }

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

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void PrepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

EntryLookup LinuxPlatform::LookUpEntry(const std::string& directory, std::string_view name) try {
  const int handle = DirectoryHandle(directory);
  if (handle < 0 || !NameFits(name)) return EntryLookup::kUnknown;
  struct stat status;
  if (fstatat(handle, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return EntryLookup::kPresent;
  }
  return errno == ENOENT ? EntryLookup::kAbsent : EntryLookup::kUnknown;
} catch (const std::bad_alloc&) {
  return EntryLookup::kUnknown;
}

bool LinuxPlatform::MayRenameIn(const std::string& directory) {
  const int handle = DirectoryHandle(directory);
  return handle >= 0 && faccessat(handle, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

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

std::unique_ptr<Platform> NewNativePlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace unclash
