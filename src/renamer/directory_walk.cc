#include "renamer/directory_walk.h"

#include <chrono>
#include <deque>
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

// Where the walk is: the path of the deepest directory entered, its place
// in the walk, and the frames on the way down to it.
struct WalkState {
  std::string path;
  WalkPosition position;
  std::vector<Frame> frames;
};

// The renames made ahead of the walk's confirmation, and the events of the
// walk not told yet: each waits for the renames before it. Off (every
// rename made on the walk's thread) until renames turn out slow.
class RenamesAhead {
 public:
  RenamesAhead(NameRegistry& registry, std::int32_t& skipped, std::int32_t& done,
               WalkContext& context)
      : registry_(registry), skipped_(skipped), done_(done), context_(context) {
    if (context_.renameAhead.inFlight > 0 && context_.renameAhead.fromStart) Start();
  }
  ~RenamesAhead() {
    // Only where the walk stopped for memory that ran out, when the
    // window's renames could not all be settled: they are made before the
    // window goes.
    if (window_ != nullptr) window_->WaitForAll();
  }
  RenamesAhead(const RenamesAhead&) = delete;
  RenamesAhead& operator=(const RenamesAhead&) = delete;

  bool On() const { return window_ != nullptr; }

  // A rename made on the walk's thread took `took`: a run of slow ones
  // turns renames ahead on.
  void Note(std::chrono::steady_clock::duration took) {
    if (context_.renameAhead.inFlight == 0) return;
    if (took <= context_.renameAhead.slowRename) {
      if (slowRenames_ > 0) --slowRenames_;
    } else if (++slowRenames_ >= kSlowRun) {
      Start();
    }
  }

  // What the walk does after telling, settling or handing over.
  enum class Next { kGoOn, kGoBack, kStop };

  // The directory being settled, for going back to when one of its
  // renames fails.
  struct Place {
    const std::string& path;
    const WalkPosition& position;
    const DirectoryListing& listing;
  };

  // Hands over the rename of `oldName` to `finalName` in `place`, which
  // the walk has just settled (the registry holds its claim, `skipped` the
  // files before it). Where it cannot be handed over, the rename is made
  // here and now and told once the events before it are.
  Next Hand(const Place& place, std::string_view oldName, const std::string& finalName) {
    Next next = MakeRoom();
    if (next != Next::kGoOn) return next;
    Pending pending;
    pending.directory = place.path;
    pending.oldName = oldName;
    pending.newName = finalName;
    pending.handle = place.listing.directory;
    pending.id = place.listing.id;
    pending.subdirectories = place.listing.subdirectories;
    pending.position = place.position;
    pending.skipped = skipped_;
    pending.registryMark = registry_.Mark();
    pending.enteredMark = EnteredMark();
    if (!window_->Hand(pending.handle, pending.oldName, pending.newName, pending.number)) {
      // Made here: told in its turn like any other.
      next = Settle(kAll);
      if (next != Next::kGoOn) return next;
      pending.made = true;
      pending.result = pending.handle->Rename(oldName, finalName);
    }
    pending_.push_back(std::move(pending));
    return Settle(kReady);
  }

  // The listing of `pattern` failed, for `cause`: told in its turn.
  Next ListingFailed(const std::string& pattern, const Status& cause) {
    if (pending_.empty()) {
      Told(context_, context_.events.ListingFailed(pattern, cause));
      return context_.outputLost ? Next::kStop : Next::kGoOn;
    }
    Pending pending;
    pending.isListing = true;
    pending.directory = pattern;
    pending.result = cause;
    pending.registryMark = registry_.Mark();
    pending.enteredMark = EnteredMark();
    pending_.push_back(std::move(pending));
    return Next::kGoOn;
  }

  // Enters the directory `id`; false when it was entered before.
  bool Enter(const DirectoryId& id) {
    if (!context_.enteredDirectories.Insert(id)) return false;
    if (On()) {
      try {
        entered_.push_back(id);
      } catch (...) {
        context_.enteredDirectories.Erase(id);
        throw;
      }
    }
    return true;
  }

