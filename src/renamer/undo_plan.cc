#include "renamer/undo_plan.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "renamer/directory_listing.h"
#include "renamer/directory_walk.h"
#include "renamer/listing_prefetcher.h"
#include "renamer/preview_platform.h"

namespace unclash {

namespace {

// Directories held on the way down, as many as the walk holds.
constexpr std::size_t kHeldWay = kHeldDirectories;

// Records the renames a walk would make, in order.
class RenamesOnly : public WalkEvents {
 public:
  bool Renamed(const std::string&, std::string_view oldName, std::string_view newName) override {
    renames.emplace_back(oldName, newName);
    return true;
  }
  bool RenameFailed(const std::string&, const std::string&, const Status&) override { return true; }
  bool RenameBackFailed(const std::string&, const std::string&, const Status&) override {
    return true;
  }
  bool ListingFailed(const std::string&, const Status&) override { return true; }
  bool Stopped(const Status&) override {
    stopped = true;
    return true;
  }
  std::vector<std::pair<std::string, std::string>> renames;
  bool stopped = false;
};

}  // namespace

std::size_t LineAt(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

namespace {

// Where the directory of a failed rename's old path ends: at its last
// separator (a name holds none).
std::size_t DirectoryEnd(std::string_view oldPath) { return oldPath.rfind(ChildPath("", "")[0]); }

}  // namespace

bool ReportEvent::Fits(Kind kind, std::string_view first, std::string_view second) {
  switch (kind) {
    case kRenamed:
      return first.size() <= kLongest && second.size() >= first.size() &&
             second.size() - first.size() < 32 &&
             second.data() == first.data() + first.size() + kRenamedTo.size();
    case kRenameFailed:
      return second.data() == first.data() + first.size() + 1 &&
             first.size() + 1 + second.size() <= kLongest &&
             DirectoryEnd(std::string_view(first.data(), first.size() + 1 + second.size())) ==
                 first.size();
    case kListingFailed:
      return first.size() <= kLongest;
  }
  return false;
}

ReportEvent ReportEvent::Of(Kind kind, std::string_view text, std::string_view first,
                            std::string_view second) {
  ReportEvent event;
  event.kind = kind;
  event.at = static_cast<std::uint32_t>(first.data() - text.data());
  switch (kind) {
    case kRenamed:
      event.length = static_cast<std::uint32_t>(first.size());
      event.longer = static_cast<std::uint32_t>(second.size() - first.size());
      break;
    case kRenameFailed:
      event.length = static_cast<std::uint32_t>(first.size() + 1 + second.size());
      break;
    case kListingFailed:
      event.length = static_cast<std::uint32_t>(first.size());
      break;
  }
  return event;
}

std::string_view ReportEvent::directory(std::string_view text) const {
  switch (kind) {
    case kRenameFailed: {
      const std::string_view oldPath = First(text);
      return oldPath.substr(0, DirectoryEnd(oldPath));
    }
    case kListingFailed:
      return First(text);
    default:
      return {};
  }
}

std::string_view ReportEvent::oldName(std::string_view text) const {
  switch (kind) {
    case kRenamed:
      return First(text);
    case kRenameFailed: {
      const std::string_view oldPath = First(text);
      return oldPath.substr(DirectoryEnd(oldPath) + 1);
    }
    default:
      return {};
  }
}

std::string UndoPlan::path(std::uint32_t directory) const {
  std::vector<std::uint32_t> up;
  for (std::uint32_t at = directory; at != PlannedDirectory::kNone; at = directories[at].parent) {
    up.push_back(at);
  }
  std::string path;
  for (std::size_t k = up.size(); k-- > 0;) {
    const std::string_view name = this->name(up[k]);
    path = k + 1 == up.size() ? std::string(name) : ChildPath(path, name);
  }
  return path;
}

std::vector<std::string> WayDown(const std::string& root, const std::string& path) {
  std::vector<std::string> way;
  const std::string separator = ChildPath("", "");
  if (path.size() <= root.size()) return way;
  std::size_t at = root.size() + separator.size();
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find(separator, at), path.size());
    way.emplace_back(path, at, end - at);
    at = end + separator.size();
  }
  return way;
}

