#include "renamer/undo_plan.h"

#include <algorithm>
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

UndoPlan PlanUndo(Platform& platform, const std::string& root,
                  const std::vector<ReportEvent>& allEvents, std::size_t count,
                  std::string_view placeholder) {
  UndoPlan plan;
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
        events[next].directory == path) {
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
      plan.problemLine = events[next].line;
      return -1;
    }
    if (!entered.insert(listing.id).second) return 0;
    std::set<std::string_view> placed;
    const std::size_t first = plan.steps.size();
    const PlannedDirectory* here = nullptr;
    bool placeholderHere = false;
    while (next < events.size()) {
      const ReportEvent& event = events[next];
      if (event.kind == ReportEvent::kRenamed && listing.files.Contains(event.newName) &&
          placed.insert(event.newName).second) {
        if (here == nullptr)
          here = &plan.directories.emplace_back(PlannedDirectory{path, listing.id});
        UndoStep step;
        step.line = event.line;
        step.directory = here;
        step.newName = event.newName;
        step.oldName = event.oldName;
        plan.steps.push_back(std::move(step));
        placeholderHere = next + 1 == lastRename && !placeholder.empty();
        ++next;
      } else if (event.kind == ReportEvent::kRenameFailed && event.directory == path) {
        // Renaming stopped here; the files left were never claimed.
        ++next;
        failed = true;
        break;
      } else {
        break;
      }
    }
    // Undone in reverse, each old name must be free when its turn comes:
    // what stands here, but for the new names given up by the renames put
    // back before, and with the old names they gave back.
    std::map<std::string_view, bool> changed;
    for (std::size_t k = plan.steps.size(); k-- > first && taken.empty();) {
      const UndoStep& step = plan.steps[k];
      const auto known = changed.find(step.oldName);
      const bool present = known != changed.end()
                               ? known->second
                               : listing.files.Contains(step.oldName) ||
                                     listing.subdirectories->Contains(step.oldName);
      if (present &&
          !(placeholderHere && k + 1 == plan.steps.size() && step.oldName == placeholder)) {
        taken = ChildPath(path, step.oldName) + " is taken: " + std::string(step.oldName) +
                " cannot be given back";
        takenLine = step.line;
        plan.taken = k;
      }
      changed[step.newName] = false;
      changed[step.oldName] = true;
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
      if (!LeaveDeepest(frames, path, result)) break;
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
    plan.problemLine = event.line;
    plan.problem =
        event.kind == ReportEvent::kRenamed
            ? "no file " + std::string(event.newName) + " where the walk finds what the run renamed"
            : "the failure it reports is not where the walk finds it";
    plan.steps.clear();
    plan.directories.clear();
    return plan;
  }
  plan.steps.shrink_to_fit();
  if (!taken.empty()) {
    plan.problem = std::move(taken);
    plan.problemLine = takenLine;
  }
  return plan;
}

Status OpenPlanned(Platform& platform, const std::string& root, const UndoStep& step, HeldWay& held,
                   Directory*& opened) {
  opened = nullptr;
  const std::vector<std::string> way = WayDown(root, step.directory->path);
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
  if (status.ok() && !(id == step.directory->id)) {
    return Status::Failed(Operation::kIdentifyDirectory, step.directory->path, 0)
        .WithReason("another directory has been put in its place");
  }
  if (status.ok()) opened = at;
  return status;
}

bool UndoneAlready(const std::string& root, const std::vector<ReportEvent>& events,
                   Platform& platform, std::size_t& from) {
  RenamesOnly again;
  WalkWithoutRenaming(platform, root, again, kNoPrefetch);
  if (again.stopped || again.renames.empty()) return false;
  // A new name is claimed once in a run: one rename of the report at most
  // is the first made again.
  const auto& first = again.renames.front();
  std::size_t k = events.size();
  while (k > 0 &&
         !(events[k - 1].kind == ReportEvent::kRenamed && events[k - 1].newName == first.second)) {
    --k;
  }
  if (k == 0 || events[k - 1].oldName != first.first) return false;
  std::size_t made = 0;
  for (std::size_t e = k - 1; e < events.size(); ++e) {
    if (events[e].kind != ReportEvent::kRenamed) continue;
    if (made == again.renames.size() || events[e].oldName != again.renames[made].first ||
        events[e].newName != again.renames[made].second) {
      return false;
    }
    ++made;
  }
  from = k - 1;
  return true;
}

}  // namespace unclash
