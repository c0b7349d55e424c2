// Renames that cannot replace anything, where the file system refuses
// renameat2(RENAME_NOREPLACE) (FAT, exFAT, NTFS and most other FUSE file
// systems, network shares). Nothing here changes a mode, an owner, a time
// or an attribute; the names are all it touches.
//
// A rename takes one of two routes:
// - Through a placeholder, wherever one can be made: the new name is
//   claimed with an empty regular file of mode 0 (mknodat, which fails on
//   any existing entry, a dangling link included, and opens nothing, so no
//   FUSE file system keeps a hidden copy of it), its identity is taken at
//   once, and the old name is renamed over it. The rename moves whatever
//   stands at the old name at that instant, so a save made meanwhile (a
//   new file renamed over the old name, as editors save) is what gets the
//   new name, and nothing is lost. A placeholder that is no longer an
//   empty regular file is someone's file: the rename fails and leaves it.
//   Left to chance: a program allowed to open a file of mode 0 (root, or
//   anyone where the file system keeps no owners: FAT, exFAT, NTFS) that
//   opens the new name and writes into it in the instant between the
//   identity check and the rename loses what it wrote. A process killed
//   between the two steps leaves the empty placeholder.
// - Through a link, only where no placeholder can be made and the file
//   system is shown to tell a file's links by their inode (a probe on two
//   names of a file made for it, once per file system, never a user's
//   file): the file is linked under the new name (which fails on any
//   existing entry), the two names are proven to be one file by device and
//   inode, and the old name is removed. Left to chance: a save that lands
//   at the old name in the instant between that proof and the removal is
//   lost; a file held open keeps a hidden copy on FUSE file systems until
//   it is closed. A process killed between the two steps leaves the file
//   under both names. Names near the limit of a file system that moves an
//   entry renamed over aside take this route first (see Rename).
//
// A failure after the placeholder or the link takes that step back: the
// placeholder is removed while it is still the empty file made, the second
// name while it is proven to be the same file as the old one; the file
// keeps its old name. A removal the file system refuses (an append-only
// directory whose attribute the file system does not tell) leaves the
// placeholder or the second name, once: the fallback is not tried again in
// that directory.
#ifndef UNCLASH_PLATFORM_LINUX_RENAME_FALLBACK_H_
#define UNCLASH_PLATFORM_LINUX_RENAME_FALLBACK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux_calls.h"
#include "platform/mutex.h"

namespace unclash {

// What one directory has found out, kept by the directory; used by one
// thread at a time.
struct FallbackDirectory {
  int descriptor = -1;
  // The file system it is on: what is learnt is kept under it.
  std::uint64_t device = 0;
  // The longest name it takes, in bytes; 0 where it does not tell.
  std::size_t nameLimit = 0;
  // Whether its attributes were asked, and what they said.
  bool attributesAsked = false;
  int attributes = 0;  // a RenameFallback::Attributes
  // A removal refused here that left a placeholder or a second name:
  // every rename here fails with it from then on.
  int removalRefused = 0;
};

class RenameFallback {
 public:
  // Whether a directory's append-only and immutable attributes refuse a
  // rename out of it.
  enum class Attributes { kAllow, kRefuse, kUntold };

  explicit RenameFallback(LinuxCalls& calls) : calls_(calls) {}
  RenameFallback(const RenameFallback&) = delete;
  RenameFallback& operator=(const RenameFallback&) = delete;

  // Gives the entry `from` of `directory` the name `to`: 0 when the entry
  // stands under `to` alone, or the errno of the failure, with the entry
  // under `from` (and nothing of this call's left, but what a refused
  // removal leaves). Never replaces anything. Any thread, one at a time
  // for one directory.
  //
  // `nearTheLimit`: the new name is within kAsideRoom of the longest the
  // file system takes. Some file systems (ntfs-3g) rename over an entry by
  // first moving it aside under a name that much longer, which near the
  // limit fails or leaves the entry behind under a cut name. Where a probe
  // (once per file system, in a directory of the tool's own) shows that,
  // such a name goes through a link where the file system proves links.
  int Rename(FallbackDirectory& directory, const char* from, const char* to, bool nearTheLimit)
      EXCLUDES(mutex_);
  static constexpr std::size_t kAsideRoom = 32;

  // What the directory's attributes say, as FS_IOC_GETFLAGS tells them;
  // kUntold where the file system does not answer it. Asked once a
  // directory.
  Attributes AttributesOf(FallbackDirectory& directory) EXCLUDES(mutex_);

 private:
  // What has been found out about one file system, by its device number.
  struct Learnt {
    std::uint64_t device = 0;
    bool flagsUnanswered = false;
    // It makes no file by mknod (ENOSYS, EOPNOTSUPP).
    bool placeholdersRefused = false;
    // It refused a link (EPERM, EOPNOTSUPP, ENOSYS).
    bool linksRefused = false;
    // Whether two names of one file show one device and inode: -1 until
    // the probe.
    int linksShown = -1;
    // Whether a rename over an entry with a name near the limit leaves
    // something behind: -1 until the probe.
    int movesAside = -1;
  };

  Learnt Known(std::uint64_t device) EXCLUDES(mutex_);
  void Learn(std::uint64_t device, bool Learnt::*fact) EXCLUDES(mutex_);
  void LearnProbed(std::uint64_t device, int Learnt::*fact, bool shown) EXCLUDES(mutex_);

  int OverPlaceholder(FallbackDirectory& directory, const char* from, const char* to);
  // Through a link: 0 or the errno of the failure; `otherwise` where no
  // link can be made or proven here.
  int ThroughLink(FallbackDirectory& directory, const char* from, const char* to, int otherwise);
  // Whether two names of one file show one inode here, probed once per file
  // system on a file made for it.
  bool LinksShown(FallbackDirectory& directory);
  // Whether a rename over an entry whose name is near the limit leaves it
  // behind, or fails; probed once per file system in a directory made for
  // it, and taken to be so where the probe cannot tell.
  bool MovesAside(FallbackDirectory& directory);
  // Removes the placeholder at `to` if it is still the empty file `made`
  // (any empty regular file where `made` is null); records a refused
  // removal as `cause`.
  void TakeBackPlaceholder(FallbackDirectory& directory, const char* to, const struct stat* made,
                           int cause);
  // Removes the second name `to` if it is proven to be the file at `from`;
  // records a refused removal as `cause`.
  void RemoveSecondName(FallbackDirectory& directory, const char* from, const char* to, int cause);

  LinuxCalls& calls_;
  Mutex mutex_;
  std::vector<Learnt> learnt_ GUARDED_BY(mutex_);
};

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_LINUX_RENAME_FALLBACK_H_
