#include "platform/read_ahead_platform.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace unclash {

namespace {

// How long a thread waits awake before it sleeps.
constexpr std::chrono::microseconds kWaitAwake(100);

// Slow listings, net of quick ones, that bring one more lister.
constexpr int kSlowRun = 4;

// One step of a wait that keeps the processor.
void Relax() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Takes the lock, which the walk and the listers hold only for moments:
// tried a while awake before waiting asleep for it, since a thread put to
// sleep for it must be woken again, which costs far more.
void LockSoon(std::unique_lock<std::mutex>& lock) {
  for (int tries = 0; tries < 2000; ++tries) {
    if (lock.try_lock()) return;
    Relax();
  }
  lock.lock();
}

bool IsSubdirectory(std::string_view name, bool isDirectory) {
  return isDirectory && name != "." && name != "..";
}

// A whole listing kept in one block: each entry as its kind (one byte), the
// length of its name (four bytes) and the name.
class ListingRecorder : public EntrySink {
 public:
  void AddEntry(std::string_view name, bool isDirectory) override {
    const auto size = static_cast<std::uint32_t>(name.size());
    char header[1 + sizeof size];
    header[0] = isDirectory ? 1 : 0;
    std::memcpy(header + 1, &size, sizeof size);
    entries.append(header, sizeof header).append(name);
  }

  // Passes every entry on to `sink`, in the order they came.
  void Replay(EntrySink& sink) const {
    for (std::size_t at = 0; at < entries.size();) {
      std::uint32_t size = 0;
      std::memcpy(&size, entries.data() + at + 1, sizeof size);
      sink.AddEntry(std::string_view(entries.data() + at + 1 + sizeof size, size),
                    entries[at] != 0);
      at += 1 + sizeof size + size;
    }
  }

  std::string entries;
};

// Passes a listing on, and counts its entries and notes its subdirectories.
class SubdirectoryNotes : public EntrySink {
 public:
  explicit SubdirectoryNotes(EntrySink& sink) : sink_(sink) {}

  void AddEntry(std::string_view name, bool isDirectory) override {
    sink_.AddEntry(name, isDirectory);
    ++count;
    if (IsSubdirectory(name, isDirectory)) subdirectories.emplace_back(name);
  }

  std::size_t count = 0;
  std::vector<std::string> subdirectories;

 private:
  EntrySink& sink_;
};

}  // namespace

// One directory a lister has taken up.
struct ReadAheadPlatform::Listing {
  explicit Listing(std::string directory) : path(std::move(directory)) {}

  const std::string path;
  // Written by the lister before `done` is set, read by the walk after.
  bool complete = false;
  DirectoryId id;
  ListingRecorder recorder;
  std::unique_ptr<ListedDirectory> kept;
  // Guarded by the lock.
  bool done = false;
  bool dropped = false;  // the walk went past it while it was in flight
};

ReadAheadPlatform::ReadAheadPlatform(Platform& inner, const ReadAheadLimits& limits)
    : inner_(inner), limits_(limits) {}

ReadAheadPlatform::~ReadAheadPlatform() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changes_.fetch_add(1, std::memory_order_release);
  }
  work_.notify_all();
  for (std::thread& lister : listers_) lister.join();
}

bool ReadAheadPlatform::Room() const {
  return taken_.size() < limits_.listings && heldBytes_ < limits_.bytes;
}

template <typename Ready>
void ReadAheadPlatform::Await(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                              std::size_t& sleepers, Ready ready) {
  // Awake for a while: most waits here are short, and a thread put to
  // sleep must be woken, which costs more than such a wait.
  const auto until = std::chrono::steady_clock::now() + kWaitAwake;
  while (!ready() && std::chrono::steady_clock::now() < until) {
    const std::size_t seen = changes_.load(std::memory_order_acquire);
    lock.unlock();
    while (changes_.load(std::memory_order_acquire) == seen &&
           std::chrono::steady_clock::now() < until) {
      Relax();
    }
    LockSoon(lock);
  }
  if (ready()) return;
  ++sleepers;
  wake.wait(lock, ready);
  --sleepers;
}

void ReadAheadPlatform::OfferWork() {
  changes_.fetch_add(1, std::memory_order_release);
  // A lister that sleeps is woken once a quarter of the window is free, not
  // at every listing taken: waking a thread costs more than a listing.
  const std::size_t margin = limits_.listings < 4 ? 1 : limits_.listings / 4;
  if (idleListers_ > 0 && !toList_.empty() && taken_.size() + margin <= limits_.listings &&
      heldBytes_ < limits_.bytes) {
    work_.notify_one();
  }
}

void ReadAheadPlatform::AddListers(int count) {
  if (!inner_.ListsAhead() || stop_) return;
  const int most = limits_.listers > limits_.maxListers ? limits_.listers : limits_.maxListers;
  try {
    for (int k = 0; k < count && static_cast<int>(listers_.size()) < most; ++k) {
      listers_.emplace_back(&ReadAheadPlatform::Lister, this);
    }
  } catch (const std::system_error&) {
    // Fewer listers, or none: the walk lists what nobody has taken up.
  }
}

void ReadAheadPlatform::NoteListing(std::chrono::steady_clock::duration took, std::size_t entries) {
  if (took <= limits_.slowListing + entries * limits_.slowPerEntry) {
    if (slowListings_ > 0) --slowListings_;
    return;
  }
  // A run of slow listings, not one that was merely held up: one more
  // lister, whose listing waits alongside.
  if (++slowListings_ < kSlowRun) return;
  slowListings_ = 0;
  AddListers(1);
}

