#include "app/undo.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

#include "app/command_line.h"
#include "app/console_report.h"
#include "app/preview_platform.h"
#include "app/report_reader.h"
#include "app/run.h"
#include "renamer/directory_walk.h"
#include "renamer/undo_plan.h"

namespace unclash {

namespace {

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

// Whether the last renames of `events` are undone already, as an undo that
// stopped midway leaves them (it undoes the last first), or all of them;
// `from` is then where they begin. Then the tree is as a run stopped before them left it, and a run
// now would make exactly those renames again: the same names are claimed before each, and the same
// names are pending beside it. The preview's walk tells, touching nothing.
bool UndoneAlready(const std::string& root, const std::vector<ReportEvent>& events,
                   Platform& platform, std::size_t& from) {
  PreviewPlatform preview(platform);
  RenamesOnly again;
  NameRegistry registry;
  ListingPrefetcher listings(preview, kNoPrefetch);
  WalkContext context(listings, again);
  std::int32_t skipped = 0;
  std::int32_t done = 0;
  ProcessDirectory(root, registry, skipped, done, context);
  if (again.stopped || again.renames.empty()) return false;
  // The report's last renames must be those, in that order.
  std::size_t left = again.renames.size();
  for (std::size_t k = events.size(); k > 0; --k) {
    const ReportEvent& event = events[k - 1];
    if (event.kind != ReportEvent::kRenamed) continue;
    const auto& expected = again.renames[left - 1];
    if (event.oldName != expected.first || event.newName != expected.second) return false;
    if (--left == 0) {
      from = k - 1;
      return true;
    }
  }
  return false;
}

int Refuse(std::size_t line, const std::string& problem) {
  WriteToStandardError("unclash-undo: line " + std::to_string(line) + " of the report: " + problem +
                       "\nNothing was renamed.\n");
  return kExitFailed;
}

}  // namespace

int UndoReport(const std::string& root, std::string_view text, bool dryRun, Platform& platform) {
  ReadReport report = ReadRunReport(text);
  if (!report.problem.empty()) return Refuse(report.problemLine, report.problem);
  // A file the run renamed ahead of a failure and could not rename back
  // stands beside the run's walk: once it stood as it did before (put back
  // by hand), the rest of the report is undone as any run's.
  for (const ReportEvent& event : report.events) {
    if (event.kind != ReportEvent::kRenameBackFailed) continue;
    std::unique_ptr<Directory> directory;
    const bool stands = platform.OpenDirectory(event.directory, directory).ok() &&
                        directory->LookUp(event.newName) != EntryLookup::kAbsent;
    if (stands) {
      return Refuse(event.line, "the run could not rename " +
                                    ChildPath(event.directory, event.newName) + " back to " +
                                    event.oldName + "; rename it back by hand first");
    }
  }
  report.events.erase(std::remove_if(report.events.begin(), report.events.end(),
                                     [](const ReportEvent& event) {
                                       return event.kind == ReportEvent::kRenameBackFailed;
                                     }),
                      report.events.end());
  UndoPlan plan = PlanUndo(platform, root, report.events);
  if (!plan.problem.empty()) {
    // An undo before may have stopped midway: the renames after it are back
    // already, and only those before are planned.
    std::size_t undone = 0;
    if (UndoneAlready(root, report.events, platform, undone)) {
      UndoPlan rest = PlanUndo(
          platform, root,
          std::vector<ReportEvent>(report.events.begin(),
                                   report.events.begin() + static_cast<std::ptrdiff_t>(undone)));
      if (rest.problem.empty()) plan = std::move(rest);
    }
  }
  if (!plan.problem.empty()) return Refuse(plan.problemLine, plan.problem);

  std::size_t restored = 0;
  std::unique_ptr<Directory> directory;
  const UndoStep* held = nullptr;
  for (auto step = plan.steps.rbegin(); step != plan.steps.rend(); ++step) {
    const std::string from = ChildPath(step->path, step->newName);
    Status status;
    if (!dryRun) {
      if (held == nullptr || held->path != step->path) {
        status = OpenPlanned(platform, root, *step, directory);
        held = &*step;
      }
      if (status.ok()) status = directory->Rename(step->newName, step->oldName);
    }
    if (!status.ok()) {
      Say(platform, "\n\n*** Failed to restore: %s\n to %s\n\nWhy: %s\n", from.c_str(),
          ChildPath(step->path, step->oldName).c_str(), WhyItFailed(status).c_str());
      Say(platform, "\n\n***Failed*** (Restored %s.)\n\n", std::to_string(restored).c_str());
      return kExitFailed;
    }
    ++restored;
    if (!Say(platform, "Restored %s to %s\n", from.c_str(), step->oldName.c_str())) {
      return kExitFailed;
    }
  }
  return Say(platform, "\n\n(Restored %s.)\n\n", std::to_string(restored).c_str()) ? kExitSuccess
                                                                                   : kExitFailed;
}

std::string UndoHelp() {
  return "Usage: unclash-undo [--dry-run] [--] DIRECTORY [REPORT]\n"
         "Put back every rename that 'unclash DIRECTORY' reported in REPORT (or on\n"
         "standard input), exactly as the report was printed.\n"
         "\n"
         "Give DIRECTORY as it was given to unclash. The whole undo is checked before\n"
         "anything is renamed: every new name must be a file where the run made it,\n"
         "every old name free. Then each file is renamed back, the run's last rename\n"
         "first, never replacing anything, with a line \"Restored PATH to OLD\" each.\n"
         "\n"
         "      --dry-run  print the same, and rename nothing\n"
         "      --help     show this help and exit\n"
         "      --version  show the version and exit\n"
         "\n"
         "Exit status: 0 when every rename was put back (or would be), 1 when the\n"
         "report does not fit the tree or a rename failed, 2 for a command line that\n"
         "is not as above.\n";
}

int UndoFromCommandLine(const std::vector<std::string>& arguments, Platform& platform) try {
  const CommandLine line = ReadCommandLine(arguments, {"--dry-run"}, 1, 2);
  switch (line.action) {
    case CommandLine::Action::kHelp:
      return platform.Write(UndoHelp()) ? kExitSuccess : kExitFailed;
    case CommandLine::Action::kVersion:
      return platform.Write(VersionText("unclash-undo")) ? kExitSuccess : kExitFailed;
    case CommandLine::Action::kUsageError:
      WriteToStandardError("unclash-undo: " + line.problem +
                           "\nTry 'unclash-undo --help' for more information.\n");
      return kExitUsage;
    case CommandLine::Action::kRun:
      break;
  }
  const std::string reportPath = line.operands.size() > 1 ? line.operands[1] : std::string();
  std::string text;
  const Status read = ReadWholeFile(reportPath, text);
  if (!read.ok()) {
    WriteToStandardError("unclash-undo: cannot read " +
                         (reportPath.empty() ? std::string("standard input") : reportPath) + ": " +
                         WhyItFailed(read) + "\n");
    return kExitFailed;
  }
  return UndoReport(line.operands[0], text, line.flags.count("--dry-run") != 0, platform);
} catch (const std::bad_alloc&) {
  WriteToStandardError("unclash-undo: out of memory; nothing more was renamed\n");
  return kExitFailed;
}

}  // namespace unclash
