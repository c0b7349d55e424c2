#include "renamer/undo_plan.h"

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "renamer/directory_listing.h"
#include "renamer/walk_frame.h"

namespace unclash {

namespace {

using Frame = WalkFrame;

// Every name of a directory listed (but "." and "..").
std::set<std::string> EntriesOf(const DirectoryListing& listing) {
  std::set<std::string> entries;
  for (std::size_t k = 0; k < listing.files.Size(); ++k) entries.emplace(listing.files.Ahead(k));
  for (std::size_t k = 0; k < listing.subdirectories->Size(); ++k) {
    entries.emplace(listing.subdirectories->Ahead(k));
  }
  return entries;
}

}  // namespace

UndoPlan PlanUndo(Platform& platform, const std::string& root,
                  const std::vector<ReportEvent>& events, std::string_view placeholder) {
  UndoPlan plan;
  std::size_t next = 0;  // the first event not yet placed
  std::set<DirectoryId> entered;
  std::vector<Frame> frames;
  std::vector<std::string> way;
  std::string path = root;
  // Every entry of each directory a rename is undone in, as it stands now.
  std::map<std::string, std::set<std::string>> present;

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
      plan.problem = "cannot read " + path + ": " + SystemMessage(status.code());
      plan.problemLine = events[next].line;
      return -1;
    }
    if (!entered.insert(listing.id).second) return 0;
    std::set<std::string> placed;
    while (next < events.size()) {
      const ReportEvent& event = events[next];
      if (event.kind == ReportEvent::kRenamed && listing.files.Contains(event.newName) &&
          placed.insert(event.newName).second) {
        UndoStep step;
        step.line = event.line;
        step.path = path;
        step.way = way;
        step.id = listing.id;
        step.newName = event.newName;
        step.oldName = event.oldName;
        plan.steps.push_back(std::move(step));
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
    if (!placed.empty()) present[path] = EntriesOf(listing);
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
      way.pop_back();
      continue;
    }
    const std::string name(top.subdirectories->Ahead(top.next));
    const std::shared_ptr<Directory> parent = top.directory;
    path = ChildPath(path, name);
    way.push_back(name);
    const int entry = enter(parent.get(), name, failed);
    if (entry < 0) return plan;
    if (entry == 0) {
      way.pop_back();
      path.resize(frames.back().pathLength);
      EndSubdirectory(frames.back(), !failed);
    }
  }
  if (next < events.size()) {
    const ReportEvent& event = events[next];
    plan.unplaced = next;
    plan.problemLine = event.line;
    plan.problem = event.kind == ReportEvent::kRenamed
                       ? "no file " + event.newName + " where the walk finds what the run renamed"
                       : "the failure it reports is not where the walk finds it";
    plan.steps.clear();
    return plan;
  }
  // Undone in reverse, each old name must be free when its turn comes.
  if (!placeholder.empty() && !plan.steps.empty()) {
    present[plan.steps.back().path].erase(std::string(placeholder));
  }
  for (auto step = plan.steps.rbegin(); step != plan.steps.rend(); ++step) {
    std::set<std::string>& entries = present[step->path];
    if (entries.count(step->oldName) != 0) {
      plan.problemLine = step->line;
      plan.problem = ChildPath(step->path, step->oldName) + " is taken: " + step->oldName +
                     " cannot be given back";
      plan.taken = static_cast<std::size_t>(plan.steps.rend() - step) - 1;
      return plan;
    }
    entries.erase(step->newName);
    entries.insert(step->oldName);
  }
  return plan;
}

Status OpenPlanned(Platform& platform, const std::string& root, const UndoStep& step,
                   std::unique_ptr<Directory>& opened) {
  Status status = platform.OpenDirectory(root, opened);
  std::string path = root;
  for (const std::string& name : step.way) {
    if (!status.ok()) return status;
    path = ChildPath(path, name);
    std::unique_ptr<Directory> child;
    status = opened->OpenSubdirectory(name, path, child);
    opened = std::move(child);
  }
  if (!status.ok()) return status;
  DirectoryId id;
  status = opened->Identify(id);
  if (status.ok() && !(id == step.id)) {
    return Status::Failed(Operation::kIdentifyDirectory, step.path, 0)
        .WithReason("another directory has been put in its place");
  }
  return status;
}

}  // namespace unclash
