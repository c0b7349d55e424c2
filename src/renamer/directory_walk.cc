#include "renamer/directory_walk.h"

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "renamer/directory_listing.h"
#include "renamer/sorted_names.h"
#include "renamer/unique_name.h"
#include "renamer/walk_frame.h"

namespace unclash {

namespace {

// Looks ahead in the files phase. The registry is far larger than the
// caches: while one file is settled, the name a few places on is hashed
// and its registry slot fetched, and the bytes of the names after those,
// so that when its turn comes neither its hash nor memory is waited for.
// Changes no result.
class FilesAhead {
 public:
  FilesAhead(const SortedNames& pendingFiles, const NameRegistry& registry)
      : pendingFiles_(pendingFiles), registry_(registry) {
    for (std::size_t k = 0; k < kSlotsAhead && k < pendingFiles_.Size(); ++k) Look(k);
  }

  // Call before taking the smallest pending name: returns its hash.
  std::uint32_t Step() {
    if (pendingFiles_.Size() > kNamesAhead) pendingFiles_.PrefetchAhead(kNamesAhead);
    if (pendingFiles_.Size() > kSlotsAhead) Look(kSlotsAhead);
    const Ahead& smallest = ahead_[taken_++ % kRing];
    const std::string_view name = pendingFiles_.Smallest();
    // A name listed twice is taken once, which puts the ring out of step.
    return smallest.name == name.data() ? smallest.hash : registry_.Hash(name);
  }

 private:
  static constexpr std::size_t kSlotsAhead = 8;
  static constexpr std::size_t kNamesAhead = 16;
  static constexpr std::size_t kRing = 16;
  struct Ahead {
    const char* name = nullptr;
    std::uint32_t hash = 0;
  };

  // Hashes the name `k` places after the smallest, and fetches its slot.
  void Look(std::size_t k) {
    const std::string_view name = pendingFiles_.Ahead(k);
    Ahead& ahead = ahead_[(taken_ + k) % kRing];
    ahead.name = name.data();
    ahead.hash = registry_.Hash(name);
    registry_.Prefetch(ahead.hash);
  }

