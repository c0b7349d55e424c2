#include "platform/linux_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "platform/c_runtime_output.h"
#include "platform/wtf8.h"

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
  Status Rename(std::string_view oldName, std::string_view newName) override;
  EntryLookup LookUp(std::string_view name) override;
  Status MayRename(std::string_view name) override;
  NameLimit LongestName() override {
    const FileSystemFacts& facts = Facts();
    NameLimit limit;
    if (facts.nameLimit > 0) limit.longest = static_cast<std::size_t>(facts.nameLimit);
    limit.inUtf16Units = facts.namesInUtf16;
    return limit;
  }

 private:
  // The file system's facts, fetched at the first rename or look-up here.
  const FileSystemFacts& Facts();
  // Keeps a fact found out here, for this directory and every one after.
  void Learn(bool FileSystemFacts::*fact);
  // Whether `name` is no longer than the names of this file system.
  bool NameFits(std::string_view name);
  // The renames where RENAME_NOREPLACE is refused: 0, or the errno.
  int RenameWithoutTheFlag(const char* from, const char* to);
  int FinishLink(const char* from, const char* to);
  int RenameOverPlaceholder(const char* from, const char* to);
  // EPERM when the directory's append-only or immutable attribute refuses
  // a rename out of it, as far as the file system tells; 0 otherwise.
  // `mayProbe`: where the file system does not tell the attribute, it may
  // be found out by a change of mode to the same mode (not for a preview).
  int RefusedByAttributes(bool mayProbe);
  // Keeps what a stat of this directory tells.
  void Identified(const struct stat& status);
  Status RenameFailed(std::string_view oldName, int code) const noexcept;

  LinuxPlatform& host_;
  const int descriptor_;
  const std::string path_;
  std::uint64_t device_ = 0;
  bool identified_ = false;
  mode_t mode_ = 0;
  uid_t owner_ = 0;
  FileSystemFacts facts_;
  bool haveFacts_ = false;
  // The longest name listed here, in bytes.
  std::size_t longestListed_ = 0;
  bool listed_ = false;
  // Asked once: 0, or EPERM for an append-only or immutable directory.
  int attributesRefusal_ = -1;
  bool flagsAsked_ = false;
  bool probed_ = false;
  // For the preview, asked once: whether this process may write here.
  int mayWrite_ = -1;
  // Once a removal has been refused here, the fallback is not tried again:
  // every try would leave one more name behind.
  int removalRefused_ = 0;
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

FileSystemFacts LinuxPlatform::FactsOf(std::uint64_t device, int directory) {
  MutexLock lock(factsMutex_);
  for (const FileSystemFacts& known : facts_) {
    if (known.device == device) return known;
  }
  FileSystemFacts met;
  met.device = device;
  met.nameLimit = NameLimit(directory);
  try {
    facts_.push_back(met);
  } catch (...) {
    // Asked again next time.
  }
  return met;
}

void LinuxPlatform::Learn(const FileSystemFacts& facts) {
  MutexLock lock(factsMutex_);
  for (FileSystemFacts& known : facts_) {
    if (known.device != facts.device) continue;
    known.noReplaceRefused |= facts.noReplaceRefused;
    known.linksRefused |= facts.linksRefused;
    known.flagsUnanswered |= facts.flagsUnanswered;
    known.modeUnanswered |= facts.modeUnanswered;
    known.namesInUtf16 |= facts.namesInUtf16;
    return;
  }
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
      const std::string_view name(entry->d_name);
      if (name.size() > longestListed_) longestListed_ = name.size();
      sink.AddEntry(name, IsDirectoryEntry(descriptor_, *entry));
      at += entry->d_reclen;
    }
  }
}

Status LinuxDirectory::Identify(DirectoryId& id) {
  // What the kernel holds of the directory since it was opened, without
  // asking the file system again: on a network or FUSE mount that is a
  // round trip saved a directory; the device and inode are the same.
  struct statx known;
  struct stat status;
  if (statx(descriptor_, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
            STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO, &known) == 0 &&
      (known.stx_mask & (STATX_MODE | STATX_UID | STATX_INO)) ==
          (STATX_MODE | STATX_UID | STATX_INO)) {
    status.st_dev = makedev(known.stx_dev_major, known.stx_dev_minor);
    status.st_ino = static_cast<ino_t>(known.stx_ino);
    status.st_mode = known.stx_mode;
    status.st_uid = known.stx_uid;
  } else if (fstat(descriptor_, &status) != 0) {
    return Status::Failed(Operation::kIdentifyDirectory, path_, errno);
  }
  Identified(status);
  id.volume = device_;
  id.index = static_cast<std::uint64_t>(status.st_ino);
  id.indexHigh = 0;
  return Status();
}