void ReadAheadPlatform::Lister() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Await(lock, work_, idleListers_, [this] { return stop_ || (!toList_.empty() && Room()); });
    if (stop_) return;
    const auto next = toList_.begin();
    const std::string order = next->first;
    Listing* listing = nullptr;
    try {
      listing = taken_.emplace(order, std::make_unique<Listing>(std::move(next->second)))
                    .first->second.get();
    } catch (const std::bad_alloc&) {
      // Left for the walk to list.
      orderOf_.erase(next->second);
      toList_.erase(next);
      continue;
    }
    toList_.erase(next);
    ++inFlight_;
    OfferWork();
    lock.unlock();
    SubdirectoryNotes notes(listing->recorder);
    const auto started = std::chrono::steady_clock::now();
    try {
      listing->complete = inner_.ListAhead(listing->path, listing->id, notes, listing->kept);
    } catch (const std::bad_alloc&) {
      listing->complete = false;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    if (!listing->complete) {
      // Read again when the walk comes, so nothing needs keeping.
      listing->recorder = ListingRecorder();
      listing->kept.reset();
    }
    LockSoon(lock);
    NoteListing(took, notes.count);
    --inFlight_;
    listing->done = true;
    changes_.fetch_add(1, std::memory_order_release);
    if (listing->dropped) {
      taken_.erase(order);
    } else {
      heldBytes_ += listing->recorder.entries.size();
      if (listing->complete) {
        try {
          Foresee(order, listing->path, notes.subdirectories);
        } catch (const std::bad_alloc&) {
          // What was not foreseen, the walk lists for itself.
        }
      }
    }
    if (walkSleeps_ > 0) ready_.notify_one();
    OfferWork();
  }
}

void ReadAheadPlatform::Foresee(const std::string& order, const std::string& path,
                                const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::string childOrder;
    childOrder.reserve(order.size() + 1 + name.size());
    childOrder.append(order).append(1, '\0').append(name);
    std::string childPath = ChildPath(path, name);
    // A path foreseen twice is listed once, at its first place.
    if (orderOf_.emplace(childPath, childOrder).second) {
      toList_.emplace(std::move(childOrder), std::move(childPath));
    }
  }
}

void ReadAheadPlatform::DropBefore(const std::string& order) {
  const auto toListEnd = toList_.lower_bound(order);
  for (auto it = toList_.begin(); it != toListEnd; ++it) orderOf_.erase(it->second);
  toList_.erase(toList_.begin(), toListEnd);
  for (auto it = taken_.begin(); it != taken_.end() && it->first < order;) {
    Listing& listing = *it->second;
    if (!listing.done) {
      // Its lister drops it when done.
      listing.dropped = true;
      orderOf_.erase(listing.path);
      ++it;
      continue;
    }
    heldBytes_ -= listing.recorder.entries.size();
    orderOf_.erase(listing.path);
    it = taken_.erase(it);
  }
}

void ReadAheadPlatform::DropAll(std::unique_lock<std::mutex>& lock) {
  toList_.clear();
  for (auto& [order, listing] : taken_) listing->dropped = true;
  Await(lock, ready_, walkSleeps_, [this] { return inFlight_ == 0; });
  taken_.clear();
  orderOf_.clear();
  heldBytes_ = 0;
}

bool ReadAheadPlatform::ListDirectory(const std::string& directory, DirectoryId& id,
                                      EntrySink& sink) try {
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  LockSoon(lock);
  const auto known = orderOf_.find(directory);
  if (known == orderOf_.end()) {
    // The walk's root, or a directory nobody foresaw: the walk's order is
    // counted from here on.
    DropAll(lock);
    lock.unlock();
    return ListHere(std::string(), directory, id, sink);
  }
  const std::string order = known->second;
  DropBefore(order);
  const auto taken = taken_.find(order);
  if (taken == taken_.end()) {
    // Not taken up yet: listed here, now.
    toList_.erase(order);
    orderOf_.erase(directory);
    OfferWork();
    lock.unlock();
    return ListHere(order, directory, id, sink);
  }
  Await(lock, ready_, walkSleeps_, [&] { return taken->second->done; });
  const std::unique_ptr<Listing> listing = std::move(taken->second);
  taken_.erase(taken);
  orderOf_.erase(directory);
  heldBytes_ -= listing->recorder.entries.size();
  OfferWork();
  lock.unlock();
  if (!listing->complete) return ListHere(order, directory, id, sink);
  listing->recorder.Replay(sink);
  id = listing->id;
  inner_.EnterListing(directory, std::move(listing->kept));
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

bool ReadAheadPlatform::ListHere(const std::string& order, const std::string& directory,
                                 DirectoryId& id, EntrySink& sink) {
  SubdirectoryNotes notes(sink);
  const auto started = std::chrono::steady_clock::now();
  if (!inner_.ListDirectory(directory, id, notes)) return false;
  const auto took = std::chrono::steady_clock::now() - started;
  try {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    LockSoon(lock);
    if (!listersStarted_) {
      listersStarted_ = true;
      AddListers(limits_.listers);
    }
    NoteListing(took, notes.count);
    // Foreseen only for listers to take up, now or once listings are slow.
    if ((listers_.empty() && limits_.maxListers <= 0) || notes.subdirectories.empty()) {
      return true;
    }
    Foresee(order, directory, notes.subdirectories);
    changes_.fetch_add(1, std::memory_order_release);
    if (idleListers_ > 0) work_.notify_all();
  } catch (const std::bad_alloc&) {
    // What was not foreseen, the walk lists for itself.
  }
  return true;
}

}  // namespace unclash