  // Tells the events whose renames are confirmed. With kAll, waits for all
  // of them; with kReady, waits only where the journals grow too long.
  enum Wait { kReady, kHead, kAll };
  Next Settle(Wait wait) {
    while (!pending_.empty()) {
      Pending& head = pending_.front();
      if (head.isListing) {
        Told(context_, context_.events.ListingFailed(head.directory, head.result));
        if (context_.outputLost) return Stop(1);
        Pop();
        continue;
      }
      if (!head.made) {
        const bool waits = wait != kReady || registry_.Mark() - head.registryMark > kJournalMost ||
                           EnteredMark() - head.enteredMark > kJournalMost;
        if (!window_->Take(head.number, waits, head.result)) return Next::kGoOn;
        head.made = true;
      }
      if (!head.result.ok()) return GoBack();
      ++done_;
      Told(context_, context_.events.Renamed(head.directory, head.oldName, head.newName));
      if (context_.outputLost) return Stop(1);
      Pop();
      if (wait == kHead) wait = kReady;
    }
    return Next::kGoOn;
  }

  // Where the walk goes on after Settle() gave kGoBack.
  WalkState& Resumed() { return resumed_; }

  // The walk has stopped for memory that ran out: tells what can be told
  // and takes back what was made after the first failed rename.
  void Stopped() {
    if (!On()) return;
    window_->WaitForAll();
    while (!pending_.empty()) {
      Pending& head = pending_.front();
      if (!head.isListing && !head.made) {
        window_->Take(head.number, true, head.result);
        head.made = true;
      }
      if (head.isListing) {
        Told(context_, context_.events.ListingFailed(head.directory, head.result));
      } else if (head.result.ok()) {
        ++done_;
        Told(context_, context_.events.Renamed(head.directory, head.oldName, head.newName));
      } else {
        Told(context_,
             context_.events.RenameFailed(ChildPath(head.directory, head.oldName),
                                          ChildPath(head.directory, head.newName), head.result));
        Stop(1);
        return;
      }
      if (context_.outputLost) {
        Stop(1);
        return;
      }
      pending_.pop_front();
    }
  }

 private:
  // Slow renames, net of quick ones, that turn renames ahead on.
  static constexpr int kSlowRun = 4;
  // Claims and directories entered kept for going back, past which the
  // walk waits for the oldest rename.
  static constexpr std::size_t kJournalMost = std::size_t{1} << 20;

  // An event not told yet: a rename handed over (or made here), or a
  // listing that failed (`directory` is then its pattern).
  struct Pending {
    bool isListing = false;
    bool made = false;  // `result` is the rename's
    Status result;
    std::uint64_t number = 0;
    std::string directory;
    std::string oldName;
    std::string newName;
    // Where the walk goes back to when the rename fails: the directory, and
    // the run's state right after the file was settled.
    std::shared_ptr<Directory> handle;
    DirectoryId id;
    std::shared_ptr<const SortedNames> subdirectories;
    WalkPosition position;
    std::int32_t skipped = 0;
    std::size_t registryMark = 0;
    std::size_t enteredMark = 0;
  };

  void Start() {
    if (On()) return;
    try {
      window_ = std::make_unique<RenameWindow>(context_.renameAhead.inFlight);
    } catch (...) {
      return;  // renames stay on the walk's thread
    }
    registry_.StartJournal();
    enteredStart_ = 0;
  }

  std::size_t EnteredMark() const { return enteredStart_ + entered_.size(); }

  // The head is told: what only it could need going back to is let go.
  void Pop() {
    pending_.pop_front();
    const std::size_t registryMark =
        pending_.empty() ? registry_.Mark() : pending_.front().registryMark;
    const std::size_t enteredMark = pending_.empty() ? EnteredMark() : pending_.front().enteredMark;
    registry_.Keep(registryMark);
    while (enteredStart_ < enteredMark && !entered_.empty()) {
      entered_.pop_front();
      ++enteredStart_;
    }
  }

  // Waits until the window has room for one more rename, telling what is
  // confirmed meanwhile.
  Next MakeRoom() {
    while (window_->Full()) {
      const Next next = Settle(kHead);
      if (next != Next::kGoOn) return next;
    }
    return Next::kGoOn;
  }

