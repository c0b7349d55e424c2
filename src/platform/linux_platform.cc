#include "platform/linux_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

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

// What the kernel holds of the open `directory` since it was opened,
// without asking the file system again (on a network or FUSE mount, a
// round trip saved): its device and inode.
bool DeviceAndInode(int directory, std::uint64_t& device, std::uint64_t& inode) {
  struct statx known;
  if (statx(directory, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &known) == 0 &&
      (known.stx_mask & STATX_INO) != 0) {
    device = makedev(known.stx_dev_major, known.stx_dev_minor);
    inode = known.stx_ino;
    return true;
  }
  struct stat status;
  if (fstat(directory, &status) != 0) return false;
  device = static_cast<std::uint64_t>(status.st_dev);
  inode = static_cast<std::uint64_t>(status.st_ino);
  return true;
}

}  // namespace

// List, Identify and OpenSubdirectory touch no member that the walk's
// thread changes (but the longest name listed, an atomic): they may run on
// a lister's thread while the walk renames here.
class LinuxDirectory final : public Directory {
 public:
  LinuxDirectory(LinuxPlatform& host, int descriptor, std::string path)
      : host_(host), path_(std::move(path)) {
    fallback_.descriptor = descriptor;
  }
  ~LinuxDirectory() override { close(fallback_.descriptor); }
  LinuxDirectory(const LinuxDirectory&) = delete;
  LinuxDirectory& operator=(const LinuxDirectory&) = delete;

  Status List(EntrySink& sink) override;
  Status Identify(DirectoryId& id) override;
  Status OpenSubdirectory(std::string_view name, const std::string& path,
                          std::unique_ptr<Directory>& opened) override;
  Status Rename(std::string_view oldName, std::string_view newName) override;
  EntryLookup LookUp(std::string_view name) override;
  Status MayRename(std::string_view name) override;
  bool AttributesTold() override {
    Facts();
    return host_.fallback_.AttributesOf(fallback_) != RenameFallback::Attributes::kUntold;
  }
  NameLimit LongestName() override {
    const FileSystemFacts& facts = Facts();
    NameLimit limit;
    if (facts.nameLimit > 0) limit.longest = static_cast<std::size_t>(facts.nameLimit);
    limit.inUtf16Units = facts.namesInUtf16;
    return limit;
  }

 private:
  int descriptor() const { return fallback_.descriptor; }
  // The file system's facts, fetched at the first rename or look-up here.
  const FileSystemFacts& Facts();
  // Keeps a fact found out here, for this directory and every one after.
  void Learn(bool FileSystemFacts::*fact);
  // Whether `name` is no longer than the names of this file system.
  bool NameFits(std::string_view name);
  // The length of `name` as this file system counts it, as far as known:
  // in UTF-16 units where it is shown to count so, in bytes elsewhere.
  std::size_t CountedLength(std::string_view name);
  Status RenameFailed(std::string_view oldName, int code) const noexcept;
  // Renames `oldName` (`from`, as the system takes it) to `newName` (`to`),
  // its times aside.
  Status RenameAs(std::string_view oldName, std::string_view newName, const std::string& from,
                  const std::string& to);

  LinuxPlatform& host_;
  const std::string path_;
  // The walk's thread only, from here on.
  FileSystemFacts facts_;
  bool haveFacts_ = false;
  bool identified_ = false;
  // The descriptor, the device, and what the fallback found out here.
  FallbackDirectory fallback_;
  // For the preview, asked once: whether this process may write here.
  int mayWrite_ = -1;
  // The listing's own: where it was read before.
  bool listed_ = false;
  // The longest name listed here, in bytes: written by a listing, read by
  // a rename.
  std::atomic<std::size_t> longestListed_{0};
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
    known.namesInUtf16 |= facts.namesInUtf16;
    return;
  }
}

RenameTimes LinuxPlatform::LearnTimes(std::uint64_t device, TimesSeen seen) {
  MutexLock lock(factsMutex_);
  for (FileSystemFacts& known : facts_) {
    if (known.device != device) continue;
    known.renameTimes = Learnt(known.renameTimes, seen);
    return known.renameTimes;
  }
  return Learnt(RenameTimes::kUnknown, seen);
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
  return host_.Hold(host_.Calls().OpenAt(descriptor(), terminated.c_str()), path, opened);
}

Status LinuxDirectory::List(EntrySink& sink) {
  // On the stack, which the walk no longer fills: nothing to allocate, so a
  // listing on any thread never meets memory that has run out here (a
  // thread_local buffer cost an allocation of glibc's that aborts the
  // process when it fails). Aligned for the records; not zeroed: the
  // kernel fills what is read.
  alignas(8) char buffer[kListingBufferSize];
  // Read from the start again, where it was read before.
  if (listed_ && lseek(descriptor(), 0, SEEK_SET) < 0) {
    return Status::Failed(Operation::kListDirectory, path_, errno);
  }
  listed_ = true;
  std::size_t longest = 0;
  for (;;) {
    const long filled = host_.Calls().GetDents64(descriptor(), buffer, kListingBufferSize);
    // 0 is the end of the listing; a failing step is not.
    if (filled == 0) break;
    if (filled < 0) return Status::Failed(Operation::kListDirectory, path_, errno);
    for (long at = 0; at < filled;) {
      // The kernel aligns every record to 8 bytes.
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      const std::string_view name(entry->d_name);
      if (name.size() > longest) longest = name.size();
      sink.AddEntry(name, IsDirectoryEntry(descriptor(), *entry));
      at += entry->d_reclen;
    }
  }
  std::size_t seen = longestListed_.load(std::memory_order_relaxed);
  while (longest > seen && !longestListed_.compare_exchange_weak(seen, longest)) {
  }
  return Status();
}