const FileSystemFacts& LinuxDirectory::Facts() {
  if (haveFacts_) return facts_;
  struct stat status;
  if (!identified_ && fstat(descriptor_, &status) == 0) Identified(status);
  if (!identified_) {
    // Nothing to share it under: this directory's own, asked now.
    facts_.nameLimit = host_.NameLimit(descriptor_);
  } else {
    facts_ = host_.FactsOf(device_, descriptor_);
  }
  haveFacts_ = true;
  return facts_;
}

void LinuxDirectory::Identified(const struct stat& status) {
  device_ = static_cast<std::uint64_t>(status.st_dev);
  mode_ = status.st_mode;
  owner_ = status.st_uid;
  identified_ = true;
}

void LinuxDirectory::Learn(bool FileSystemFacts::*fact) {
  Facts();
  facts_.*fact = true;
  if (identified_) host_.Learn(facts_);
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
  if (!Facts().noReplaceRefused) {
    if (host_.RenameAt2NoReplace(descriptor_, from.c_str(), to.c_str()) == 0) return Status();
    if (errno != EINVAL && errno != ENOSYS) return RenameFailed(oldName, errno);
    Learn(&FileSystemFacts::noReplaceRefused);
  }
  const int code = RenameWithoutTheFlag(from.c_str(), to.c_str());
  return code == 0 ? Status() : RenameFailed(oldName, code);
}

bool LinuxDirectory::NameFits(std::string_view name) {
  const FileSystemFacts& facts = Facts();
  if (facts.nameLimit <= 0 || name.size() <= static_cast<std::size_t>(facts.nameLimit)) return true;
  const auto limit = static_cast<std::size_t>(facts.nameLimit);
  // A name longer in bytes than the limit is taken only where the file
  // system has shown that it counts in UTF-16 units, by holding one.
  if (!facts.namesInUtf16) {
    if (longestListed_ <= limit) return false;
    Learn(&FileSystemFacts::namesInUtf16);
  }
  try {
    std::u16string units;
    // Bytes that are not UTF-8 are counted as bytes: never less than the
    // file system may count them.
    if (!Wtf8ToUtf16(name, units)) return false;
    return units.size() <= limit;
  } catch (...) {
    return false;
  }
}

int LinuxDirectory::RefusedByAttributes(bool mayProbe) {
  if (!flagsAsked_ && !Facts().flagsUnanswered) {
    flagsAsked_ = true;
    unsigned flags = 0;
    if (host_.GetFlags(descriptor_, flags) == 0) {
      attributesRefusal_ = (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0 ? EPERM : 0;
    } else if (errno == ENOTTY || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      Learn(&FileSystemFacts::flagsUnanswered);
    }
  }
  if (attributesRefusal_ >= 0 || !mayProbe || probed_) return attributesRefusal_ > 0 ? EPERM : 0;
  probed_ = true;
  // A change of mode to the mode the directory has: refused (EPERM) by an
  // append-only or immutable directory, a change of nothing but the ctime
  // elsewhere. Only where it is sure to be allowed otherwise: by root, or
  // by the owner of a directory that is not setgid (whose bit a change of
  // mode by an owner outside its group would clear).
  const bool root = geteuid() == 0;
  if (Facts().modeUnanswered || !identified_ ||
      !(root || (owner_ == geteuid() && (mode_ & S_ISGID) == 0))) {
    return 0;
  }
  if (host_.ChangeMode(descriptor_, mode_ & 07777) == 0) {
    attributesRefusal_ = 0;
  } else if (errno == EPERM) {
    attributesRefusal_ = EPERM;
  } else if (errno == ENOSYS || errno == EOPNOTSUPP) {
    Learn(&FileSystemFacts::modeUnanswered);
  }
  return attributesRefusal_ > 0 ? EPERM : 0;
}

int LinuxDirectory::RenameWithoutTheFlag(const char* from, const char* to) {
  if (removalRefused_ != 0) return removalRefused_;
  if (const int refused = RefusedByAttributes(true)) return refused;
  if (!Facts().linksRefused) {
    if (host_.LinkAt(descriptor_, from, to) == 0) return FinishLink(from, to);
    const int error = errno;
    // EEXIST (the name is taken), EACCES, ENAMETOOLONG...: the answer.
    if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS && error != EMLINK) return error;
    // No links here (EMLINK: not for this file, which has too many).
    if (error != EMLINK) Learn(&FileSystemFacts::linksRefused);
  }
  return RenameOverPlaceholder(from, to);
}