  // Renames back every rename made after the first `keep` pending events,
  // the last first, once all are made; tells those that fail. Then forgets
  // every pending event.
  void TakeBack(std::size_t keep) {
    window_->WaitForAll();
    for (std::size_t k = 0; k < pending_.size(); ++k) {
      Pending& pending = pending_[k];
      if (!pending.isListing && !pending.made) {
        window_->Take(pending.number, true, pending.result);
        pending.made = true;
      }
    }
    for (std::size_t k = pending_.size(); k > keep; --k) {
      const Pending& pending = pending_[k - 1];
      if (pending.isListing || !pending.result.ok()) continue;
      const Status back = pending.handle->Rename(pending.newName, pending.oldName);
      if (!back.ok()) {
        Told(context_,
             context_.events.RenameBackFailed(ChildPath(pending.directory, pending.newName),
                                              ChildPath(pending.directory, pending.oldName), back));
      }
    }
    pending_.clear();
  }

  // The report is lost at the head (told as far as it could be): nothing
  // after it stays.
  Next Stop(std::size_t keep) {
    TakeBack(keep);
    return Next::kStop;
  }

  // The head's rename failed: it is told, what was made after it is taken
  // back, and the walk goes back to right after it was settled, to walk
  // its directory's subdirectories; nothing more after them.
  Next GoBack() {
    Pending failed = pending_.front();
    Told(context_,
         context_.events.RenameFailed(ChildPath(failed.directory, failed.oldName),
                                      ChildPath(failed.directory, failed.newName), failed.result));
    TakeBack(1);
    if (context_.outputLost) return Next::kStop;
    registry_.RollBack(failed.registryMark);
    registry_.Keep(failed.registryMark);
    while (EnteredMark() > failed.enteredMark) {
      context_.enteredDirectories.Erase(entered_.back());
      entered_.pop_back();
    }
    skipped_ = failed.skipped;
    context_.listings.Restart();
    resumed_ = WalkState();
    resumed_.path = failed.directory;
    resumed_.position = failed.position;
    Frame frame;
    frame.pathLength = failed.directory.size();
    frame.directory = failed.handle;
    frame.id = failed.id;
    frame.subdirectories = failed.subdirectories;
    frame.result = false;
    resumed_.frames.push_back(std::move(frame));
    return Next::kGoBack;
  }

  NameRegistry& registry_;
  std::int32_t& skipped_;
  std::int32_t& done_;
  WalkContext& context_;
  std::unique_ptr<RenameWindow> window_;
  int slowRenames_ = 0;
  std::deque<Pending> pending_;
  // The directories entered since the oldest event not told, in order;
  // `enteredStart_` is the mark of the first.
  std::deque<DirectoryId> entered_;
  std::size_t enteredStart_ = 0;
  WalkState resumed_;
};

using Next = RenamesAhead::Next;