namespace {

// What placing the report's lines has come to, shared by the platform the
// walk sees the tree through and the events it tells.
struct Placement {
  Placement(std::string_view report, const std::vector<ReportEvent>& all, std::size_t count,
            std::string_view held)
      : text(report), events(all), size(std::min(count, all.size())), placeholder(held) {
    plan.text = text;
    plan.events = &events;
    lastRename = size;
    while (lastRename > 0 && events[lastRename - 1].kind != ReportEvent::kRenamed) --lastRename;
    // A step a rename at most: made that large at once, not doubled past it.
    plan.steps.reserve(static_cast<std::size_t>(std::count_if(
        events.begin(), events.begin() + static_cast<std::ptrdiff_t>(size),
        [](const ReportEvent& event) { return event.kind == ReportEvent::kRenamed; })));
  }

  const std::string_view text;
  const std::vector<ReportEvent>& events;
  const std::size_t size;  // the events planned: the first `size`
  const std::string_view placeholder;
  // The last rename planned: the one a placeholder may stand beside.
  std::size_t lastRename = 0;
  std::size_t next = 0;  // the first event not yet placed
  UndoPlan plan;
  // Every event is placed, or the plan cannot be made: the walk is let go
  // of, every directory it opens from then on failing.
  bool over = false;
  // The directory the walk opened last.
  std::string opening;
  // A listing failure of the report, made to happen where the walk meets
  // it.
  bool failing = false;
  // The directory where the report's rename failed: the walk's first
  // rename there fails as the run's did.
  const Directory* renameFails = nullptr;
  // The first old name found taken, kept until every line is placed.
  std::string taken;
  std::size_t takenLine = 0;
  // The directories on the walk's way down to the one it entered last, by
  // the length of their paths (the deepest's is `wayPath`), with their
  // names and identities, and their places in the plan once they have
  // one: a directory is planned once a step is placed in it or below it.
  struct Way {
    std::size_t pathLength = 0;
    std::string name;
    DirectoryId id;
    std::uint32_t planned = PlannedDirectory::kNone;
  };
  std::vector<Way> way;
  std::string wayPath;
  // The place of each volume and high index in plan.volumes; the last one
  // found is most often the one.
  std::map<DirectoryId, std::uint32_t> volumes;
  std::uint32_t lastVolume = 0;

  // Where the walk opens the directory at `path`: fails it when it is one
  // the report says could not be listed there, or when the walk is let go
  // of.
  Status Opening(const std::string& path) {
    opening = path;
    if (over) return Status::Failed(Operation::kOpenDirectory, path, 0);
    if (next < size && events[next].kind == ReportEvent::kListingFailed &&
        events[next].directory(text) == path) {
      ++next;
      failing = true;
      return Status::Failed(Operation::kOpenDirectory, path, 0);
    }
    return Status();
  }

