// What it takes to put a run back: each rename of its report given the
// directory it was made in, found by walking the tree as it stands now in
// the walk's own order.
//
// Why that order finds each rename's directory: directories are never
// renamed, so the walk meets the same directories in the same order after
// the run, and the report's lines come in that order. A "Renamed OLD to NEW"
// line was printed while its directory D was walked, and NEW was claimed
// then, so no file met before it in the walk holds NEW, unless it was never
// claimed. The files never claimed are the ones left after a failed rename
// in their directory, which the failure line names: from that line on,
// nothing more is renamed there. So, walking as the run did (files, then
// subdirectories; a directory the run could not list is not entered and
// fails; a directory met again is passed over; a failure stops the siblings
// above it), a line belongs to the directory being walked while that
// directory holds a file named NEW and its failure line has not come, and
// otherwise to a later directory. This holds for complete, failed and
// killed runs alike, as long as the tree has not changed since.
#ifndef UNCLASH_RENAMER_UNDO_PLAN_H_
#define UNCLASH_RENAMER_UNDO_PLAN_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace unclash {

// One line of a run's report that matters to an undo. Its names are views
// of the report's text, which outlives it.
struct ReportEvent {
  // kRenameBackFailed: a rename made ahead of a failure that could not be
  // taken back; the file stands as `newName` in `directory`, and stood as
  // `oldName`. Not part of the run's walk: PlanUndo() is never given one.
  enum Kind { kRenamed, kRenameFailed, kListingFailed, kRenameBackFailed };
  Kind kind = kRenamed;
  std::size_t line = 0;        // where it starts in the report, from 1
  std::string_view directory;  // kRenameFailed, kListingFailed, kRenameBackFailed: as printed
  std::string_view oldName;    // kRenamed, kRenameFailed, kRenameBackFailed
  std::string_view newName;    // kRenamed, kRenameBackFailed
};

// A directory renames are put back in, kept once for all of them.
struct PlannedDirectory {
  std::string path;  // as the walk names it
  DirectoryId id;
};

// The names from `root` down to the directory at `path`, which the walk
// named from `root`, one name after another.
std::vector<std::string> WayDown(const std::string& root, const std::string& path);

// One rename to put back: `newName` in `directory` becomes `oldName` again.
// The names are those of the event the step is made from, which outlives
// it.
struct UndoStep {
  std::size_t line = 0;
  const PlannedDirectory* directory = nullptr;  // held by the plan
  std::string_view newName;
  std::string_view oldName;
};

struct UndoPlan {
  std::vector<UndoStep> steps;  // in the run's order; undone in reverse
  // The directories of the steps; they stay where they are as the plan
  // grows or is moved.
  std::deque<PlannedDirectory> directories;
  // Where the plan does not fit the tree: "" when it all does.
  std::string problem;
  std::size_t problemLine = 0;
  // The first event the walk found no place for, or npos.
  std::size_t unplaced = static_cast<std::size_t>(-1);
  // The step whose old name is taken (the steps are then kept), or npos.
  std::size_t taken = static_cast<std::size_t>(-1);
};

// Walks the tree `root` (spelled as it was given to the run) by the run's
// own walk, renaming nothing and failing where the report says the run
// failed, gives each rename of `events` its directory, and checks the whole
// plan: every new name is a file where the run made it, and every old name
// is free there once the renames after it are undone. Where a killed undo
// left a placeholder at the old name of the last rename, which it was
// putting back, `placeholder` is that name, counted as free.
// Only the first `count` events are planned.
UndoPlan PlanUndo(Platform& platform, const std::string& root,
                  const std::vector<ReportEvent>& events, std::size_t count,
                  std::string_view placeholder = {});

// Where an undo stopped midway (it undoes the last first) left the last
// renames of `events` undone already, or all of them: `from` is then where
// they begin. Then the tree is as a run stopped before them left it, and a
// run now would make exactly those renames again, first (then, where the
// run was killed, those it would have made next): the same names are
// claimed before each, and the same names are pending beside it. The
// preview's walk tells, touching nothing; the replay proves it.
bool UndoneAlready(const std::string& root, const std::vector<ReportEvent>& events,
                   Platform& platform, std::size_t& from);

// The directories on the way down to the one opened last, held for the
// next: the renames put back one after another are in directories next to
// each other.
struct HeldWay {
  std::vector<std::unique_ptr<Directory>> directories;  // the root, then one a name
  std::vector<std::string> names;
  std::unique_ptr<Directory> deeper;  // below the deepest held
};

// Opens the directory of `step` from `root` by its way down, from where
// `held` already is, and checks it is the one planned; `opened` is then
// held in `held`.
Status OpenPlanned(Platform& platform, const std::string& root, const UndoStep& step, HeldWay& held,
                   Directory*& opened);

}  // namespace unclash

#endif  // UNCLASH_RENAMER_UNDO_PLAN_H_
