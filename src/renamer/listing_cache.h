// Listings kept for walks made again and again over a tree that does not
// change meanwhile (the undo's replays): each directory is identified and
// listed on the system once, and from memory after, found by the path the
// walk names it by. Only reads are kept; anything else goes to the system.
#ifndef UNCLASH_RENAMER_LISTING_CACHE_H_
#define UNCLASH_RENAMER_LISTING_CACHE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/platform.h"

namespace unclash {

class ListingCache : public Platform {
 public:
  // Keeps at most about `budget` bytes of listings; directories past it
  // are read from the system each time. A directory below `root` (named
  // from it, as the walk names it) that is opened on the system once its
  // listing is kept is opened from `root` name by name, as the walk opens
  // it, however deep.
  ListingCache(Platform& native, std::string root, std::size_t budget)
      : native_(native), root_(std::move(root)), budget_(budget) {}

  Status OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) override;
  bool Write(std::string_view text) override { return native_.Write(text); }

  // Lets go of every listing kept, once the tree has changed. No directory
  // opened through the cache may be in use then.
  void Forget() EXCLUDES(mutex_);

 private:
  friend class CachedDirectory;
  struct Kept {
    DirectoryId id;
    std::vector<std::pair<std::string, bool>> entries;
  };
  // The listing kept of `path`, or null. It stays while the cache does.
  const Kept* Find(const std::string& path) EXCLUDES(mutex_);
  void Keep(const std::string& path, Kept kept) EXCLUDES(mutex_);

  Platform& native_;
  const std::string root_;
  const std::size_t budget_;
  Mutex mutex_;
  std::size_t used_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, std::unique_ptr<const Kept>> kept_ GUARDED_BY(mutex_);
};

// Whether a listing of `entries` entries that took `took` waited, as on a
// far-away mount: it took `slow` longer than a listing read from memory,
// which takes a microsecond an entry at most.
bool ListingWaited(std::chrono::steady_clock::duration took, std::size_t entries,
                   std::chrono::microseconds slow);

// Whether listings of the tree `root` wait: opening, listing and
// identifying `root` waited each of a few times (a busy machine delays one
// now and then).
bool ListingsWait(Platform& platform, const std::string& root, std::chrono::microseconds slow);

// Reads every directory of the tree `root` into `cache`, in the walk's
// order, renaming nothing, with listings read ahead on threads where they
// wait.
void ReadTree(ListingCache& cache, const std::string& root);

}  // namespace unclash

#endif  // UNCLASH_RENAMER_LISTING_CACHE_H_