  // The walk has entered the directory at `path`, listed as `listing`:
  // gives each rename made there its step, and checks that each old name
  // is free.
  void Enter(const std::string& path, const DirectoryListing& listing) {
    // A failure of the report that the walk did not meet where it was
    // placed (the tree is not as the run left it) fails nothing further.
    renameFails = nullptr;
    if (over) return;
    // Up to its parent, then down to it: each path is its parent's, one
    // separator and the name.
    const char separator = ChildPath("", "")[0];
    const auto below = [&](const Way& above) {
      return path.size() > above.pathLength + 1 && path[above.pathLength] == separator &&
             path.compare(0, above.pathLength, wayPath, 0, above.pathLength) == 0;
    };
    while (!way.empty() && !below(way.back())) way.pop_back();
    Way here;
    here.pathLength = path.size();
    here.name = way.empty() ? path : path.substr(way.back().pathLength + 1);
    here.id = listing.id;
    way.push_back(std::move(here));
    wayPath = path;
    const std::size_t first = plan.steps.size();
    std::uint32_t planned = PlannedDirectory::kNone;
    bool placeholderHere = false;
    {
      std::set<std::string_view> placed;  // the new names placed here
      while (next < size) {
        const ReportEvent& event = events[next];
        if (event.kind == ReportEvent::kRenamed && listing.files.Contains(event.newName(text)) &&
            placed.insert(event.newName(text)).second) {
          if (planned == PlannedDirectory::kNone) planned = PlanWay();
          UndoStep step;
          step.event = static_cast<std::uint32_t>(next);
          step.directory = planned;
          plan.steps.push_back(step);
          placeholderHere = next + 1 == lastRename && !placeholder.empty();
          ++next;
        } else if (event.kind == ReportEvent::kRenameFailed && event.directory(text) == path) {
          // Renaming stopped here; the files left were never claimed.
          ++next;
          renameFails = listing.directory.get();
          break;
        } else {
          break;
        }
      }
    }
    // Undone in reverse, each old name must be free when its turn comes:
    // what stands here, but for the new names given up by the renames put
    // back before, and with the old names they gave back. The names the
    // steps here change, sorted, each once: whether it stands, once a step
    // has changed it (-1 before).
    std::vector<std::pair<std::string_view, signed char>> changed;
    if (taken.empty()) {
      changed.reserve(2 * (plan.steps.size() - first));
      for (std::size_t k = first; k < plan.steps.size(); ++k) {
        changed.emplace_back(plan.oldName(plan.steps[k]), -1);
        changed.emplace_back(plan.newName(plan.steps[k]), -1);
      }
      std::sort(changed.begin(), changed.end());
      changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    }
    const auto stands = [&](std::string_view name) -> signed char& {
      const std::pair<std::string_view, signed char> key(name, -2);
      return std::lower_bound(changed.begin(), changed.end(), key)->second;
    };
    for (std::size_t k = plan.steps.size(); k-- > first && taken.empty();) {
      const UndoStep& step = plan.steps[k];
      const std::string_view oldName = plan.oldName(step);
      signed char& known = stands(oldName);
      const bool present =
          known >= 0 ? known == 1
                     : listing.files.Contains(oldName) || listing.subdirectories->Contains(oldName);
      if (present && !(placeholderHere && k + 1 == plan.steps.size() && oldName == placeholder)) {
        taken = ChildPath(path, oldName) + " is taken: " + std::string(oldName) +
                " cannot be given back";
        takenLine = plan.line(step);
        plan.taken = k;
      }
      stands(plan.newName(step)) = 0;
      known = 1;
    }
    if (next == size) over = true;
  }

  // The walk could not read the directory it opened last, for `cause`.
  void Unreadable(const Status& cause) {
    if (over || std::exchange(failing, false)) return;
    plan.problem = "cannot read " + opening + ": " +
                   (cause.operation() == Operation::kAllocate ? std::string("out of memory")
                    : cause.code() != 0                       ? SystemMessage(cause.code())
                                                              : std::string(cause.reason()));
    plan.problemLine = events[next].line(text);
    over = true;
  }

  // Plans the directories on the way down to the one entered last, and it:
  // its place in the plan.
  std::uint32_t PlanWay() {
    std::uint32_t parent = PlannedDirectory::kNone;
    for (Way& each : way) {
      if (each.planned == PlannedDirectory::kNone) {
        PlannedDirectory planned;
        planned.indexLow = static_cast<std::uint32_t>(each.id.index);
        planned.indexHigh = static_cast<std::uint32_t>(each.id.index >> 32);
        planned.volume = VolumeOf(each.id);
        planned.parent = parent;
        planned.nameAt = static_cast<std::uint32_t>(plan.names.size());
        // A directory's name ends where the next one's starts: the two are
        // added together or not at all.
        plan.directories.push_back(planned);
        try {
          plan.names += each.name;
        } catch (...) {
          plan.directories.pop_back();
          throw;
        }
        each.planned = static_cast<std::uint32_t>(plan.directories.size() - 1);
      }
      parent = each.planned;
    }
    return parent;
  }