int LinuxDirectory::FinishLink(const char* from, const char* to) {
  struct stat linked;
  struct stat old;
  if (fstatat(descriptor_, to, &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstatat(descriptor_, from, &old, AT_SYMLINK_NOFOLLOW) != 0) {
    // The file has its new name; whatever became of the old one is not this
    // call's to remove.
    return 0;
  }
  if (linked.st_dev != old.st_dev || linked.st_ino != old.st_ino) {
    // Another file has been put at the old name since the link, and it is
    // left alone: this file has its new name. Unless the file system shows
    // every name as a file of its own (sshfs: a file just linked shows one
    // link): there the two names are one file if they look alike in all it
    // shows, and the placeholder is used from now on, where that question
    // does not arise.
    if (linked.st_nlink != 1) return 0;
    Learn(&FileSystemFacts::linksRefused);
    const bool alike = old.st_nlink == 1 && linked.st_mode == old.st_mode &&
                       linked.st_size == old.st_size && linked.st_uid == old.st_uid &&
                       linked.st_gid == old.st_gid && linked.st_mtim.tv_sec == old.st_mtim.tv_sec &&
                       linked.st_mtim.tv_nsec == old.st_mtim.tv_nsec;
    if (!alike) return 0;
  }
  if (host_.Unlink(descriptor_, from) == 0) return 0;
  const int error = errno;
  // The old name stays: the new one goes again, so that the file keeps its
  // one name; where that too is refused, the file keeps both, and no more
  // is tried here. (A refusal that took nothing back, such as another
  // user's file in a sticky directory, leaves the next file its own try.)
  if (host_.Unlink(descriptor_, to) != 0) removalRefused_ = error;
  return error;
}

int LinuxDirectory::RenameOverPlaceholder(const char* from, const char* to) {
  if (host_.MakePlaceholder(descriptor_, to) != 0) return errno;
  // Its identity, taken at once: from here on, what stands at the new name
  // is renamed over only while it is this empty file.
  struct stat made;
  if (fstatat(descriptor_, to, &made, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // Written into already: someone's file now.
  if (!S_ISREG(made.st_mode) || made.st_size != 0) return EEXIST;
  if (host_.RenameAt(descriptor_, from, to) == 0) return 0;
  const int error = errno;
  struct stat now;
  if (fstatat(descriptor_, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
      now.st_ino == made.st_ino && S_ISREG(now.st_mode) && now.st_size == 0 &&
      host_.Unlink(descriptor_, to) != 0) {
    removalRefused_ = error;
  }
  return error;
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

Status LinuxDirectory::MayRename(std::string_view name) {
  const auto refused = [&](Refusal refusal, const char* reason) {
    return RenameFailed(name, CodeOf(refusal)).WithReason(reason);
  };
  if (mayWrite_ < 0) mayWrite_ = faccessat(descriptor_, ".", W_OK | X_OK, AT_EACCESS) == 0;
  if (mayWrite_ == 0) {
    return refused(Refusal::kAccessDenied, "this user may not rename entries in this directory");
  }
  if (RefusedByAttributes(false) != 0) {
    return refused(Refusal::kNotPermitted,
                   "the directory is append-only or immutable: nothing in it can be renamed");
  }
  std::string terminated;
  struct statx status;
  try {
    if (!CName(name, terminated)) return Status();
  } catch (...) {
    return Status();
  }
  if (statx(descriptor_, terminated.c_str(), AT_SYMLINK_NOFOLLOW, 0, &status) == 0) {
    const auto shown = status.stx_attributes & status.stx_attributes_mask;
    if ((shown & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0) {
      return refused(Refusal::kNotPermitted,
                     "the file is append-only or immutable: it cannot be renamed");
    }
  }
  return Status();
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

int LinuxPlatform::LinkAt(int directory, const char* oldName, const char* newName) {
  return linkat(directory, oldName, directory, newName, 0);
}

int LinuxPlatform::MakePlaceholder(int directory, const char* name) {
  return mknodat(directory, name, S_IFREG, 0);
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

int LinuxPlatform::ChangeMode(int directory, mode_t mode) { return fchmod(directory, mode); }

int LinuxPlatform::GetFlags(int directory, unsigned& flags) {
  int answered = 0;
  if (ioctl(directory, FS_IOC_GETFLAGS, &answered) != 0) return -1;
  flags = static_cast<unsigned>(answered);
  return 0;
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
    case Refusal::kNotPermitted:
      return EPERM;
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
