// Where the walk gets each directory's listing: read on the walk's own
// thread when it asks, or, once listings turn out slow (they wait for a
// disk or a network), read ahead by a few lister threads while the walk
// settles and renames the files of the directories before; or, where they
// are quick but large (a warm local disk), read ahead by one lister, the
// walk reading the next directory nobody took up rather than wait for the
// one in flight, so that two threads list. The walk still asks for each
// listing in its own order and gets what it would have read itself; every
// decision, rename and line of the report stays on the walk's thread.
//
// What is read ahead is what the walk has foreseen: each listing's
// subdirectories, in the walk's order (the order of WalkPosition). A guess
// that turns out wrong only costs time: a listing the walk does not ask for
// is dropped once the walk has gone past it, and a directory the walk asks
// for that nobody read, or whose reading failed, is read there and then,
// so a failure is the one a listing at that moment meets. Listings held,
// in flight or done, never exceed the window, so a walk that stops early
// has listed at most that many directories beyond.
#ifndef UNCLASH_RENAMER_LISTING_PREFETCHER_H_
#define UNCLASH_RENAMER_LISTING_PREFETCHER_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/platform.h"
#include "renamer/directory_listing.h"

namespace unclash {

struct PrefetchLimits {
  // Threads listing ahead from the walk's first listing on.
  int listers = 0;
  // The window: listings held at once, in flight or waiting for the walk.
  std::size_t listings = 32;
  // No further listing starts while the waiting ones hold this many bytes.
  std::size_t bytes = std::size_t{64} << 20;
  // Up to this many listers in all: one more each time listings turn out
  // slow, as they do when they wait for the disk; then more listings in
  // flight overlap their waits. A listing is slow when it takes longer
  // than `slowListing` and `slowPerEntry` for each entry. With no lister
  // at all, nothing is ever read ahead.
  int maxListers = 16;
  std::chrono::microseconds slowListing{100};
  std::chrono::nanoseconds slowPerEntry{1000};
  // Where listings are quick, as where everything is cached: up to
  // `quickListers` listers once listings turn out large, a run of them of
  // `largeListing` entries or more, net of smaller ones. Then the listers
  // read the next directories while the walk settles the names of the one
  // before, and the walk, rather than wait for a listing in flight, reads
  // the next one nobody has taken up. Once a listing turns out slow, the
  // walk waits as it does with listers for slow listings.
  int quickListers = 0;
  std::size_t largeListing = 32;
};

constexpr PrefetchLimits ToolPrefetch() {
  PrefetchLimits limits;
  limits.quickListers = 1;
  return limits;
}
// What the programs use: no lister until listings turn out slow, then up
// to sixteen, in a window of 32. Measured, warm and cold, on 1M files in
// 10k directories and on 50k directories each holding one file: where
// everything is cached, handing listings from thread to thread cost more
// than it saved (twice the time on the one-file directories), and no
// lister starts there; with the caches dropped, four listers took little
// over half the time of listing serially. On a mount where every round
// trip waits 1 ms (20k files in 2k directories), sixteen listers in flight
// took 1.03 s where four took 2.30 s. Where everything is cached and the
// directories hold a hundred entries or so (1M files in 10k directories),
// one lister beside a walk that reads too rather than wait takes the names'
// work out of the walk's time; directories of a few entries list quicker
// than a listing is handed over, and start none.
inline constexpr PrefetchLimits kToolPrefetch = ToolPrefetch();
// Every listing read when the walk asks for it, on its thread.
inline constexpr PrefetchLimits kNoPrefetch{0, 0, 0, 0};

class ListingPrefetcher {
 public:
  // `platform` must outlive this object. Where no thread can be started,
  // every listing is read when the walk asks.
  ListingPrefetcher(Platform& platform, const PrefetchLimits& limits);
  // Stops the listers, waiting for listings in flight, and drops what they
  // read that the walk never took.
  ~ListingPrefetcher();
  ListingPrefetcher(const ListingPrefetcher&) = delete;
  ListingPrefetcher& operator=(const ListingPrefetcher&) = delete;