  // The place of the volume and high index of `id` in plan.volumes: a file
  // system whose high halves differ from one directory to the next has
  // one a directory.
  std::uint32_t VolumeOf(const DirectoryId& id) {
    DirectoryId volume = id;
    volume.index = 0;
    if (!plan.volumes.empty() && plan.volumes[lastVolume] == volume) return lastVolume;
    const auto found =
        volumes.emplace(volume, static_cast<std::uint32_t>(plan.volumes.size())).first;
    if (found->second == plan.volumes.size()) plan.volumes.push_back(volume);
    lastVolume = found->second;
    return lastVolume;
  }
};

// A directory as the walk sees it while the report's lines are placed:
// read through the native one, renamed in memory alone.
class PlacingDirectory final : public Directory {
 public:
  PlacingDirectory(Placement& placement, std::unique_ptr<Directory> native)
      : placement_(placement), native_(std::move(native)) {}

  Status List(EntrySink& sink) override { return native_->List(sink); }
  Status Identify(DirectoryId& id) override { return native_->Identify(id); }

  Status OpenSubdirectory(std::string_view name, const std::string& path,
                          std::unique_ptr<Directory>& opened) override {
    Status status = placement_.Opening(path);
    if (!status.ok()) return status;
    std::unique_ptr<Directory> native;
    status = native_->OpenSubdirectory(name, path, native);
    if (status.ok()) opened = std::make_unique<PlacingDirectory>(placement_, std::move(native));
    return status;
  }

  Status Rename(std::string_view oldName, std::string_view) override {
    if (placement_.renameFails == this) {
      placement_.renameFails = nullptr;
      return Status::Failed(Operation::kRename, oldName, 0);
    }
    return Status();
  }

  EntryLookup LookUp(std::string_view) override { return EntryLookup::kUnknown; }
  Status MayRename(std::string_view) override { return Status(); }

 private:
  Placement& placement_;
  std::unique_ptr<Directory> native_;
};

class PlacingPlatform final : public Platform {
 public:
  PlacingPlatform(Platform& native, Placement& placement)
      : native_(native), placement_(placement) {}

  Status OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) override {
    Status status = placement_.Opening(path);
    if (!status.ok()) return status;
    std::unique_ptr<Directory> native;
    status = native_.OpenDirectory(path, native);
    if (status.ok()) opened = std::make_unique<PlacingDirectory>(placement_, std::move(native));
    return status;
  }
  bool Write(std::string_view) override { return true; }

 private:
  Platform& native_;
  Placement& placement_;
};

// What the walk tells while the report's lines are placed.
class Placing : public WalkEvents {
 public:
  explicit Placing(Placement& placement) : placement_(placement) {}
  void Entered(const std::string& directory, const DirectoryListing& listing) override {
    placement_.Enter(directory, listing);
  }
  bool Renamed(const std::string&, std::string_view, std::string_view) override { return true; }
  bool RenameFailed(const std::string&, const std::string&, const Status&) override { return true; }
  bool RenameBackFailed(const std::string&, const std::string&, const Status&) override {
    return true;
  }
  bool ListingFailed(const std::string&, const Status& cause) override {
    placement_.Unreadable(cause);
    return true;
  }
  bool Stopped(const Status& cause) override {
    placement_.Unreadable(cause);
    return true;
  }

 private:
  Placement& placement_;
};

}  // namespace

