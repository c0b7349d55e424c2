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
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "renamer/report_lines.h"

namespace unclash {

// Where the byte at `offset` of `text` stands: its line, from 1.
std::size_t LineAt(std::string_view text, std::size_t offset);

// One line of a run's report that matters to an undo: where its names
// stand in the report's text (which is under 4 GiB), in 8 bytes. A report
// of a million renames holds a million of them.
struct ReportEvent {
  enum Kind : std::uint8_t { kRenamed, kRenameFailed, kListingFailed };
  // The longest name or path an event holds.
  static constexpr std::size_t kLongest = (std::size_t{1} << 25) - 1;

  // Where its first name starts: kRenamed, the old name; kRenameFailed,
  // the old path (the directory, a separator and the old name);
  // kListingFailed, the directory, as printed.
  std::uint32_t at = 0;
  std::uint32_t kind : 2;
  // kRenamed: how much longer the new name is than the old (its "_n" and
  // counter), the new name standing after the old and " to ".
  std::uint32_t longer : 5;
  std::uint32_t length : 25;  // of the first name

  ReportEvent() : kind(kRenamed), longer(0), length(0) {}

  // Whether an event of `kind` can hold `first` and `second`, as Of()
  // takes them.
  static bool Fits(Kind kind, std::string_view first, std::string_view second = {});
  // The event of `kind` whose names are `first` and `second`, views of
  // `text`, both within 4 GiB of its start, as the report's lines give
  // them: kRenamed, the old name and the new name after it; kRenameFailed,
  // the directory and the old name after it and a separator; and
  // kListingFailed, the directory. They fit.
  static ReportEvent Of(Kind kind, std::string_view text, std::string_view first,
                        std::string_view second = {});

  std::string_view directory(std::string_view text) const;
  std::string_view oldName(std::string_view text) const;
  std::string_view newName(std::string_view text) const {
    return kind == kRenamed
               ? text.substr(std::size_t{at} + length + kRenamedTo.size(), length + longer)
               : std::string_view();
  }
  // Where the event's line starts in `text`, from 1.
  std::size_t line(std::string_view text) const { return LineAt(text, at); }

 private:
  std::string_view First(std::string_view text) const { return text.substr(at, length); }
};
static_assert(sizeof(ReportEvent) == 8, "an event is 8 bytes");

// A directory of the plan: one renames are put back in, or one on the way
// down to such a directory. Its path is its parent's and its name. Of its
// identity, the volume and the high half of the index, the same for nearly
// every directory of a tree, are kept once in UndoPlan::volumes; its 64-bit
// index, which some file systems make up at random, is its own. 20 bytes:
// a plan of a million directories holds a million of them.
struct PlannedDirectory {
  std::uint32_t volume = 0;  // its place in UndoPlan::volumes
  // Its index, in two halves (kept 4-byte aligned).
  std::uint32_t indexLow = 0;
  std::uint32_t indexHigh = 0;
  std::uint32_t parent = kNone;  // the index of its parent in the plan
  // Where its name starts in UndoPlan::names, where it ends where the next
  // directory's starts; the root's is the whole root as the walk was given
  // it.
  std::uint32_t nameAt = 0;
  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
};

// The names from `root` down to the directory at `path`, which the walk
// named from `root`, one name after another.
std::vector<std::string> WayDown(const std::string& root, const std::string& path);

// One rename to put back: the rename of an event, in a directory of the
// plan, both given by their index.
struct UndoStep {
  std::uint32_t event = 0;
  std::uint32_t directory = 0;
};

struct UndoPlan {
  std::vector<UndoStep> steps;  // in the run's order; undone in reverse
  // The directories of the steps, each after its parent.
  std::deque<PlannedDirectory> directories;
  std::string names;  // of the directories, one after another
  // The volumes and high halves of the directories' identities, each once
  // (with an index of 0).
  std::vector<DirectoryId> volumes;
  // The report's text and the run's events the steps are of, which
  // outlive the plan.
  std::string_view text;
  const std::vector<ReportEvent>* events = nullptr;
  // Where the plan does not fit the tree: "" when it all does.
  std::string problem;
  std::size_t problemLine = 0;
  // The first event the walk found no place for, or npos.
  std::size_t unplaced = static_cast<std::size_t>(-1);
  // The step whose old name is taken (the steps are then kept), or npos.
  std::size_t taken = static_cast<std::size_t>(-1);

  // What step `step` puts back: its file stands as newName() and gets
  // oldName() back.
  std::string_view newName(const UndoStep& step) const {
    return (*events)[step.event].newName(text);
  }
  std::string_view oldName(const UndoStep& step) const {
    return (*events)[step.event].oldName(text);
  }
  std::size_t line(const UndoStep& step) const { return (*events)[step.event].line(text); }
  DirectoryId id(const UndoStep& step) const {
    const PlannedDirectory& directory = directories[step.directory];
    DirectoryId id = volumes[directory.volume];
    id.index = std::uint64_t{directory.indexHigh} << 32 | directory.indexLow;
    return id;
  }
  // The name of the directory `directory`.
  std::string_view name(std::uint32_t directory) const {
    const std::size_t end =
        directory + 1 < directories.size() ? directories[directory + 1].nameAt : names.size();
    const std::size_t at = directories[directory].nameAt;
    return std::string_view(names).substr(at, end - at);
  }
  // The path of the directory `directory`, as the walk names it.
  std::string path(std::uint32_t directory) const;
};

// Walks the tree `root` (spelled as it was given to the run) by the run's
// own walk, renaming nothing and failing where the report says the run
// failed, gives each rename of `events` (of the report's `text`) its
// directory, and checks the whole plan: every new name is a file where the
// run made it, and every old name is free there once the renames after it
// are undone. Where a killed undo left a placeholder at the old name of the
// last rename, which it was putting back, `placeholder` is that name,
// counted as free.
// Only the first `count` events are planned.
UndoPlan PlanUndo(Platform& platform, const std::string& root, std::string_view text,
                  const std::vector<ReportEvent>& events, std::size_t count,
                  std::string_view placeholder = {});

// Where an undo stopped midway (it undoes the last first) left the last
// renames of `events` undone already, or all of them: `from` is then where
// they begin. Then the tree is as a run stopped before them left it, and a
// run now would make exactly those renames again, first (then, where the
// run was killed, those it would have made next): the same names are
// claimed before each, and the same names are pending beside it. The
// preview's walk tells, touching nothing; the replay proves it.
bool UndoneAlready(const std::string& root, std::string_view text,
                   const std::vector<ReportEvent>& events, Platform& platform, std::size_t& from);

// The directories on the way down to the one opened last, held for the
// next: the renames put back one after another are in directories next to
// each other.
struct HeldWay {
  std::vector<std::unique_ptr<Directory>> directories;  // the root, then one a name
  std::vector<std::string> names;
  std::unique_ptr<Directory> deeper;  // below the deepest held
};

// Opens the directory at `path` (named from `root` as the walk names it)
// by its way down, from where `held` already is, and checks it is `id`,
// the one planned; `opened` is then held in `held`.
Status OpenPlanned(Platform& platform, const std::string& root, const std::string& path,
                   const DirectoryId& id, HeldWay& held, Directory*& opened);

}  // namespace unclash

#endif  // UNCLASH_RENAMER_UNDO_PLAN_H_
