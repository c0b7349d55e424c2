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
  // Threads listing ahead; 0 lists nothing ahead.
  int listers = 1;
  // The window: listings held at once, in flight or waiting for the walk.
  std::size_t listings = 8;
  // No further listing starts while the waiting ones hold this many bytes.
  std::size_t bytes = std::size_t{64} << 20;
};

// What the programs use. Measured on 1M files in 10k directories: with the
// caches dropped, four listers in a window of 32 took about half the time
// of listing serially (one lister, or a window of 8, gained little); with
// everything cached they cost nothing and gained a little.
inline constexpr ReadAheadLimits kToolReadAhead{4, 32, std::size_t{64} << 20};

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
  // Wakes a lister, if one waits, when there may be work for it. Call with
  // the lock held.
  void OfferWork();
  void StartListers();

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
  std::size_t idleListers_ = 0;
  bool walkWaits_ = false;
  bool stop_ = false;
  bool listersStarted_ = false;
  std::vector<std::thread> listers_;
};

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_READ_AHEAD_PLATFORM_H_