UndoPlan PlanUndo(Platform& platform, const std::string& root, std::string_view text,
                  const std::vector<ReportEvent>& events, std::size_t count,
                  std::string_view placeholder) {
  Placement placement(text, events, count, placeholder);
  UndoPlan& plan = placement.plan;
  if (placement.size == 0) return std::move(plan);
  {
    // The run's own walk, on the tree as the run left it; the directories
    // it passes over, fails or stops in are the run's.
    PlacingPlatform placing(platform, placement);
    Placing told(placement);
    WalkWholeTree(placing, root, told, kNoPrefetch);
  }
  if (!plan.problem.empty()) return std::move(plan);
  if (placement.next < placement.size) {
    const ReportEvent& event = events[placement.next];
    plan.unplaced = placement.next;
    plan.taken = static_cast<std::size_t>(-1);
    plan.problemLine = event.line(text);
    plan.problem = event.kind == ReportEvent::kRenamed
                       ? "no file " + std::string(event.newName(text)) +
                             " where the walk finds what the run renamed"
                       : "the failure it reports is not where the walk finds it";
    plan.steps = std::vector<UndoStep>();
    plan.directories.clear();
    plan.names = std::string();
    return std::move(plan);
  }
  plan.steps.shrink_to_fit();
  plan.names.shrink_to_fit();
  if (!placement.taken.empty()) {
    plan.problem = std::move(placement.taken);
    plan.problemLine = placement.takenLine;
  }
  return std::move(plan);
}

Status OpenPlanned(Platform& platform, const std::string& root, const std::string& path,
                   const DirectoryId& planned, HeldWay& held, Directory*& opened) {
  opened = nullptr;
  const std::vector<std::string> way = WayDown(root, path);
  // What is held of the way stays; the rest is let go and opened.
  std::size_t same = 0;
  while (same < held.names.size() && same < way.size() && held.names[same] == way[same]) ++same;
  if (held.directories.empty()) same = 0;
  held.directories.resize(held.directories.empty() ? 0 : same + 1);
  held.names.resize(same);
  held.deeper.reset();
  Status status;
  if (held.directories.empty()) {
    std::unique_ptr<Directory> top;
    status = platform.OpenDirectory(root, top);
    if (!status.ok()) return status;
    held.directories.push_back(std::move(top));
  }
  // Held as deep as the walk holds directories; deeper, one at a time.
  Directory* at = held.directories.back().get();
  std::string here = root;
  for (std::size_t k = 0; k < same; ++k) here = ChildPath(here, way[k]);
  for (std::size_t k = same; k < way.size(); ++k) {
    here = ChildPath(here, way[k]);
    std::unique_ptr<Directory> child;
    status = at->OpenSubdirectory(way[k], here, child);
    if (!status.ok()) return status;
    if (held.directories.size() <= kHeldWay) {
      held.directories.push_back(std::move(child));
      held.names.push_back(way[k]);
      at = held.directories.back().get();
    } else {
      held.deeper = std::move(child);
      at = held.deeper.get();
    }
  }
  DirectoryId id;
  status = at->Identify(id);
  if (status.ok() && !(id == planned)) {
    return Status::Failed(Operation::kIdentifyDirectory, path, 0)
        .WithReason("another directory has been put in its place");
  }
  if (status.ok()) opened = at;
  return status;
}

bool UndoneAlready(const std::string& root, std::string_view text,
                   const std::vector<ReportEvent>& events, Platform& platform, std::size_t& from) {
  RenamesOnly again;
  WalkWithoutRenaming(platform, root, again, kNoPrefetch);
  if (again.stopped || again.renames.empty()) return false;
  // A new name is claimed once in a run: one rename of the report at most
  // is the first made again.
  const auto& first = again.renames.front();
  std::size_t k = events.size();
  while (k > 0 && !(events[k - 1].kind == ReportEvent::kRenamed &&
                    events[k - 1].newName(text) == first.second)) {
    --k;
  }
  if (k == 0 || events[k - 1].oldName(text) != first.first) return false;
  std::size_t made = 0;
  for (std::size_t e = k - 1; e < events.size(); ++e) {
    if (events[e].kind != ReportEvent::kRenamed) continue;
    if (made == again.renames.size() || events[e].oldName(text) != again.renames[made].first ||
        events[e].newName(text) != again.renames[made].second) {
      return false;
    }
    ++made;
  }
  from = k - 1;
  return true;
}

}  // namespace unclash