// Files, in byte order: each settled against everything claimed so far,
// and renamed when its final name differs. Sets `result` to false when a
// rename failed: the files still pending are then left as they are and
// counted nowhere. Stops at once, too, when the report is lost. With
// renames ahead, the walk may have to go back instead.
Next SettleFiles(const std::string& path, const WalkPosition& position, DirectoryListing& listing,
                 NameRegistry& registry, std::int32_t& skipped, std::int32_t& done,
                 WalkContext& context, RenamesAhead& ahead, bool& result) {
  SortedNames& pendingFiles = listing.files;
  FilesAhead filesAhead(pendingFiles, registry);
  std::string finalName;
  result = true;
  Next next = Next::kGoOn;
  while (!pendingFiles.Empty()) {
    const std::uint32_t hash = filesAhead.Step();
    const std::string_view oldName = pendingFiles.Smallest();
    pendingFiles.RemoveSmallest();
    if (!ChooseUniqueName(oldName, hash, pendingFiles, registry, finalName)) {
      context.events.Settled(path, oldName, oldName);
      ++skipped;
      continue;
    }
    if (ahead.On()) {
      next = ahead.Hand({path, position, listing}, oldName, finalName);
      if (next != Next::kGoOn) break;
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    const Status renamed = listing.directory->Rename(oldName, finalName);
    ahead.Note(std::chrono::steady_clock::now() - started);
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
  if (next == Next::kGoOn && context.outputLost) next = Next::kStop;
  return next;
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

namespace {

bool Walk(const std::string& directory, NameRegistry& registry, std::int32_t& skipped,
          std::int32_t& done, WalkContext& context, RenamesAhead& ahead) {
  WalkState state;
  std::string& path = state.path;
  WalkPosition& position = state.position;
  std::vector<Frame>& frames = state.frames;
  path = directory;
  DirectoryListing listing;

  // The root. Each listing is read whole, and the directory is held, before
  // the first rename in it, so a renamed file is never listed again.
  Status status = context.listings.Obtain(position, nullptr, {}, path, listing);
  if (!status.ok()) {
    Told(context, context.events.ListingFailed(ListingPattern(path), status));
    return false;
  }
  ahead.Enter(listing.id);
  // Whether `listing` is of the directory at `path`, entered now; if not,
  // the walk goes on with the next subdirectory of the deepest frame.
  bool entered = true;
  for (;;) {
    Next next = Next::kGoOn;
    if (entered) {
      context.events.Entered(path, listing);
      Frame frame;
      next = SettleFiles(path, position, listing, registry, skipped, done, context, ahead,
                         frame.result);
      if (next == Next::kStop) return false;
      if (next == Next::kGoOn) {
        frame.pathLength = path.size();
        frame.directory = std::move(listing.directory);
        frame.id = listing.id;
        frame.subdirectories = std::move(listing.subdirectories);
        frames.push_back(std::move(frame));
        // The frame that has just fallen out of the deepest held lets go.
        if (frames.size() > kHeldDirectories + 1) {
          frames[frames.size() - 1 - kHeldDirectories].directory.reset();
        }
      }
    }
    if (next == Next::kGoBack) {
      listing = DirectoryListing();
      state = std::move(ahead.Resumed());
    }
    entered = false;

    // Subdirectories, in byte order: the next one to enter, on the way back
    // up where needed. A failed rename above still lets them be walked; a
    // failed subdirectory ends the walk of its siblings.
    while (!entered) {
      Frame& top = frames.back();
      if (top.next == top.subdirectories->Size()) {
        bool result = true;
        if (LeaveDeepest(frames, path, result)) {
          position.pop_back();
          continue;
        }
        // The walk is over, once every rename in it is confirmed.
        next = ahead.Settle(RenamesAhead::kAll);
        if (next == Next::kStop) return false;
        if (next == Next::kGoOn) return result;
        state = std::move(ahead.Resumed());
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
        if (ahead.ListingFailed(ListingPattern(childPath), status) == Next::kStop) return false;
        EndSubdirectory(top, false);
      } else if (!ahead.Enter(listing.id)) {
        // Walked already: passed over in silence.
        position.pop_back();
        EndSubdirectory(top, true);
        listing = DirectoryListing();
      } else {
        path = std::move(childPath);
        entered = true;
      }
    }
  }
}

}  // namespace

TreeWalked WalkWholeTree(Platform& platform, const std::string& root, WalkEvents& events,
                         const PrefetchLimits& prefetch) {
  NameRegistry registry;
  ListingPrefetcher listings(platform, prefetch);
  WalkContext context(listings, events);
  TreeWalked walked;
  walked.result = ProcessDirectory(root, registry, walked.skipped, walked.done, context);
  walked.outputLost = context.outputLost;
  return walked;
}

bool ProcessDirectory(const std::string& directory, NameRegistry& registry, std::int32_t& skipped,
                      std::int32_t& done, WalkContext& context) {
  std::unique_ptr<RenamesAhead> ahead;
  try {
    ahead = std::make_unique<RenamesAhead>(registry, skipped, done, context);
    return Walk(directory, registry, skipped, done, context, *ahead);
  } catch (const std::bad_alloc&) {
    // Out of memory is a failure like any other. Nothing more is renamed.
    if (ahead != nullptr) {
      try {
        ahead->Stopped();
      } catch (const std::bad_alloc&) {
        // The renames still ahead are made, and left untold.
      }
    }
    context.events.Stopped(Status::OutOfMemory(directory));
    return false;
  }
}

}  // namespace unclash