  const SortedNames& pendingFiles_;
  const NameRegistry& registry_;
  Ahead ahead_[kRing];
  std::size_t taken_ = 0;
};

// Records whether the report of an event was lost.
bool Told(WalkContext& context, bool recorded) {
  if (!recorded) context.outputLost = true;
  return recorded;
}

using Frame = WalkFrame;

// Files, in byte order: each settled against everything claimed so far,
// and renamed when its final name differs. Returns false when a rename
// failed: the files still pending are then left as they are and counted
// nowhere. Stops at once, too, when the report is lost.
bool SettleFiles(const std::string& path, DirectoryListing& listing, NameRegistry& registry,
                 std::int32_t& skipped, std::int32_t& done, WalkContext& context) {
  SortedNames& pendingFiles = listing.files;
  FilesAhead filesAhead(pendingFiles, registry);
  std::string finalName;
  bool result = true;
  while (!pendingFiles.Empty()) {
    const std::uint32_t hash = filesAhead.Step();
    const std::string_view oldName = pendingFiles.Smallest();
    pendingFiles.RemoveSmallest();
    if (!ChooseUniqueName(oldName, hash, pendingFiles, registry, finalName)) {
      context.events.Settled(path, oldName, oldName);
      ++skipped;
      continue;
    }
    const Status renamed = listing.directory->Rename(oldName, finalName);
    context.events.Settled(path, oldName, renamed.ok() ? std::string_view(finalName) : oldName);
    if (renamed.ok()) {
      ++done;
      if (!Told(context, context.events.Renamed(path, oldName, finalName))) break;
    } else {
      Told(context, context.events.RenameFailed(ChildPath(path, oldName),
                                                ChildPath(path, finalName), renamed));
      result = false;
      break;
    }
  }
  pendingFiles.Release();
  return result;
}

// Makes the walk hold the directory of its deepest frame again, opening
// each one let go on the way from the nearest one held, by the name it was
// entered under; each must be the very directory it was. Of those opened
// on the way, the deepest stay held, as on the way down: the next few
// levels up need no opening again; the others are let go once the next is
// open.
Status HoldDeepest(std::vector<Frame>& frames, const std::string& path) {
  std::size_t held = frames.size() - 1;
  while (frames[held].directory == nullptr) --held;  // the root is always held
  for (std::size_t k = held + 1; k < frames.size(); ++k) {
    Frame& parent = frames[k - 1];
    const std::string here = path.substr(0, frames[k].pathLength);
    std::unique_ptr<Directory> opened;
    Status status =
        parent.directory->OpenSubdirectory(parent.subdirectories->Ahead(parent.next), here, opened);
    DirectoryId id;
    if (status.ok()) status = opened->Identify(id);
    if (status.ok() && !(id == frames[k].id)) {
      status = Status::Failed(Operation::kIdentifyDirectory, here, 0)
                   .WithReason("another directory has been put in its place");
    }
    if (!status.ok()) return status;
    frames[k].directory = std::move(opened);
    if (k - 1 != held && k - 1 + kHeldDirectories < frames.size()) parent.directory.reset();
  }
  return Status();
}

}  // namespace

bool ProcessDirectory(const std::string& directory, NameRegistry& registry, std::int32_t& skipped,
                      std::int32_t& done, WalkContext& context) try {
  // The path of the deepest directory entered, and its place in the walk.
  std::string path = directory;
  WalkPosition position;
  std::vector<Frame> frames;
  DirectoryListing listing;

  // The root. Each listing is read whole, and the directory is held, before
  // the first rename in it, so a renamed file is never listed again.
  Status status = context.listings.Obtain(position, nullptr, {}, path, listing);
  if (!status.ok()) {
    Told(context, context.events.ListingFailed(ListingPattern(path), status));
    return false;
  }
  context.enteredDirectories.insert(listing.id);
  for (;;) {
    // `listing` is of the directory at `path`, entered now.
    context.events.Entered(path, listing.files.Size());
    Frame entered;
    entered.result = SettleFiles(path, listing, registry, skipped, done, context);
    if (context.outputLost) return false;
    entered.pathLength = path.size();
    entered.directory = std::move(listing.directory);
    entered.id = listing.id;
    entered.subdirectories = std::move(listing.subdirectories);
    frames.push_back(std::move(entered));
    // The frame that has just fallen out of the deepest held lets go.
    if (frames.size() > kHeldDirectories + 1) {
      frames[frames.size() - 1 - kHeldDirectories].directory.reset();
    }

    // Subdirectories, in byte order: the next one to enter, on the way back
    // up where needed. A failed rename above still lets them be walked; a
    // failed subdirectory ends the walk of its siblings.
    bool found = false;
    while (!found) {
      Frame& top = frames.back();
      if (top.next == top.subdirectories->Size()) {
        bool result = true;
        if (!LeaveDeepest(frames, path, result)) return result;
        position.pop_back();
        continue;
      }
      std::string childPath = ChildPath(path, top.subdirectories->Ahead(top.next));
      position.push_back(static_cast<std::uint32_t>(top.next));
      status = top.directory != nullptr ? Status() : HoldDeepest(frames, path);
      if (status.ok()) {
        status = context.listings.Obtain(position, top.directory,
                                         top.subdirectories->Ahead(top.next), childPath, listing);
      }
      if (!status.ok()) {
        position.pop_back();
        Told(context, context.events.ListingFailed(ListingPattern(childPath), status));
        if (context.outputLost) return false;
        EndSubdirectory(top, false);
      } else if (!context.enteredDirectories.insert(listing.id).second) {
        // Walked already: passed over in silence.
        position.pop_back();
        EndSubdirectory(top, true);
        listing = DirectoryListing();
      } else {
        path = std::move(childPath);
        found = true;
      }
    }
  }
} catch (const std::bad_alloc&) {
  // Out of memory is a failure like any other. Nothing more is renamed.
  context.events.Stopped(Status::OutOfMemory(directory));
  return false;
}

}  // namespace unclash
