#include "renamer/listing_prefetcher.h"

#include <utility>

namespace unclash {

namespace {

// Slow listings, net of quick ones, that bring one more lister.
constexpr int kSlowRun = 4;

}  // namespace

ListingPrefetcher::ListingPrefetcher(Platform& platform, const PrefetchLimits& limits)
    : platform_(platform), limits_(limits) {}

ListingPrefetcher::~ListingPrefetcher() {
  std::vector<std::thread> listers;
  {
    MutexLock lock(mutex_);
    stop_ = true;
    foreseen_.clear();
    listers.swap(listers_);
  }
  work_.SignalAll();
  for (std::thread& lister : listers) lister.join();
}

bool ListingPrefetcher::Room() const {
  return reading_.size() < limits_.listings && heldBytes_ < limits_.bytes;
}

void ListingPrefetcher::WakeListers() {
  if (idleListers_ == 0 || foreseen_.empty() || !Room()) return;
  // Where listings are quick, a lister that found the window full sleeps
  // until half of it is free: woken for every listing the walk takes, it
  // would cost the walk a wake-up for each directory.
  if (walkReads_ && reading_.size() > limits_.listings / 2) return;
  work_.Signal();
}

void ListingPrefetcher::AddListers(int count) {
  if (stop_) return;
  int most = limits_.listers > limits_.maxListers ? limits_.listers : limits_.maxListers;
  if (most < limits_.quickListers) most = limits_.quickListers;
  try {
    for (int k = 0; k < count && static_cast<int>(listers_.size()) < most; ++k) {
      listers_.emplace_back(&ListingPrefetcher::Lister, this);
    }
  } catch (...) {
    // Fewer listers, or none: the walk reads what nobody has taken up.
  }
}

void ListingPrefetcher::NoteListing(std::chrono::steady_clock::duration took, std::size_t entries) {
  if (took <= limits_.slowListing + entries * limits_.slowPerEntry) {
    if (slowListings_ > 0) --slowListings_;
    if (entries < limits_.largeListing) {
      if (largeListings_ > 0) --largeListings_;
      return;
    }
    // A run of quick, large listings: worth handing over, where no lister
    // reads for slow ones.
    if (++largeListings_ < kSlowRun) return;
    largeListings_ = 0;
    if (slowListers_ || static_cast<int>(listers_.size()) >= limits_.quickListers) return;
    walkReads_ = true;
    AddListers(1);
    return;
  }
  // A run of slow listings, not one that was merely held up: one more
  // lister, whose listing waits alongside; the walk waits too rather than
  // list for itself, which would hold it up a slow listing's time.
  if (++slowListings_ < kSlowRun) return;
  slowListings_ = 0;
  slowListers_ = true;
  walkReads_ = false;
  AddListers(1);
}

void ListingPrefetcher::Foresee(const WalkPosition& position, const std::string& path,
                                const DirectoryListing& listing) {
  if (listing.subdirectories == nullptr || listing.subdirectories->Empty()) return;
  try {
    auto group = std::make_unique<Foreseen>();
    group->directory = listing.directory;
    group->path = path;
    group->names = listing.subdirectories;
    WalkPosition first = position;
    first.push_back(0);
    foreseen_.emplace(std::move(first), std::move(group));
  } catch (...) {
    // What was not foreseen, the walk reads for itself.
  }
}

void ListingPrefetcher::Advance(ForeseenMap::iterator group) {
  // The key changes in its last place only: re-inserted without copying.
  auto node = foreseen_.extract(group);
  Foreseen& foreseen = *node.mapped();
  if (++foreseen.next >= foreseen.names->Size()) return;
  node.key().back() = foreseen.next;
  foreseen_.insert(std::move(node));
}

void ListingPrefetcher::DropBefore(const WalkPosition& position) {
  while (!foreseen_.empty() && foreseen_.begin()->first < position) Advance(foreseen_.begin());
  for (auto it = reading_.begin(); it != reading_.end() && it->first < position;) {
    Reading& reading = *it->second;
    if (!reading.done) {
      // Its lister drops it when done.
      reading.dropped = true;
      ++it;
      continue;
    }
    heldBytes_ -= reading.bytes;
    it = reading_.erase(it);
  }
}

bool ListingPrefetcher::ReadNextForeseen() {
  if (stop_ || foreseen_.empty() || !Room()) return false;
  const auto next = foreseen_.begin();
  const Foreseen& group = *next->second;
  std::shared_ptr<Directory> parent = group.directory.lock();
  Reading* reading = nullptr;
  WalkPosition position;
  std::string name;
  std::string path;
  try {
    if (parent != nullptr) {
      position = next->first;
      name = group.names->Ahead(group.next);
      path = ChildPath(group.path, name);
      reading = reading_.emplace(position, std::make_unique<Reading>()).first->second.get();
    }
  } catch (...) {
    reading = nullptr;
  }
  Advance(next);
  // Its parent no longer open, or no memory to read it: the walk reads it
  // itself.
  if (reading == nullptr) return true;
  // More to read and room for it: another lister reads alongside.
  WakeListers();
  mutex_.Unlock();

  DirectoryListing listing;
  const auto started = std::chrono::steady_clock::now();
  Status status = ReadListing(platform_, parent.get(), name, path, listing);
  const auto took = std::chrono::steady_clock::now() - started;
  parent.reset();
  std::size_t bytes = 0;
  if (status.ok()) {
    bytes = listing.files.Bytes() + listing.subdirectories->Bytes();
  } else {
    // Read again when the walk comes, so nothing needs keeping.
    listing = DirectoryListing();
  }

  mutex_.Lock();
  NoteListing(took, listing.entries);
  reading->done = true;
  if (reading->dropped) {
    reading_.erase(position);
  } else {
    reading->status = std::move(status);
    reading->listing = std::move(listing);
    reading->bytes = bytes;
    heldBytes_ += bytes;
    if (reading->status.ok()) Foresee(position, path, reading->listing);
  }
  ready_.SignalAll();
  WakeListers();
  return true;
}

void ListingPrefetcher::Lister() {
  mutex_.Lock();
  for (;;) {
    while (!stop_ && (foreseen_.empty() || !Room())) {
      ++idleListers_;
      work_.Wait(mutex_);
      --idleListers_;
    }
    if (stop_) break;
    ReadNextForeseen();
  }
  mutex_.Unlock();
}

void ListingPrefetcher::Restart() {
  if (!ReadsAhead()) return;
  MutexLock lock(mutex_);
  foreseen_.clear();
  for (auto it = reading_.begin(); it != reading_.end();) {
    if (it->second->done) {
      heldBytes_ -= it->second->bytes;
      it = reading_.erase(it);
    } else {
      // Its lister drops it when done.
      it->second->dropped = true;
      ++it;
    }
  }
  while (!reading_.empty()) ready_.Wait(mutex_);
}

Status ListingPrefetcher::Obtain(const WalkPosition& position,
                                 const std::shared_ptr<Directory>& parent, std::string_view name,
                                 const std::string& path, DirectoryListing& listing) {
  if (!ReadsAhead()) return ReadListing(platform_, parent.get(), name, path, listing);
  {
    MutexLock lock(mutex_);
    DropBefore(position);
    const auto found = reading_.find(position);
    if (found != reading_.end()) {
      // The entry stays: only this thread erases one the walk has not
      // gone past.
      while (!found->second->done) {
        if (walkReads_ && ReadNextForeseen()) continue;
        ready_.Wait(mutex_);
      }
      const std::unique_ptr<Reading> reading = std::move(found->second);
      reading_.erase(found);
      heldBytes_ -= reading->bytes;
      WakeListers();
      if (reading->status.ok()) {
        listing = std::move(reading->listing);
        return Status();
      }
    } else if (!foreseen_.empty() && foreseen_.begin()->first == position) {
      // Not taken up yet: read here, now.
      Advance(foreseen_.begin());
    }
  }
  const auto started = std::chrono::steady_clock::now();
  Status status = ReadListing(platform_, parent.get(), name, path, listing);
  const auto took = std::chrono::steady_clock::now() - started;
  MutexLock lock(mutex_);
  if (!listersStarted_) {
    listersStarted_ = true;
    AddListers(limits_.listers);
  }
  NoteListing(took, listing.entries);
  if (status.ok()) {
    Foresee(position, path, listing);
    WakeListers();
  }
  return status;
}

}  // namespace unclash
