#include "platform/linux_rename_fallback.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace unclash {

namespace {

// The file system has no such call at all (rather than refusing it for
// this entry).
bool NoSuchCall(int error) { return error == ENOSYS || error == EOPNOTSUPP; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool EmptyFile(const struct stat& status) { return S_ISREG(status.st_mode) && status.st_size == 0; }

// What statfs() says of a FUSE file system.
constexpr long kFuseMagic = 0x65735546;

}  // namespace

// The undo's look at a placeholder a killed rename of this kind left.
Status RemovePlaceholder(const std::string& directory, std::string_view name,
                         std::string_view beside, bool remove) {
  try {
    const std::string path = ChildPath(directory, name);
    struct stat status;
    if (fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return Status::Failed(Operation::kRename, path, errno);
    }
    bool modeless = false;
    struct statfs system;
    struct stat other;
    if ((status.st_mode & 07777) != 0 && statfs(path.c_str(), &system) == 0 &&
        system.f_type == kFuseMagic &&
        fstatat(AT_FDCWD, ChildPath(directory, beside).c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0) {
      modeless = S_ISREG(other.st_mode) && (other.st_mode & 07777) == (status.st_mode & 07777);
    }
    if (!EmptyFile(status) || ((status.st_mode & 07777) != 0 && !modeless)) {
      return Status::Failed(Operation::kRename, path, 0).WithReason("not a placeholder");
    }
    if (remove && unlink(path.c_str()) != 0) return Status::Failed(Operation::kRename, path, errno);
    return Status();
  } catch (...) {
    return Status::OutOfMemory(name);
  }
}

RenameFallback::Learnt RenameFallback::Known(std::uint64_t device) {
  MutexLock lock(mutex_);
  for (const Learnt& known : learnt_) {
    if (known.device == device) return known;
  }
  Learnt met;
  met.device = device;
  try {
    learnt_.push_back(met);
  } catch (...) {
    // Found out again next time.
  }
  return met;
}

void RenameFallback::Learn(std::uint64_t device, bool Learnt::*fact) {
  MutexLock lock(mutex_);
  for (Learnt& known : learnt_) {
    if (known.device == device) known.*fact = true;
  }
}

void RenameFallback::LearnProbed(std::uint64_t device, int Learnt::*fact, bool shown) {
  MutexLock lock(mutex_);
  for (Learnt& known : learnt_) {
    if (known.device == device) known.*fact = shown ? 1 : 0;
  }
}

RenameFallback::Attributes RenameFallback::AttributesOf(FallbackDirectory& directory) {
  if (directory.attributesAsked) return static_cast<Attributes>(directory.attributes);
  Attributes said = Attributes::kUntold;
  if (!Known(directory.device).flagsUnanswered) {
    unsigned flags = 0;
    if (calls_.GetFlags(directory.descriptor, flags) == 0) {
      said = (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0 ? Attributes::kRefuse
                                                             : Attributes::kAllow;
    } else if (errno == ENOTTY || errno == EINVAL || NoSuchCall(errno)) {
      Learn(directory.device, &Learnt::flagsUnanswered);
    }
  }
  directory.attributesAsked = true;
  directory.attributes = static_cast<int>(said);
  return said;
}

int RenameFallback::Rename(FallbackDirectory& directory, const char* from, const char* to,
                           bool nearTheLimit) {
  if (directory.removalRefused != 0) return directory.removalRefused;
  // Told append-only or immutable: nothing is tried. Where it is not told,
  // the rename itself meets the refusal.
  if (AttributesOf(directory) == Attributes::kRefuse) return EPERM;
  const Learnt known = Known(directory.device);
  // The probe of links first: where no link can be proven, the placeholder
  // it is in any case, and the directory of the second probe is not made.
  if (nearTheLimit && !known.linksRefused && LinksShown(directory) && MovesAside(directory)) {
    const int linked = ThroughLink(directory, from, to, -1);
    if (linked >= 0) return linked;
  }
  int placeholderError = ENOSYS;
  if (!known.placeholdersRefused) {
    if (calls_.MakePlaceholder(directory.descriptor, to) == 0) {
      return OverPlaceholder(directory, from, to);
    }
    placeholderError = errno;
    // EEXIST (the name is taken), EACCES, ENAMETOOLONG...: the answer. A
    // refusal of this name (EPERM: a name the file system cannot hold)
    // leaves the link its try, for this file only.
    if (NoSuchCall(placeholderError)) {
      Learn(directory.device, &Learnt::placeholdersRefused);
    } else if (placeholderError != EPERM) {
      return placeholderError;
    }
  }
  if (known.linksRefused) return placeholderError;
  return ThroughLink(directory, from, to, placeholderError);
}

int RenameFallback::OverPlaceholder(FallbackDirectory& directory, const char* from,
                                    const char* to) {
  // Its identity, taken at once: from here on, what stands at the new name
  // is renamed over only while it is this empty file.
  struct stat made;
  if (calls_.StatAt(directory.descriptor, to, made) != 0) {
    const int error = errno;
    TakeBackPlaceholder(directory, to, nullptr, error);
    return error;
  }
  // Written into, or replaced, already: someone's file now.
  if (!EmptyFile(made)) return EEXIST;
  if (calls_.RenameAt(directory.descriptor, from, to) == 0) return 0;
  const int error = errno;
  TakeBackPlaceholder(directory, to, &made, error);
  return error;
}

void RenameFallback::TakeBackPlaceholder(FallbackDirectory& directory, const char* to,
                                         const struct stat* made, int cause) {
  struct stat now;
  if (calls_.StatAt(directory.descriptor, to, now) != 0 || !EmptyFile(now) ||
      (made != nullptr && !SameFile(now, *made))) {
    // Gone, someone's file, or not to be told: not this call's to remove.
    return;
  }
  if (calls_.Unlink(directory.descriptor, to) != 0) directory.removalRefused = cause;
}

int RenameFallback::ThroughLink(FallbackDirectory& directory, const char* from, const char* to,
                                int otherwise) {
  if (!LinksShown(directory)) return otherwise;
  if (calls_.LinkAt(directory.descriptor, from, to) != 0) {
    const int error = errno;
    // EEXIST, EACCES, EMLINK (this file has too many)...: the answer.
    if (error != EPERM && !NoSuchCall(error)) return error;
    Learn(directory.device, &Learnt::linksRefused);
    return otherwise;
  }
  struct stat linked;
  struct stat old;
  if (calls_.StatAt(directory.descriptor, to, linked) != 0 ||
      calls_.StatAt(directory.descriptor, from, old) != 0) {
    const int error = errno;
    RemoveSecondName(directory, from, to, error);
    return error;
  }
  // Another file has been put at the old name since the link (a save): it
  // is left alone, and the file stands under its new name alone.
  if (!SameFile(linked, old)) return 0;
  if (calls_.Unlink(directory.descriptor, from) == 0) return 0;
  const int error = errno;
  RemoveSecondName(directory, from, to, error);
  return error;
}

void RenameFallback::RemoveSecondName(FallbackDirectory& directory, const char* from,
                                      const char* to, int cause) {
  struct stat linked;
  struct stat old;
  if (calls_.StatAt(directory.descriptor, to, linked) != 0 ||
      calls_.StatAt(directory.descriptor, from, old) != 0 || !SameFile(linked, old)) {
    // Not proven to be the same file: no name is removed.
    return;
  }
  if (calls_.Unlink(directory.descriptor, to) != 0) directory.removalRefused = cause;
}

bool ProbeName(char (&hex)[17]) {
  unsigned char random[8];
  if (!FillWithRandomBytes(random, sizeof random)) return false;
  for (int k = 0; k < 8; ++k) std::snprintf(hex + 2 * k, 3, "%02x", random[k]);
  return true;
}

bool RenameFallback::LinksShown(FallbackDirectory& directory) {
  const int known = Known(directory.device).linksShown;
  if (known >= 0) return known == 1;
  char hex[17];
  if (!ProbeName(hex)) return false;
  char probe[40];
  char link[48];
  std::snprintf(probe, sizeof probe, ".unclash-probe-%s", hex);
  std::snprintf(link, sizeof link, ".unclash-probe-%s-link", hex);
  // A file of this call's own, that nobody else has reason to touch.
  if (calls_.CreateEmpty(directory.descriptor, probe) != 0) return false;
  bool shown = false;
  bool answered = false;
  if (calls_.LinkAt(directory.descriptor, probe, link) == 0) {
    struct stat first;
    struct stat second;
    if (calls_.StatAt(directory.descriptor, probe, first) == 0 &&
        calls_.StatAt(directory.descriptor, link, second) == 0) {
      shown = SameFile(first, second) && second.st_nlink >= 2;
      answered = true;
    }
    calls_.Unlink(directory.descriptor, link);
  } else if (errno == EPERM || NoSuchCall(errno)) {
    Learn(directory.device, &Learnt::linksRefused);
  }
  calls_.Unlink(directory.descriptor, probe);
  if (answered) LearnProbed(directory.device, &Learnt::linksShown, shown);
  return shown;
}

bool RenameFallback::MovesAside(FallbackDirectory& directory) {
  const int known = Known(directory.device).movesAside;
  if (known >= 0) return known == 1;
  char hex[17];
  char probe[40];
  if (directory.nameLimit < 2 || directory.nameLimit > 1024 || !ProbeName(hex)) return true;
  std::snprintf(probe, sizeof probe, ".unclash-probe-%s", hex);
  if (calls_.MakeDirectory(directory.descriptor, probe) != 0) return true;
  bool answered = false;
  bool movesAside = true;
  const int inside = calls_.OpenAt(directory.descriptor, probe);
  if (inside >= 0) {
    // An entry whose name is one byte short of the limit, renamed over.
    const std::string near(directory.nameLimit - 1, 'n');
    if (calls_.MakePlaceholder(inside, near.c_str()) == 0 &&
        calls_.MakePlaceholder(inside, "o") == 0) {
      answered = true;
      movesAside = calls_.RenameAt(inside, "o", near.c_str()) != 0;
    }
    // Whatever stands in the directory now is the probe's: all of it goes,
    // and anything but the one name it should hold shows the entry left
    // behind.
    alignas(8) char buffer[4096];
    int left = 0;
    for (int pass = 0; pass < 2; ++pass) {
      if (lseek(inside, 0, SEEK_SET) < 0) break;
      long filled;
      while ((filled = calls_.GetDents64(inside, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < filled;) {
          const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
          const std::string_view name(entry->d_name);
          if (name != "." && name != "..") {
            if (pass == 0) ++left;
            calls_.Unlink(inside, entry->d_name);
          }
          at += entry->d_reclen;
        }
      }
    }
    if (left != 1) movesAside = true;
    close(inside);
  }
  calls_.RemoveDirectory(directory.descriptor, probe);
  if (answered) LearnProbed(directory.device, &Learnt::movesAside, movesAside);
  return movesAside;
}

}  // namespace unclash
