#include "app/undo.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "app/console_report.h"
#include "app/report_reader.h"
#include "app/run.h"
#include "platform/terminal.h"
#include "renamer/directory_walk.h"
#include "renamer/listing_cache.h"
#include "renamer/rename_window.h"
#include "renamer/report_lines.h"
#include "renamer/report_window.h"
#include "renamer/undo_plan.h"
#include "renamer/undo_replay.h"

namespace unclash {

namespace {

// How many renames a run may have made beyond what its report shows, when
// it was killed: those of its window of renames made ahead, and the one it
// had made and not yet told.
constexpr std::size_t kRenamesInFlight = kToolRenameAhead.inFlight + 1;
// How many files that may be such renames are weighed each on their own,
// in walk order; any past them is named.
constexpr std::size_t kCandidatesWeighed = 64;
// Rounds of letting go of the files the replay does not take for renames.
constexpr int kRoundsMost = 8;
// Bytes of listings kept for the replays of a killed run, or of every
// listing where listings wait.
constexpr std::size_t kListingsKept = std::size_t{256} << 20;
// Listings wait where opening and listing the root takes longer than this
// (a local disk takes a few microseconds; a network mount a few round
// trips of a millisecond or more).
constexpr std::chrono::microseconds kListingWaits{1000};

// A line of progress on standard error, redrawn at most ten times a
// second, where standard error is a terminal.
class Progress {
 public:
  explicit Progress(bool show) : show_(show) {}
  ~Progress() { Clear(); }

  void Show(const char* what, std::size_t count, std::size_t total) {
    if (!show_) return;
    const auto now = std::chrono::steady_clock::now();
    if (shownLength_ > 0 && now - shown_ < std::chrono::milliseconds(100)) return;
    shown_ = now;
    try {
      std::string line = std::string(what) + " " + std::to_string(count);
      if (total > 0) line += " of " + std::to_string(total);
      std::string shown = "\r" + line;
      if (line.size() < shownLength_) shown.append(shownLength_ - line.size(), ' ');
      shownLength_ = line.size();
      WriteToStandardError(shown);
    } catch (const std::bad_alloc&) {
    }
  }

  void Clear() {
    if (shownLength_ == 0) return;
    try {
      WriteToStandardError("\r" + std::string(shownLength_, ' ') + "\r");
    } catch (const std::bad_alloc&) {
    }
    shownLength_ = 0;
  }

 private:
  const bool show_;
  std::chrono::steady_clock::time_point shown_;
  std::size_t shownLength_ = 0;
};

// The run's own words, written to the replay; shows how far it has come.
class ReplayReport : public ConsoleReport {
 public:
  ReplayReport(Platform& platform, Progress& progress)
      : ConsoleReport(platform), progress_(progress) {}
  void Entered(const std::string&, const DirectoryListing& listing) override {
    files_ += listing.files.Size();
    progress_.Show("Replaying the run: files", files_, 0);
  }