  // The listing of the directory at `position` in the walk, which is `name`
  // in `parent` (or, where `parent` is null, the walk's root `path`), as
  // ReadListing() gives it: taken from a lister when one read it, waiting
  // for one in flight, or else read here and now. Its subdirectories are
  // foreseen for the listers. Everything foreseen before `position` is
  // dropped: the walk has gone past it. The walk's thread only, with
  // positions that only grow; never throws.
  Status Obtain(const WalkPosition& position, const std::shared_ptr<Directory>& parent,
                std::string_view name, const std::string& path, DirectoryListing& listing)
      EXCLUDES(mutex_);

  // Forgets everything foreseen and read ahead, once the listings in
  // flight are read: the walk goes back, and its positions grow again
  // from wherever it goes on. The walk's thread only.
  void Restart() EXCLUDES(mutex_);

 private:
  // The subdirectories of one listed directory not yet taken up, from
  // `next` on, in the walk's order.
  struct Foreseen {
    std::weak_ptr<Directory> directory;  // gone once nobody holds it open
    std::string path;
    std::shared_ptr<const SortedNames> names;
    std::uint32_t next = 0;
  };
  // A directory a lister has taken up.
  struct Reading {
    Status status;
    DirectoryListing listing;
    bool done = false;
    bool dropped = false;  // the walk went past it while it was in flight
    std::size_t bytes = 0;
  };
  using ForeseenMap = std::map<WalkPosition, std::unique_ptr<Foreseen>>;

  bool ReadsAhead() const {
    return limits_.maxListers > 0 || limits_.listers > 0 || limits_.quickListers > 0;
  }
  void Lister() EXCLUDES(mutex_);
  // Takes up the next directory foreseen, when there is one and room for
  // it, and reads it with `mutex_` released. False when there was nothing
  // to take up.
  bool ReadNextForeseen() REQUIRES(mutex_);
  // Foresees the subdirectories of `listing`, the directory `path` at
  // `position`.
  void Foresee(const WalkPosition& position, const std::string& path,
               const DirectoryListing& listing) REQUIRES(mutex_);
  // Moves `group` on to its next subdirectory, or drops it after its last.
  void Advance(ForeseenMap::iterator group) REQUIRES(mutex_);
  // Drops everything foreseen or read before `position`.
  void DropBefore(const WalkPosition& position) REQUIRES(mutex_);
  bool Room() const REQUIRES(mutex_);
  void WakeListers() REQUIRES(mutex_);
  // Starts up to `count` more listers, within the limits.
  void AddListers(int count) REQUIRES(mutex_);
  // Counts a listing that took `took` for `entries` entries, and adds a
  // lister after a run of slow ones.
  void NoteListing(std::chrono::steady_clock::duration took, std::size_t entries) REQUIRES(mutex_);

  Platform& platform_;
  const PrefetchLimits limits_;
  Mutex mutex_;
  // Listers wait on `work_` for a directory to read and room to hold it;
  // the walk waits on `ready_` for a listing in flight. Both with `mutex_`.
  CondVar work_;
  CondVar ready_;
  // Keyed by the position of each group's next subdirectory, so the first
  // is the next directory the walk will enter. Holds only positions after
  // the walk's last Obtain().
  ForeseenMap foreseen_ GUARDED_BY(mutex_);
  // Keyed by position; no key is in both maps. `reading_.size()` and
  // `heldBytes_` (the bytes of those done and not dropped) stay within the
  // window, but for the one the walk takes out of it.
  std::map<WalkPosition, std::unique_ptr<Reading>> reading_ GUARDED_BY(mutex_);
  std::size_t heldBytes_ GUARDED_BY(mutex_) = 0;
  std::size_t idleListers_ GUARDED_BY(mutex_) = 0;
  bool stop_ GUARDED_BY(mutex_) = false;
  bool listersStarted_ GUARDED_BY(mutex_) = false;
  int slowListings_ GUARDED_BY(mutex_) = 0;
  int largeListings_ GUARDED_BY(mutex_) = 0;
  // Whether the walk reads the next directory rather than wait for one in
  // flight: once listers started for quick, large listings; never once one
  // turned out slow.
  bool walkReads_ GUARDED_BY(mutex_) = false;
  bool slowListers_ GUARDED_BY(mutex_) = false;
  // Started by the walk, and by listers that found a listing slow; none
  // once `stop_` is set. Joined by the destructor.
  std::vector<std::thread> listers_ GUARDED_BY(mutex_);
};

}  // namespace unclash

#endif  // UNCLASH_RENAMER_LISTING_PREFETCHER_H_