Status LinuxDirectory::Identify(DirectoryId& id) {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!DeviceAndInode(descriptor(), device, inode)) {
    return Status::Failed(Operation::kIdentifyDirectory, path_, errno);
  }
  id.volume = device;
  id.index = inode;
  id.indexHigh = 0;
  return Status();
}

const FileSystemFacts& LinuxDirectory::Facts() {
  if (haveFacts_) return facts_;
  std::uint64_t inode = 0;
  identified_ = DeviceAndInode(descriptor(), fallback_.device, inode);
  if (!identified_) {
    // Nothing to share it under: this directory's own, asked now.
    facts_.nameLimit = host_.Calls().NameLimit(descriptor());
  } else {
    facts_ = host_.FactsOf(fallback_.device, descriptor());
  }
  haveFacts_ = true;
  return facts_;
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
  // Where renames may move a file's times, they are read first; what
  // another directory has found out since is taken.
  if (Facts().renameTimes == RenameTimes::kUnknown && identified_) {
    facts_.renameTimes = host_.LearnTimes(fallback_.device, TimesSeen::kNothing);
  }
  struct statx before;
  const bool watched = facts_.renameTimes != RenameTimes::kKept &&
                       TimesBeforeRename(host_.Calls(), descriptor(), from.c_str(), before);
  const Status renamed = RenameAs(oldName, newName, from, to);
  if (renamed.ok() && watched) {
    const TimesSeen seen = KeepTimesAfterRename(host_.Calls(), descriptor(), to.c_str(), before);
    facts_.renameTimes =
        identified_ ? host_.LearnTimes(fallback_.device, seen) : Learnt(facts_.renameTimes, seen);
  }
  return renamed;
}

Status LinuxDirectory::RenameAs(std::string_view oldName, std::string_view newName,
                                const std::string& from, const std::string& to) {
  if (!Facts().noReplaceRefused) {
    if (host_.Calls().RenameAt2NoReplace(descriptor(), from.c_str(), to.c_str()) == 0) {
      return Status();
    }
    if (errno != EINVAL && errno != ENOSYS) return RenameFailed(oldName, errno);
    Learn(&FileSystemFacts::noReplaceRefused);
  }
  const long limit = Facts().nameLimit;
  if (limit > 0) fallback_.nameLimit = static_cast<std::size_t>(limit);
  const bool nearTheLimit = limit > 0 && CountedLength(newName) + RenameFallback::kAsideRoom >
                                             static_cast<std::size_t>(limit);
  const int code = host_.fallback_.Rename(fallback_, from.c_str(), to.c_str(), nearTheLimit);
  return code == 0 ? Status() : RenameFailed(oldName, code);
}

std::size_t LinuxDirectory::CountedLength(std::string_view name) {
  if (!Facts().namesInUtf16) return name.size();
  try {
    std::u16string units;
    if (Wtf8ToUtf16(name, units)) return units.size();
  } catch (...) {
  }
  return name.size();
}

bool LinuxDirectory::NameFits(std::string_view name) {
  const FileSystemFacts& facts = Facts();
  if (facts.nameLimit <= 0 || name.size() <= static_cast<std::size_t>(facts.nameLimit)) return true;
  const auto limit = static_cast<std::size_t>(facts.nameLimit);
  // A name longer in bytes than the limit is taken only where the file
  // system has shown that it counts in UTF-16 units, by holding one.
  if (!facts.namesInUtf16) {
    if (longestListed_.load(std::memory_order_relaxed) <= limit) return false;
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

EntryLookup LinuxDirectory::LookUp(std::string_view name) {
  std::string terminated;
  try {
    if (!NameFits(name) || !CName(name, terminated)) return EntryLookup::kUnknown;
  } catch (...) {
    return EntryLookup::kUnknown;
  }
  struct stat status;
  if (host_.Calls().StatAt(descriptor(), terminated.c_str(), status) == 0) {
    return EntryLookup::kPresent;
  }
  return errno == ENOENT ? EntryLookup::kAbsent : EntryLookup::kUnknown;
}

Status LinuxDirectory::MayRename(std::string_view name) {
  const auto refused = [&](Refusal refusal, const char* reason) {
    return RenameFailed(name, CodeOf(refusal)).WithReason(reason);
  };
  if (mayWrite_ < 0) mayWrite_ = faccessat(descriptor(), ".", W_OK | X_OK, AT_EACCESS) == 0;
  if (mayWrite_ == 0) {
    return refused(Refusal::kAccessDenied, "this user may not rename entries in this directory");
  }
  Facts();
  if (host_.fallback_.AttributesOf(fallback_) == RenameFallback::Attributes::kRefuse) {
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
  if (statx(descriptor(), terminated.c_str(), AT_SYMLINK_NOFOLLOW, 0, &status) == 0) {
    const auto shown = status.stx_attributes & status.stx_attributes_mask;
    if ((shown & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0) {
      return refused(Refusal::kNotPermitted,
                     "the file is append-only or immutable: it cannot be renamed");
    }
  }
  return Status();
}

bool LinuxPlatform::Write(std::string_view text) { return WriteToStandardOutput(text); }

std::unique_ptr<Platform> NewNativePlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace unclash