 private:
  Progress& progress_;
  std::size_t files_ = 0;
};

// Where the line of `text` that shows what stands at `at` starts: the line
// `at` is on, or after blank lines (a failure's block begins with two),
// the next that is not blank.
std::size_t ShownLineStart(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
  start = start == std::string_view::npos || at == 0 ? 0 : start + 1;
  if (at < text.size() && text[at] == '\n' && (at == 0 || text[at - 1] == '\n')) start = at;
  while (start < text.size() && text[start] == '\n') ++start;
  return start;
}

// The text of `text` from `at` to the end of its line (without it).
std::string LineFrom(std::string_view text, std::size_t at) {
  const std::size_t start = ShownLineStart(text, at);
  const std::size_t end = text.find('\n', start);
  return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

// Where the report's line `reported` and the replay's `printed` name the
// same path but for the spelling of the directory the undo was given as
// `root`: how the report spells it, or "".
std::string SpelledOtherwise(const std::string& root, const std::string& reported,
                             const std::string& printed) {
  for (const std::string_view start : {kScanningStart, kFailedStart.substr(2)}) {
    if (reported.compare(0, start.size(), start) != 0 ||
        printed.compare(0, start.size(), start) != 0 ||
        printed.compare(start.size(), root.size(), root) != 0) {
      continue;
    }
    // The same after the root.
    const std::string_view tail = std::string_view(printed).substr(start.size() + root.size());
    if (reported.size() < start.size() + tail.size() ||
        reported.compare(reported.size() - tail.size(), tail.size(), tail) != 0) {
      continue;
    }
    return reported.substr(start.size(), reported.size() - tail.size() - start.size());
  }
  return "";
}

// Where a path of `events` is not spelled from `root` as the walk spells
// it: how the report spells the directory `root` names (a start of that
// path that opens the same directory), or "" where none does. `line` is
// set to the event's.
std::string ReportSpelling(Platform& platform, const std::string& root, std::string_view text,
                           const std::vector<ReportEvent>& events, std::size_t& line) {
  const std::string below = ChildPath(root, "");
  for (const ReportEvent& event : events) {
    if (event.kind == ReportEvent::kRenamed) continue;
    const std::string_view path = event.directory(text);
    if (path == root || path.compare(0, below.size(), below) == 0) continue;
    line = event.line(text);
    DirectoryId rootId;
    std::unique_ptr<Directory> opened;
    if (!platform.OpenDirectory(root, opened).ok() || !opened->Identify(rootId).ok()) return "";
    const char separator = below.back();
    // Each start of the path that ends before a separator, longest first.
    for (std::size_t end = path.size(); end != std::string_view::npos && end > 0;
         end = path.rfind(separator, end - 1)) {
      const std::string start(path.substr(0, end));
      DirectoryId id;
      if (platform.OpenDirectory(start, opened).ok() && opened->Identify(id).ok() && id == rootId) {
        return start;
      }
    }
    return "";
  }
  return "";
}

// What replaying one run found.
struct Replayed {
  bool proven = false;
  std::size_t matched = 0;  // bytes of the run's lines
  std::string printed;      // what the replay printed where it differs
  std::size_t misplaced = static_cast<std::size_t>(-1);
  std::vector<ReplayedRename> beyond;
  std::vector<ReplayedRename> candidates;
};

// Replays `run` on the tree as `plan`, and `extra`, give it back.
Replayed Replay(Platform& platform, const std::string& root, std::string_view expected,
                bool summary, const UndoPlan& plan, const std::vector<ReplayedRename>& extra,
                const std::string& placeholder, Progress& progress) {
  ReplayPlatform replay(platform, expected, plan, extra);
  if (!placeholder.empty()) replay.Hide(plan.id(plan.steps.back()), placeholder);
  if (!summary) {
    replay.KeepGoingPastEnd(kRenamesInFlight);
    replay.CollectCandidates();
  }
  ReplayReport report(replay, progress);
  const TreeWalked walked = WalkWholeTree(replay, root, report, kNoPrefetch);
  if (!walked.outputLost) report.Summary(walked.result, walked.done, walked.skipped);
  Replayed replayed;
  replayed.matched = replay.matched();
  replayed.misplaced = replay.misplaced();
  replayed.beyond = replay.beyond();
  replayed.candidates = replay.candidates();
  if (replay.differs()) {
    replayed.printed = replay.printed();
  } else if (replayed.misplaced == static_cast<std::size_t>(-1)) {
    replayed.proven = replay.pastEnd() ? !summary : replay.matched() == expected.size();
  }
  return replayed;
}

// What a killed run made beyond its report, as Prove() finds it.
struct Beyond {
  std::vector<ReplayedRename> extra;      // put back, in the order made
  std::vector<ReplayedRename> ahead;      // put back with `unreported`; named otherwise
  std::vector<ReplayedRename> ambiguous;  // named
};

// Why a run of the report does not fit the tree, said for the user.
struct NoFit {
  std::size_t line = 0;
  std::string problem;
};

bool SameRename(const ReplayedRename& a, const ReplayedRename& b) {
  return a.id == b.id && a.oldName == b.oldName && a.newName == b.newName;
}

bool Among(const ReplayedRename& rename, const std::vector<ReplayedRename>& renames) {
  return std::any_of(renames.begin(), renames.end(),
                     [&](const ReplayedRename& other) { return SameRename(rename, other); });
}

// Whether the replay `replayed` is proven and makes each of `renames` just
// past the report's end.
bool MakesThem(const Replayed& replayed, const std::vector<ReplayedRename>& renames) {
  return replayed.proven &&
         std::all_of(renames.begin(), renames.end(),
                     [&](const ReplayedRename& rename) { return Among(rename, replayed.beyond); });
}

// Proves `plan` for `run`, with the renames the run made after its report
// stopped where the tree shows them: `extra`, in the order the run made
// them; `ahead`, further renames the run made ahead of its report, which
// are put back only where `unreported` says so; and `ambiguous`, files
// the replay could also take for such renames.
//
// A run killed may have made renames its report does not show: the one it
// was telling, and, where it renamed ahead of its report (a slow mount),
// up to its window, in the directories ahead. Each left a numbered
// variant where its old name is missing. Taken all for such renames (their
// old names shown), the replay must print the report and make each of them
// just past its end; those it does not make are let go of, round by
// round, until it makes every one left. Each file let go of is then
// weighed on its own beside them: where the replay would take it too, the
// report cannot tell.
//
// A file that had such a name before the run (a tree made unique before)
// looks the same as one the run renamed. The rename the run made first
// past its report, and any the report's own lines need, are put back; the
// others only with `unreported`: otherwise the undo names them.
Replayed Prove(Platform& platform, ListingCache& kept, const std::string& root,
               std::string_view expected, const ReportRun& run, const UndoPlan& plan,
               const std::string& placeholder, bool unreported, Progress& progress,
               Beyond& beyond) {
  std::vector<ReplayedRename>& extra = beyond.extra;
  std::vector<ReplayedRename>& ahead = beyond.ahead;
  std::vector<ReplayedRename>& ambiguous = beyond.ambiguous;
  // Replayed again and again where the run was killed: the tree is read
  // once.
  Platform& source = run.summary ? platform : kept;
  const auto replay = [&](const std::vector<ReplayedRename>& shown) {
    return Replay(source, root, expected, run.summary, plan, shown, placeholder, progress);
  };
  Replayed replayed = replay({});
  if (run.summary || replayed.candidates.empty()) return replayed;
  // Two files of a directory that may both have had one old name are
  // weighed each on its own.
  const auto sharesItsOldName = [](const ReplayedRename& candidate,
                                   const std::vector<ReplayedRename>& all) {
    return std::count_if(all.begin(), all.end(), [&](const ReplayedRename& other) {
             return other.id == candidate.id && other.oldName == candidate.oldName;
           }) > 1;
  };
  std::vector<ReplayedRename> met;  // every candidate, in the order met
  std::vector<ReplayedRename> shown;
  // Those the replay, with the others kept shown, does not make among the
  // renames the run may have made past its report: not the run's.
  std::vector<ReplayedRename> ruledOut;
  const auto meet = [&](const std::vector<ReplayedRename>& candidates) {
    bool more = false;
    for (const ReplayedRename& candidate : candidates) {
      if (Among(candidate, met)) continue;
      met.push_back(candidate);
      more = true;
    }
    return more;
  };
  const auto name = [&](const ReplayedRename& candidate) {
    if (!Among(candidate, ambiguous)) ambiguous.push_back(candidate);
  };
  // Every file that may be such a rename and is neither put back, named
  // nor ruled out is named: the undo never ends well with one unweighed.
  const auto nameTheRest = [&] {
    for (const ReplayedRename& candidate : met) {
      if (!Among(candidate, extra) && !Among(candidate, ahead) && !Among(candidate, ruledOut)) {
        name(candidate);
      }
    }
  };
  meet(replayed.candidates);
  for (const ReplayedRename& candidate : met) {
    if (!sharesItsOldName(candidate, met)) shown.push_back(candidate);
  }
  Replayed taken;
  bool settled = false;
  for (int round = 0; round < kRoundsMost && !settled; ++round) {
    taken = replay(shown);
    // Those the replay makes, in its order.
    std::vector<ReplayedRename> made;
    for (const ReplayedRename& rename : taken.beyond) {
      if (Among(rename, shown)) made.push_back(rename);
    }
    const bool more = meet(taken.candidates);
    if (taken.proven && made.size() == shown.size() && !more) {
      shown = std::move(made);
      settled = true;
      break;
    }
    if (made.size() == shown.size() && !more) {
      // Every file shown is made, and still the replay differs from the
      // report: one of those that share an old name may be why. Where
      // exactly one of them makes it, it is taken; where several do, the
      // report is proven and cannot tell which.
      std::vector<std::pair<ReplayedRename, Replayed>> making;
      std::size_t tried = 0;
      for (const ReplayedRename& candidate : met) {
        if (Among(candidate, shown) || tried++ >= kCandidatesWeighed) continue;
        std::vector<ReplayedRename> beside = shown;
        beside.push_back(candidate);
        Replayed with = replay(beside);
        if (MakesThem(with, beside)) making.emplace_back(candidate, std::move(with));
      }
      if (making.size() == 1) {
        shown.push_back(std::move(making.front().first));
        continue;
      }
      if (making.empty()) break;
      if (unreported) {
        extra = std::move(made);
      } else {
        ahead = std::move(made);
      }
      Replayed proven = std::move(making.front().second);
      nameTheRest();
      return proven;
    }
    if (more) {
      for (const ReplayedRename& candidate : taken.candidates) {
        if (!Among(candidate, made) && !sharesItsOldName(candidate, met)) made.push_back(candidate);
      }
    }
    shown = std::move(made);
  }
  if (!settled) {
    // No choice of them makes the report (refused as it is, where the
    // report needs one), or none holds still: all are named.
    nameTheRest();
    return replayed;
  }
  // Each file let go of (or never shown, sharing its old name), weighed on
  // its own beside those kept: those the replay makes are taken too where
  // it makes them all together, one of several that share an old name
  // where it alone of them makes it; any other is one the report cannot
  // tell; one it does not make is ruled out.
  {
    std::vector<ReplayedRename> making;
    std::size_t tried = 0;
    for (const ReplayedRename& candidate : met) {
      if (Among(candidate, shown) || Among(candidate, ambiguous) || tried++ >= kCandidatesWeighed) {
        continue;
      }
      std::vector<ReplayedRename> beside = shown;
      beside.push_back(candidate);
      if (MakesThem(replay(beside), beside)) {
        making.push_back(candidate);
      } else {
        ruledOut.push_back(candidate);
      }
    }
    std::vector<ReplayedRename> more = shown;
    for (const ReplayedRename& candidate : making) {
      if (!sharesItsOldName(candidate, making)) {
        more.push_back(candidate);
      } else {
        name(candidate);
      }
    }
    if (more.size() > shown.size()) {
      Replayed with = replay(more);
      if (MakesThem(with, more)) {
        shown.clear();
        for (const ReplayedRename& rename : with.beyond) {
          if (Among(rename, more)) shown.push_back(rename);
        }
        taken = std::move(with);
      } else {
        for (std::size_t k = shown.size(); k < more.size(); ++k) name(more[k]);
      }
    }
  }
  if (unreported) {
    if (!shown.empty()) replayed = std::move(taken);
    extra = shown;
    nameTheRest();
    return replayed;
  }
  // The rename made first past the report: each file is weighed alone as
  // that one. Where several may be, the report cannot tell which.
  std::vector<std::pair<ReplayedRename, Replayed>> firsts;
  std::size_t tried = 0;
  for (const ReplayedRename& candidate : met) {
    if (Among(candidate, ruledOut) || tried++ >= kCandidatesWeighed) continue;
    Replayed alone = replay({candidate});
    if (alone.proven && !alone.beyond.empty() && SameRename(alone.beyond.front(), candidate)) {
      firsts.emplace_back(candidate, std::move(alone));
    }
  }
  if (firsts.size() == 1) {
    extra.push_back(firsts.front().first);
    replayed = std::move(firsts.front().second);
  } else if (firsts.size() > 1) {
    for (auto& [candidate, alone] : firsts) name(candidate);
    replayed = std::move(firsts.front().second);
  } else if (!replayed.proven) {
    // The report's own lines need more of them: as few as make it, in the
    // order made.
    for (std::size_t put = 1; put <= shown.size(); ++put) {
      std::vector<ReplayedRename> first(shown.begin(),
                                        shown.begin() + static_cast<std::ptrdiff_t>(put));
      Replayed fewer = replay(first);
      if (MakesThem(fewer, first)) {
        extra = std::move(first);
        replayed = std::move(fewer);
        break;
      }
    }
  }
  for (const ReplayedRename& rename : shown) {
    if (!Among(rename, extra) && !Among(rename, ambiguous)) ahead.push_back(rename);
  }
  nameTheRest();
  return replayed;
}

// Why `replayed` is no proof of `plan`, for the user.
NoFit WhyNotProven(const std::string& root, const ReadReport& report, const ReportRun& run,
                   const UndoPlan& plan, const Replayed& replayed) {
  NoFit refusal;
  const std::size_t at = run.begin + replayed.matched;
  refusal.line = LineAt(report.text, ShownLineStart(report.text, at));
  const std::string reported = LineFrom(report.text, at);
  const std::string changed =
      ": the tree has changed since the run, or the report is of another tree";
  if (replayed.misplaced != static_cast<std::size_t>(-1)) {
    const UndoStep& step = plan.steps[replayed.misplaced];
    refusal.line = plan.line(step);
    refusal.problem =
        "the run, replayed on the tree as the undo would give it back, makes this rename in "
        "another directory than " +
        plan.path(step.directory) + changed;
  } else if (replayed.printed.empty()) {
    refusal.problem =
        "the run, replayed on the tree as the undo would give it back, ends before this line (\"" +
        reported + "\")" + changed;
  } else {
    const std::string printed = LineFrom(replayed.printed, 0);
    const std::string otherwise = SpelledOtherwise(root, reported, printed);
    if (!otherwise.empty()) {
      refusal.problem = "the report spells the directory " + otherwise + " where it is given as " +
                        root + ": give it as the run was given it, " + otherwise;
    } else {
      refusal.problem = "the run, replayed on the tree as the undo would give it back, prints \"" +
                        printed + "\" where the report has \"" + reported + "\"" + changed;
      if (!report.encoding.empty()) {
        refusal.problem += ", or the report was written in " + report.encoding +
                           " through a code page that could not hold every name (keep the "
                           "program's own bytes: see the README)";
      }
    }
  }
  return refusal;
}

// Plans the undo of `run` and proves it: `plan`, and `beyond`, what the
// run made after its report stopped (see Prove()); `placeholder`, where a
// killed undo left one at the old name of the plan's last rename. On
// failure returns why.
bool PlanAndProve(Platform& platform, ListingCache& kept, const std::string& root,
                  const ReadReport& report, const ReportRun& run, bool unreported,
                  Progress& progress, UndoPlan& plan, Beyond& beyond, std::string& placeholder,
                  NoFit& refusal) {
  std::size_t line = 0;
  const std::string spelled = ReportSpelling(platform, root, report.text, run.events, line);
  if (!spelled.empty()) {
    refusal.line = line;
    refusal.problem = "the report spells the directory " + spelled + " where it is given as " +
                      root + ": give it as the run was given it, " + spelled;
    return false;
  }
  progress.Show("Placing the report's lines:", run.events.size(), 0);
  // The plans that may be the one, each to be proven, in this order.
  struct Attempt {
    UndoPlan plan;
    std::string placeholder;
  };
  std::vector<Attempt> attempts;
  // Where a killed undo left its placeholder at the old name it was giving
  // back (the last rename it had left to put back, which still stands):
  // that name counts as free, and the placeholder goes first.
  const auto inFlight = [&](const UndoPlan& tried, std::size_t events) {
    if (tried.taken == static_cast<std::size_t>(-1) || tried.taken + 1 != tried.steps.size()) {
      return;
    }
    const UndoStep& last = tried.steps.back();
    if (!RemovePlaceholder(tried.path(last.directory), tried.oldName(last), tried.newName(last),
                           false)
             .ok()) {
      return;
    }
    const std::string name(tried.oldName(last));
    UndoPlan again = PlanUndo(platform, root, report.text, run.events, events, name);
    if (again.problem.empty()) attempts.push_back(Attempt{std::move(again), name});
  };
  UndoPlan all = PlanUndo(platform, root, report.text, run.events, run.events.size());
  if (all.problem.empty()) {
    attempts.push_back(Attempt{std::move(all), ""});
  } else {
    refusal.line = all.problemLine;
    refusal.problem = all.problem;
    inFlight(all, run.events.size());
    // An undo before may have stopped midway: the renames after it are back
    // already, and only those before are planned.
    std::size_t undone = 0;
    if (UndoneAlready(root, report.text, run.events, platform, undone)) {
      UndoPlan rest = PlanUndo(platform, root, report.text, run.events, undone);
      if (rest.problem.empty()) attempts.push_back(Attempt{std::move(rest), ""});
    }
    // Killed as it put back the rename before the first it finds no more:
    // its placeholder stands beside that rename's file.
    if (all.unplaced != static_cast<std::size_t>(-1) && all.unplaced > 0) {
      inFlight(PlanUndo(platform, root, report.text, run.events, all.unplaced), all.unplaced);
    }
    if (attempts.empty()) return false;
  }
  const std::string_view expected =
      std::string_view(report.text).substr(run.begin, run.end - run.begin);
  for (std::size_t a = 0; a < attempts.size(); ++a) {
    Beyond found;
    const Replayed replayed = Prove(platform, kept, root, expected, run, attempts[a].plan,
                                    attempts[a].placeholder, unreported, progress, found);
    if (replayed.proven) {
      plan = std::move(attempts[a].plan);
      placeholder = std::move(attempts[a].placeholder);
      beyond = std::move(found);
      return true;
    }
    if (a == 0 && refusal.problem.empty()) {
      refusal = WhyNotProven(root, report, run, attempts[a].plan, replayed);
    }
  }
  return false;
}

// The newest run of a report, planned and proven.
struct Proven {
  bool done = false;
  UndoPlan plan;
  Beyond beyond;
  std::string placeholder;
};

// A report a shell kept through the console's code page (Windows
// PowerShell 5.1 with `>`, in UTF-16): its characters put back through that
// code page give the program's own bytes. Those are taken where they, and
// not the characters kept, prove the newest run of the report. Whichever
// proves it gives `proven`, which need not be proven again.
void TakeProgramBytes(const std::string& root, Platform& platform, ListingCache& kept,
                      bool unreported, ReadReport& report, Proven& proven) {
  std::string bytes;
  std::string page;
  if (report.encoding.rfind("UTF-16", 0) != 0 ||
      !BytesThroughConsoleCodePage(report.text, bytes, page) || bytes == report.text) {
    return;
  }
  ReadReport recoded = ReadRunReport(std::move(bytes));
  ReadEvents(report);
  if (!recoded.problem.empty() || recoded.runs.empty()) return;
  Progress quiet(false);
  NoFit refusal;
  if (report.problem.empty() && !report.runs.empty() &&
      PlanAndProve(platform, kept, root, report, report.runs.back(), unreported, quiet, proven.plan,
                   proven.beyond, proven.placeholder, refusal)) {
    proven.done = true;
    return;
  }
  proven = Proven();
  refusal = NoFit();
  if (!PlanAndProve(platform, kept, root, recoded, recoded.runs.back(), unreported, quiet,
                    proven.plan, proven.beyond, proven.placeholder, refusal)) {
    proven = Proven();
    return;
  }
  recoded.encoding = report.encoding + ", read through the console's " + page;
  report = std::move(recoded);
  // The plan is of the report as it now stands.
  proven.plan.text = report.text;
  proven.plan.events = &report.runs.back().events;
  proven.done = true;
}

// The line each file put back is told by (or would be).
const char* RestoredFormat(bool dryRun) {
  return dryRun ? "Would restore %s to %s\n" : "Restored %s to %s\n";
}

// Says that the file `from` could not get the name `to` back, and why.
void SayNotRestored(Platform& platform, const std::string& from, const std::string& to,
                    const Status& cause) {
  Say(platform, "\n\n*** Failed to restore: %s\n to %s\n\nWhy: %s\n", from.c_str(), to.c_str(),
      WhyItFailed(cause).c_str());
}

// Says that the placeholder at `path` could not be removed, and why.
void SayPlaceholderKept(Platform& platform, const std::string& path, const Status& cause) {
  Say(platform, "\n\n*** Failed to remove the placeholder: %s\n\nWhy: %s\n", path.c_str(),
      WhyItFailed(cause).c_str());
}

// Says that the placeholder at `path` was removed (or would be).
bool SayPlaceholderRemoved(Platform& platform, const std::string& path, bool dryRun) {
  return Say(platform,
             dryRun ? "Would remove %s, the placeholder of an undo killed\n"
                    : "Removed %s, the placeholder of an undo killed\n",
             path.c_str());
}

// Tells how putting back the file `newName` of the directory at `path` as
// `oldName` went, `renamed` being the rename's outcome (success in a dry
// run): its line, counted in `restored`, or the failure and why. False
// where the undo ends there.
bool TellRestore(Platform& platform, Progress& progress, bool dryRun, std::size_t& restored,
                 const std::string& path, std::string_view newName, std::string_view oldName,
                 const Status& renamed) {
  progress.Show(dryRun ? "Would restore" : "Restored", restored, 0);
  const std::string from = ChildPath(path, newName);
  if (!renamed.ok()) {
    progress.Clear();
    SayNotRestored(platform, from, ChildPath(path, oldName), renamed);
    return false;
  }
  ++restored;
  return Say(platform, RestoredFormat(dryRun), from.c_str(), std::string(oldName).c_str());
}

// Gives each file the replay placed its old name back once the replay has
// printed its line (in a dry run, says it would).
class RestoreAsPrinted : public PlacedFiles {
 public:
  RestoreAsPrinted(Platform& platform, bool dryRun, Progress& progress, std::size_t& restored)
      : platform_(platform), dryRun_(dryRun), progress_(progress), restored_(restored) {}

  bool Reproduced(Directory& directory, const std::string& path, std::string_view newName,
                  std::string_view oldName, bool placeholder) override {
    if (placeholder) {
      const std::string at = ChildPath(path, oldName);
      const Status removed = dryRun_ ? Status() : RemovePlaceholder(path, oldName, newName, true);
      if (!removed.ok()) {
        progress_.Clear();
        SayPlaceholderKept(platform_, at, removed);
        return Stopped();
      }
      if (!SayPlaceholderRemoved(platform_, at, dryRun_)) return Stopped();
    }
    const Status renamed = dryRun_ ? Status() : directory.Rename(newName, oldName);
    return TellRestore(platform_, progress_, dryRun_, restored_, path, newName, oldName, renamed) ||
           Stopped();
  }

  // A rename back or a placeholder's removal failed, or the undo's words
  // were lost.
  bool failed() const { return failed_; }

 private:
  // The undo ends here: false.
  bool Stopped() {
    failed_ = true;
    return false;
  }

  Platform& platform_;
  const bool dryRun_;
  Progress& progress_;
  std::size_t& restored_;
  bool failed_ = false;
};

enum class Walked { kNotProven, kRestored, kFailed };

// Undoes `run` of `report` as the replay walks, where the replay proves it
// placing the lines as it lists: a first replay proves it, a second puts
// back each file placed once its line is printed. Nothing is kept for each
// line, and a run whose undo was stopped midway (its first or last renames
// put back, any of them) is finished the same way. kNotProven: nothing was
// renamed; kFailed: the undo stopped, having said why.
Walked UndoAsWalked(Platform& platform, const std::string& root, const ReadReport& report,
                    const ReportRun& run, ReportWindow& window, Progress& progress,
                    RestoreAsPrinted& restore) {
  const PlaceholderCheck isPlaceholder = [](const std::string& path, std::string_view name,
                                            std::string_view beside) {
    return RemovePlaceholder(path, name, beside, false).ok();
  };
  // Where the proof placed lines, for the replay that puts them back.
  Placements placements;
  // Why the last replay stopped, where it says.
  std::string problem;
  const auto replay = [&](PlacedFiles* placed) {
    ReplayPlatform replayed(platform, report.text, run.begin, run.end, &window, isPlaceholder,
                            placed, placements);
    ReplayReport words(replayed, progress);
    const TreeWalked walked = WalkWholeTree(replayed, root, words, kNoPrefetch);
    if (!walked.outputLost) words.Summary(walked.result, walked.done, walked.skipped);
    problem = replayed.problem();
    return !replayed.differs() && !replayed.pastEnd() && replayed.placedAll() &&
           replayed.matched() == run.end - run.begin;
  };
  const bool proven = replay(nullptr);
  window.LetGoAll();
  if (!proven) return Walked::kNotProven;
  placements.proven = true;
  const bool done = replay(&restore);
  window.LetGoAll();
  if (done) return Walked::kRestored;
  if (!restore.failed()) {
    progress.Clear();
    WriteToStandardError(
        "unclash-undo: the undo stopped: " +
        (problem.empty() ? std::string("the tree changed while it was put back") : problem) +
        "; run it again once the tree and the report hold still\n");
  }
  return Walked::kFailed;
}

// What a dry run says of the `older` runs of the report it does not show.
std::string OlderRunsNotShown(std::size_t older) {
  return "unclash-undo: the report holds " + std::to_string(older) +
         " older run(s) besides; the dry run shows the newest, whose undo the older ones' "
         "proof needs\n";
}

int Refuse(std::size_t line, const std::string& problem, std::size_t restored) {
  std::string text = "unclash-undo: ";
  if (line > 0) text += "line " + std::to_string(line) + " of the report: ";
  text += problem + "\n";
  text += restored == 0 ? "Nothing was renamed.\n"
                        : "Nothing more was renamed: the newer runs of the report were put back.\n";
  WriteToStandardError(text);
  return kExitFailed;
}

}  // namespace

int UndoReport(const std::string& root, std::string text, bool dryRun, Platform& platform,
               bool unreported, ReportFile* file) {
  // Read without the events of its lines: a run is undone without them
  // where it can be, and they are read where it cannot.
  ReadReport report = ReadRunReport(std::move(text), false);
  // A long report is held a piece at a time while the walks go, where its
  // file gives its bytes again as they are read: all of it where it was
  // not printed so (its text turned back into the program's bytes).
  ReportWindow window(report.text, report.asPrinted ? file : nullptr);
  // Where every listing waits (a far-away mount), the tree is read once,
  // many listings at a time, and planned and replayed from memory; the
  // renames back go to the system.
  ListingCache kept(platform, root, kListingsKept);
  const bool listingsWait = ListingsWait(platform, root, kListingWaits);
  if (listingsWait) ReadTree(kept, root);
  Platform& reading = listingsWait ? static_cast<Platform&>(kept) : platform;
  Proven proven;
  TakeProgramBytes(root, reading, kept, unreported, report, proven);
  if (!report.problem.empty()) return Refuse(report.problemLine, report.problem, 0);
  // A file the run renamed ahead of a failure and could not rename back
  // stands beside what the run's walk did: once it stands as it did before
  // (put back by hand), the report is undone as any run's.
  for (const RenameBackFailed& back : report.renamesBackFailed) {
    std::unique_ptr<Directory> directory;
    if (platform.OpenDirectory(back.directory, directory).ok() &&
        directory->LookUp(back.newName) != EntryLookup::kAbsent) {
      return Refuse(back.line,
                    "the run could not rename " + ChildPath(back.directory, back.newName) +
                        " back to " + back.oldName + "; rename it back by hand first",
                    0);
    }
  }
  if (report.runs.empty()) {
    return Refuse(0,
                  report.text.empty() ? "the report is empty: give the file unclash's output "
                                        "was saved to, as it was saved"
                                      : "the report holds no line of a run of unclash",
                  0);
  }
  Progress progress(StandardErrorIsTerminal());
  std::size_t restored = 0;
  const auto summary = [&](bool succeeded) {
    progress.Clear();
    const std::string count = std::to_string(restored);
    const char* const dry = dryRun ? "Dry run: " : "";
    if (succeeded) return Say(platform, "\n\n%s(Restored %s.)\n\n", dry, count.c_str());
    return Say(platform, "\n\n%s***Failed*** (Restored %s.)\n\n", dry, count.c_str());
  };
  window.LetGoAll();
  // The newest run first: each is undone on the tree it left. Before
  // anything is renamed, the newest runs may be found undone already (by
  // an undo before): the newest run proven on the tree is where the undo
  // begins.
  for (std::size_t k = report.runs.size(); k-- > 0;) {
    UndoPlan plan;
    Beyond beyond;
    NoFit refusal;
    NoFit newest;
    std::size_t newestRun = k;
    std::string placeholder;
    // The newest run may be proven already, as the report's bytes were
    // chosen.
    const bool provenAlready = std::exchange(proven.done, false);
    // A complete run, proven and put back as the replay walks: where
    // listings are quick, first; where they wait, once planning proves
    // nothing (an undo stopped midway where they were quick put back the
    // first renames, which a plan cannot tell).
    const auto walk = [&] {
      RestoreAsPrinted restore(platform, dryRun, progress, restored);
      return UndoAsWalked(platform, root, report, report.runs[k], window, progress, restore);
    };
    // The report held whole for a plan, and its events read: false where
    // it could not be, or its file now gives other runs than were read at
    // first (the events are read from the bytes read again).
    const auto holdAll = [&] {
      std::vector<std::tuple<std::size_t, std::size_t, bool>> runs;
      for (const ReportRun& each : report.runs)
        runs.emplace_back(each.begin, each.end, each.summary);
      if (window.HoldAll()) {
        ReadEvents(report);
        bool same = report.problem.empty() && report.runs.size() == runs.size();
        for (std::size_t r = 0; same && r < runs.size(); ++r) {
          const ReportRun& each = report.runs[r];
          same = runs[r] == std::make_tuple(each.begin, each.end, each.summary);
        }
        if (same) return true;
      }
      progress.Clear();
      WriteToStandardError(
          "unclash-undo: the report could not be read again: it changed while the undo read "
          "it\n");
      return false;
    };
    Walked walked = Walked::kNotProven;
    if (provenAlready) {
      plan = std::move(proven.plan);
      beyond = std::move(proven.beyond);
      placeholder = std::move(proven.placeholder);
    }
    // From the newest run on, the first proven.
    while (!provenAlready) {
      const bool complete = report.runs[k].summary;
      if (complete && !listingsWait) {
        walked = walk();
        if (walked != Walked::kNotProven) break;
      }
      if (!holdAll()) {
        summary(false);
        return kExitFailed;
      }
      if (PlanAndProve(reading, kept, root, report, report.runs[k], unreported, progress, plan,
                       beyond, placeholder, refusal)) {
        break;
      }
      if (complete && listingsWait) {
        walked = walk();
        if (walked != Walked::kNotProven) break;
      }
      if (k == newestRun) newest = refusal;
      if (k == 0 || restored > 0) {
        progress.Clear();
        if (report.runs.size() > 1) {
          newest.problem += " (in run " + std::to_string(newestRun + 1) + " of the " +
                            std::to_string(report.runs.size()) + " the report holds)";
        }
        return Refuse(newest.line, newest.problem, restored);
      }
      --k;
      beyond = Beyond();
      placeholder.clear();
    }
    if (walked == Walked::kFailed) {
      summary(false);
      return kExitFailed;
    }
    // Once this run is put back, whether the older ones go on: planned on
    // the tree as it now stands. A dry run stops: they are proven on the
    // tree the newer ones leave, which it does not make.
    const auto olderRunsGoOn = [&] {
      if (k == 0) return true;
      if (!dryRun) {
        kept.Forget();
        if (listingsWait) ReadTree(kept, root);
        return true;
      }
      progress.Clear();
      WriteToStandardError(OlderRunsNotShown(k));
      return false;
    };
    if (walked == Walked::kRestored) {
      if (!olderRunsGoOn()) break;
      continue;
    }
    if (!placeholder.empty()) {
      // Left by an undo killed as it gave this name back.
      const UndoStep& last = plan.steps.back();
      const std::string lastPath = plan.path(last.directory);
      const std::string path = ChildPath(lastPath, placeholder);
      const Status removed =
          dryRun ? Status() : RemovePlaceholder(lastPath, placeholder, plan.newName(last), true);
      if (!removed.ok()) {
        progress.Clear();
        SayPlaceholderKept(platform, path, removed);
        summary(false);
        return kExitFailed;
      }
      if (!SayPlaceholderRemoved(platform, path, dryRun)) {
        return kExitFailed;
      }
    }
    // What a killed run made after its report stopped first of all.
    HeldWay way;
    Directory* directory = nullptr;
    // The plan's directory `directory` is, or none: a rename made after the
    // report stopped has its directory opened for it alone.
    std::uint32_t held = PlannedDirectory::kNone;
    // Puts back `newName` in the directory `id` at `path` (the plan's
    // directory `planned`, or none) as `oldName`: false where the undo
    // ends there.
    const auto restore = [&](std::uint32_t planned, const std::string& path, const DirectoryId& id,
                             std::string_view newName, std::string_view oldName) {
      Status status;
      if (!dryRun) {
        if (held == PlannedDirectory::kNone || held != planned) {
          status = OpenPlanned(platform, root, path, id, way, directory);
          held = planned;
        }
        if (status.ok()) status = directory->Rename(newName, oldName);
      }
      if (TellRestore(platform, progress, dryRun, restored, path, newName, oldName, status)) {
        return true;
      }
      if (!status.ok()) summary(false);
      return false;
    };
    const std::vector<ReplayedRename>& extra = beyond.extra;
    for (std::size_t s = extra.size(); s-- > 0;) {
      const ReplayedRename& rename = extra[s];
      if (!restore(PlannedDirectory::kNone, rename.path, rename.id, rename.newName,
                   rename.oldName) ||
          !Say(platform, "(renamed by the run after its report stopped)\n")) {
        return kExitFailed;
      }
    }
    // The path of the plan's directory `pathOf`, built once for its steps.
    std::string path;
    std::uint32_t pathOf = PlannedDirectory::kNone;
    // A complete run in its own order, as where the replay walks (the same
    // words whichever way it was proven); a run cut short last first.
    const bool inOrder = report.runs[k].summary;
    const std::size_t steps = plan.steps.size();
    for (std::size_t n = 0; n < steps; ++n) {
      const UndoStep& step = plan.steps[inOrder ? n : steps - 1 - n];
      if (pathOf != step.directory) {
        path = plan.path(step.directory);
        pathOf = step.directory;
      }
      if (!restore(step.directory, path, plan.id(step), plan.newName(step), plan.oldName(step))) {
        return kExitFailed;
      }
    }
    if (!beyond.ahead.empty() || !beyond.ambiguous.empty()) {
      progress.Clear();
      const auto list = [](const std::vector<ReplayedRename>& renames) {
        std::string which;
        for (const ReplayedRename& rename : renames) {
          which +=
              "  " + ChildPath(rename.path, rename.newName) + " (from " + rename.oldName + ")\n";
        }
        return which;
      };
      std::string text;
      if (!beyond.ahead.empty()) {
        text +=
            "unclash-undo: the run was killed after its report stopped, while renaming ahead of "
            "it; these files stand as the run was renaming them next, and were left as they "
            "are: a file that had such a name before the run looks the same:\n" +
            list(beyond.ahead) +
            "Where no file of the tree had such a name before the run, run the undo again with "
            "--unreported to put them back too.\n";
      }
      if (!beyond.ambiguous.empty()) {
        text +=
            "unclash-undo: the run was killed after its report stopped, while making renames "
            "beyond it; the report cannot tell whether the run renamed these files or they had "
            "these names before it:\n" +
            list(beyond.ambiguous) + "Rename back by hand those the run renamed.\n";
      }
      WriteToStandardError(text);
      summary(false);
      return kExitFailed;
    }
    if (!olderRunsGoOn()) break;
  }
  return summary(true) ? kExitSuccess : kExitFailed;
}

std::string UndoHelp() {
  return "Usage: unclash-undo [--dry-run] [--unreported] [--] DIRECTORY [REPORT]\n"
         "Put back every rename that 'unclash DIRECTORY' reported in REPORT (or on\n"
         "standard input), exactly as the report was printed.\n"
         "\n"
         "Give DIRECTORY as it was given to unclash. Nothing is renamed until the\n"
         "undo is proven: the run, replayed in memory on the tree as the undo would\n"
         "give it back, must print exactly the report's lines. Then each file is\n"
         "renamed back (in the run's order; a report cut short, last rename first),\n"
         "never replacing anything, with a line \"Restored PATH to OLD\" each. A\n"
         "report that holds several runs (appended with >>) is undone newest run\n"
         "first. A report cut short by a killed run is undone with the rename the\n"
         "run was making; renames it made further ahead of its report (on a slow\n"
         "mount) are named, and put back with --unreported.\n"
         "\n"
         "      --dry-run     prove the undo, say \"Would restore PATH to OLD\" for each\n"
         "                    rename, and rename nothing\n"
         "      --unreported  also put back the renames a killed run made ahead of its\n"
         "                    report, where no file had such a name before the run\n"
         "      --help        show this help and exit\n"
         "      --version     show the version and exit\n"
         "\n"
         "Exit status: 0 when every rename was put back (or would be), 1 when the\n"
         "report does not fit the tree, a rename failed, or files a killed run may\n"
         "have renamed were named and left, 2 for a command line that is not as\n"
         "above.\n";
}

int UndoFromCommandLine(const std::vector<std::string>& arguments, Platform& platform) try {
  const CommandLine line = ReadCommandLine(arguments, {"--dry-run", "--unreported"}, 1, 2);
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
  const std::string trap = QuotationMarkTrap(line.operands[0]);
  if (!trap.empty()) {
    WriteToStandardError("unclash-undo: no folder is named " + line.operands[0] + ": " + trap +
                         "\nNothing was renamed.\n");
    return kExitFailed;
  }
  const std::string reportPath = line.operands.size() > 1 ? line.operands[1] : std::string();
  if (reportPath.empty() && StandardInputIsTerminal()) {
    WriteToStandardError(
        "unclash-undo: no report: give the file the run's output was saved to, as in\n"
        "  unclash-undo DIRECTORY REPORT\n"
        "or send it on standard input (unclash-undo DIRECTORY < REPORT)\n");
    return kExitUsage;
  }
  std::string text;
  std::unique_ptr<ReportFile> file;
  const Status read =
      reportPath.empty() ? ReadWholeFile(reportPath, text) : ReadReportFile(reportPath, text, file);
  if (!read.ok()) {
    WriteToStandardError("unclash-undo: cannot read " +
                         (reportPath.empty() ? std::string("standard input") : reportPath) + ": " +
                         WhyItFailed(read) + "\n");
    return kExitFailed;
  }
  return UndoReport(line.operands[0], std::move(text), line.flags.count("--dry-run") != 0, platform,
                    line.flags.count("--unreported") != 0, file.get());
} catch (const std::bad_alloc&) {
  WriteToStandardError("unclash-undo: out of memory; nothing more was renamed\n");
  return kExitFailed;
}

}  // namespace unclash
