#include "renamer/undo_plan.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "renamer/directory_listing.h"
#include "renamer/directory_walk.h"
#include "renamer/preview_platform.h"
#include "renamer/walk_frame.h"

namespace unclash {

namespace {

using Frame = WalkFrame;

// Directories held on the way down, as many as the walk holds.
constexpr std::size_t kHeldWay = 64;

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

ReportEvent ReportEvent::Of(Kind kind, std::string_view text, std::string_view first,
                            std::string_view second) {
  ReportEvent event;
  event.kind = kind;
  event.at = static_cast<std::uint32_t>(first.data() - text.data());
  event.firstLength = static_cast<std::uint32_t>(first.size());
  if (second.data() != nullptr) {
    event.gap = static_cast<std::uint8_t>(second.data() - first.data() - first.size());
    event.secondLength = static_cast<std::uint32_t>(second.size());
  }
  return event;
}

std::string UndoPlan::path(std::uint32_t directory) const {
  std::vector<std::uint32_t> up;
  for (std::uint32_t at = directory; at != PlannedDirectory::kNone; at = directories[at].parent) {
    up.push_back(at);
  }
  std::string path;
  for (std::size_t k = up.size(); k-- > 0;) {
    const PlannedDirectory& here = directories[up[k]];
    const std::string_view name = std::string_view(names).substr(here.nameAt, here.nameLength);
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

UndoPlan PlanUndo(Platform& platform, const std::string& root, std::string_view text,
                  const std::vector<ReportEvent>& allEvents, std::size_t count,
                  std::string_view placeholder) {
  UndoPlan plan;
  plan.text = text;
  plan.events = &allEvents;
  // The events planned, a view of the first `count`.
  struct Events {
    const std::vector<ReportEvent>& all;
    std::size_t count;
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const ReportEvent& operator[](std::size_t k) const { return all[k]; }
  } events{allEvents, std::min(count, allEvents.size())};
  std::size_t next = 0;  // the first event not yet placed
  std::set<DirectoryId> entered;
  std::vector<Frame> frames;
  std::string path = root;
  // Beside each frame: its name and identity, and its place in the plan
  // once it has one (a directory is planned once a step is placed in it or
  // below it).
  struct Way {
    std::string name;
    DirectoryId id;
    std::uint32_t planned = PlannedDirectory::kNone;
  };
  std::vector<Way> way;
  // The place of the volume and high index of `id` in plan.volumes: most
  // often the last one found; a file system whose high halves differ from
  // one directory to the next has one a directory.
  std::map<DirectoryId, std::uint32_t> volumes;
  std::uint32_t lastVolume = 0;
  const auto volumeOf = [&](const DirectoryId& id) {
    DirectoryId volume = id;
    volume.index = 0;
    if (!plan.volumes.empty() && plan.volumes[lastVolume] == volume) return lastVolume;
    const auto found =
        volumes.emplace(volume, static_cast<std::uint32_t>(plan.volumes.size())).first;
    if (found->second == plan.volumes.size()) plan.volumes.push_back(volume);
    lastVolume = found->second;
    return lastVolume;
  };
  // Plans the directory being entered, and those on the way down to it:
  // its index in the plan.
  const auto planHere = [&] {
    std::uint32_t parent = PlannedDirectory::kNone;
    for (Way& each : way) {
      if (each.planned == PlannedDirectory::kNone) {
        PlannedDirectory planned;
        planned.index = each.id.index;
        planned.volume = volumeOf(each.id);
        planned.parent = parent;
        planned.nameAt = static_cast<std::uint32_t>(plan.names.size());
        planned.nameLength = static_cast<std::uint32_t>(each.name.size());
        plan.names += each.name;
        each.planned = static_cast<std::uint32_t>(plan.directories.size());
        plan.directories.push_back(planned);
      }
      parent = each.planned;
    }
    return parent;
  };
  // The last rename of the report: the one a placeholder may stand beside.
  std::size_t lastRename = events.size();
  while (lastRename > 0 && events[lastRename - 1].kind != ReportEvent::kRenamed) --lastRename;
  // The first old name found taken, kept until every line is placed.
  std::string taken;
  std::size_t takenLine = 0;

  // Enters the directory at `path` (`name` in `parent`): 1 entered, 0
  // passed over or failed as in the run, -1 the plan does not fit.
  const auto enter = [&](Directory* parent, std::string_view name, bool& failed) -> int {
    failed = false;
    if (next < events.size() && events[next].kind == ReportEvent::kListingFailed &&
        events[next].directory(text) == path) {
      ++next;
      failed = true;
      return 0;
    }
    DirectoryListing listing;
    const Status status = ReadListing(platform, parent, name, path, listing);
    if (!status.ok()) {
      plan.problem = "cannot read " + path + ": " +
                     (status.operation() == Operation::kAllocate ? std::string("out of memory")
                      : status.code() != 0                       ? SystemMessage(status.code())
                                                                 : std::string(status.reason()));
      plan.problemLine = events[next].line(text);
      return -1;
    }
    if (!entered.insert(listing.id).second) return 0;
    way.push_back(Way{parent == nullptr ? root : std::string(name), listing.id});
    const std::size_t first = plan.steps.size();
    std::uint32_t here = PlannedDirectory::kNone;
    bool placeholderHere = false;
    {
      std::set<std::string_view> placed;  // the new names placed here
      while (next < events.size()) {
        const ReportEvent& event = events[next];
        if (event.kind == ReportEvent::kRenamed && listing.files.Contains(event.newName(text)) &&
            placed.insert(event.newName(text)).second) {
          if (here == PlannedDirectory::kNone) here = planHere();
          UndoStep step;
          step.event = static_cast<std::uint32_t>(next);
          step.directory = here;
          plan.steps.push_back(step);
          placeholderHere = next + 1 == lastRename && !placeholder.empty();
          ++next;
        } else if (event.kind == ReportEvent::kRenameFailed && event.directory(text) == path) {
          // Renaming stopped here; the files left were never claimed.
          ++next;
          failed = true;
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
    Frame frame;
    frame.directory = std::move(listing.directory);
    frame.pathLength = path.size();
    frame.subdirectories = std::move(listing.subdirectories);
    frame.result = !failed;
    frames.push_back(std::move(frame));
    return 1;
  };

  bool failed = false;
  if (events.empty()) return plan;
  if (enter(nullptr, {}, failed) < 0) return plan;
  while (!frames.empty() && next < events.size()) {
    Frame& top = frames.back();
    if (top.next == top.subdirectories->Size()) {
      bool result = true;
      const bool more = LeaveDeepest(frames, path, result);
      way.pop_back();
      if (!more) break;
      continue;
    }
    const std::string name(top.subdirectories->Ahead(top.next));
    const std::shared_ptr<Directory> parent = top.directory;
    path = ChildPath(path, name);
    const int entry = enter(parent.get(), name, failed);
    if (entry < 0) return plan;
    if (entry == 0) {
      path.resize(frames.back().pathLength);
      EndSubdirectory(frames.back(), !failed);
    }
  }
  if (next < events.size()) {
    const ReportEvent& event = events[next];
    plan.unplaced = next;
    plan.taken = static_cast<std::size_t>(-1);
    plan.problemLine = event.line(text);
    plan.problem = event.kind == ReportEvent::kRenamed
                       ? "no file " + std::string(event.newName(text)) +
                             " where the walk finds what the run renamed"
                       : "the failure it reports is not where the walk finds it";
    plan.steps.clear();
    plan.directories.clear();
    plan.names.clear();
    return plan;
  }
  plan.steps.shrink_to_fit();
  plan.names.shrink_to_fit();
  if (!taken.empty()) {
    plan.problem = std::move(taken);
    plan.problemLine = takenLine;
  }
  return plan;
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
