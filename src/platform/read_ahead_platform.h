// Directory listings read before the walk asks for them. While the walk
// settles and renames the files of one directory, a few threads list the
// directories it will enter next, so that a listing is ready, or nearly,
// when its turn comes. The walk still asks for each listing, on its own
// thread and in its own order, and gets exactly what a listing made then
// would give; every other call goes straight through to the platform.
//
// The order foreseen is the walk's: from each listed directory its
// subdirectories ("." and ".." aside), depth first, each in byte order of
// the names. A guess that turns out wrong only costs time: a listing the
// walk does not ask for is dropped once the walk has gone past it, and a
// directory the walk asks for that was not foreseen is listed there and
// then. Listings held, in flight or done, never exceed the window, so a
// walk that stops early has listed at most that many directories beyond.
#ifndef UNCLASH_PLATFORM_READ_AHEAD_PLATFORM_H_
#define UNCLASH_PLATFORM_READ_AHEAD_PLATFORM_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace unclash {

struct ReadAheadLimits {
  // Threads listing ahead from the walk's first listing on.
  int listers = 1;
  // The window: listings held at once, in flight or waiting for the walk.
  std::size_t listings = 8;
  // No further listing starts while the waiting ones hold this many bytes.
  std::size_t bytes = std::size_t{64} << 20;
  // Up to this many listers in all: one more each time listings turn out
  // slow, as they do when they wait for the disk; then more listings in
  // flight overlap their waits. A listing is slow when it takes longer
  // than `slowListing` and `slowPerEntry` for each entry.
  int maxListers = 0;
  std::chrono::microseconds slowListing{100};
  std::chrono::nanoseconds slowPerEntry{1000};
};

// What the programs use: no lister until listings turn out slow, then up
// to four, in a window of 32. Measured, warm and cold, on 1M files in 10k
// directories and on 50k directories each holding one file: where
// everything is cached, handing listings from thread to thread cost more
// than it saved (twice the time on the one-file directories); with the
// caches dropped, four listers took little over half the time of listing
// serially.
inline constexpr ReadAheadLimits kToolReadAhead{0,
                                                32,
                                                std::size_t{64} << 20,
                                                4,
                                                std::chrono::microseconds(100),
                                                std::chrono::nanoseconds(1000)};

class ReadAheadPlatform : public Platform {
 public:
  // `inner` must outlive this object. Where `inner` cannot list ahead, or
  // no thread can be started, every listing is made when the walk asks.
  ReadAheadPlatform(Platform& inner, const ReadAheadLimits& limits);
  // Stops the listers, and drops what they listed that the walk never took.
  ~ReadAheadPlatform() override;
  ReadAheadPlatform(const ReadAheadPlatform&) = delete;
  ReadAheadPlatform& operator=(const ReadAheadPlatform&) = delete;

  // A listing read ahead that failed is read again here, so a failure is
  // the one a listing made at this moment meets.
  bool ListDirectory(const std::string& directory, DirectoryId& id, EntrySink& sink) override;
  bool RenameNoReplace(const std::string& directory, std::string_view oldName,
                       std::string_view newName) override {
    return inner_.RenameNoReplace(directory, oldName, newName);
  }
  EntryLookup LookUpEntry(const std::string& directory, std::string_view name) override {
    return inner_.LookUpEntry(directory, name);
  }
  bool MayRenameIn(const std::string& directory) override { return inner_.MayRenameIn(directory); }
  bool Write(std::string_view text) override { return inner_.Write(text); }

 private:
  struct Listing;

  void Lister();
  // Lists `directory` on the walk's thread, and foresees its subdirectories.
  bool ListHere(const std::string& order, const std::string& directory, DirectoryId& id,
                EntrySink& sink);
  // Foresees the subdirectories `names` of the directory at `order`, `path`.
  // Call with the lock held.
  void Foresee(const std::string& order, const std::string& path,
               const std::vector<std::string>& names);
  // Drops everything foreseen before `order`, where the walk will not come.
  // Call with the lock held.
  void DropBefore(const std::string& order);
  // Drops everything, once no lister is busy. Call with `lock` held.
  void DropAll(std::unique_lock<std::mutex>& lock);
  bool Room() const;
  // Tells waiters of a change, and wakes a sleeping lister when there is
  // work and room for it. Call with the lock held.
  void OfferWork();
  // Waits, with `lock` held, until `ready()`: first awake, then asleep on
  // `wake`, counted in `sleepers` meanwhile.
  template <typename Ready>
  void Await(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
             std::size_t& sleepers, Ready ready);
  // Starts up to `count` more listers, within the limits. Call with the
  // lock held.
  void AddListers(int count);
  // Counts a listing that took `took` for `entries` entries, and adds a
  // lister after a run of slow ones. Call with the lock held.
  void NoteListing(std::chrono::steady_clock::duration took, std::size_t entries);

  Platform& inner_;
  const ReadAheadLimits limits_;
  std::mutex mutex_;
  // Listers wait on `work_` for a directory to list and room to hold it;
  // the walk waits on `ready_` for a listing in flight. Each is told only
  // when someone waits on it.
  std::condition_variable work_;
  std::condition_variable ready_;
  // Everything below is guarded by `mutex_`. A directory's place in the
  // walk's order is the names on its way down from the walk's root, each
  // after a NUL byte: ordered as bytes, such keys follow the walk.
  std::map<std::string, std::string> toList_;  // order -> path, foreseen, not yet taken up
  std::map<std::string, std::unique_ptr<Listing>> taken_;  // order -> listing, in flight or done
  std::unordered_map<std::string, std::string> orderOf_;   // path -> order, of both of the above
  std::size_t inFlight_ = 0;
  std::size_t heldBytes_ = 0;
  // Counts every change a waiter may wait for; read without the lock by
  // those that wait awake.
  std::atomic<std::size_t> changes_{0};
  // Threads asleep on work_ and on ready_.
  std::size_t idleListers_ = 0;
  std::size_t walkSleeps_ = 0;
  bool stop_ = false;
  bool listersStarted_ = false;
  int slowListings_ = 0;
  // Started by the walk, and by listers that found a listing slow; none
  // once `stop_` is set.
  std::vector<std::thread> listers_;
};

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_READ_AHEAD_PLATFORM_H_
