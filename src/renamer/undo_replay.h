// The proof an undo gives before it renames: the run, replayed by the walk
// itself on the tree as the undo would give it back, prints exactly the
// report's lines. The replay sees the tree through ReplayPlatform, which
// shows each file the plan puts back under its old name, renames nothing
// (a rename is made in memory, as the walk asks for it), fails a listing
// or a rename exactly where the report says the run's failed, and compares
// every line the walk prints with the report, stopping the walk at the
// first byte that differs or where the report stops.
//
// It is given the renames to put back either as a plan, or as the report's
// lines to place as it lists: a directory's files that stand under the new
// name of one of the next lines (as many lines as the directory has files,
// up to the first whose file stands there under neither name: the
// directory's lines come first) are shown under its old name. A run
// leaves new names unique in the tree (but where a rename failed, which
// ends the lines placed), so such a line is the directory's, and a line
// already put back (its file standing under its old name again) is left
// unplaced: the walk renames that file as the run did. Each line placed
// must then be printed in its directory, as the report has it, before the
// next directory is listed.
#ifndef UNCLASH_RENAMER_UNDO_REPLAY_H_
#define UNCLASH_RENAMER_UNDO_REPLAY_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "renamer/growing_array.h"
#include "renamer/report_window.h"
#include "renamer/undo_plan.h"

namespace unclash {

// One rename the replay made that the report does not show: one the run
// was making when the report stopped.
struct ReplayedRename {
  DirectoryId id;
  std::string path;  // of the directory, as the walk names it
  std::string oldName;
  std::string newName;
};

// What an undo does with each file the replay placed, once the replay has
// printed the line of its rename, as the report has it, in the directory
// the file was placed in.
class PlacedFiles {
 public:
  virtual ~PlacedFiles() = default;
  // The file `newName` of `directory` (at `path`) is to get `oldName` back;
  // where `placeholder`, an empty placeholder a killed undo left stands at
  // `oldName`. False stops the replay.
  virtual bool Reproduced(Directory& directory, const std::string& path, std::string_view newName,
                          std::string_view oldName, bool placeholder) = 0;
};

// Where a replay placed lines, to be placed the same by a replay that puts
// back what it proved: a directory that held no file of the run's renames
// when the proof listed it may hold one under a new name of the run by
// then. For each directory lines were placed in, in walk order, a digest
// of its place in the walk and of the lines placed: 8 bytes a directory
// with renames, nothing for each line.
struct Placements {
  GrowingArray<std::uint64_t> directories;
  // Whether `directories` is the proof's, to be placed again.
  bool proven = false;
};

// Whether the file `name` of the directory at `path` is a placeholder that
// an undo killed as it gave `name` back to the file `beside` left.
using PlaceholderCheck =
    std::function<bool(const std::string& path, std::string_view name, std::string_view beside)>;

class ReplayPlatform : public Platform {
 public:
  // `expected`: the run's lines as the report holds them. `plan`: its
  // steps are the renames of the report in order (any after them are put
  // back already, and stand under their old names). `extra`: renames the
  // run made after its report stopped, to be put back too (shown under
  // their old names).
  ReplayPlatform(Platform& native, std::string_view expected, const UndoPlan& plan,
                 const std::vector<ReplayedRename>& extra = {});
  // Places the lines of a run as it lists. `text`: the report; the run's
  // lines are [begin, end) of it, held through `window` where given, as
  // the replay comes to them (and let go of behind it). A placeholder that
  // `isPlaceholder` knows may stand at the old name of one line placed, and
  // is not shown. `placed`, where given, is told of each line placed once
  // it is printed. `placements` gets where lines are placed or, once
  // proven, says where they must be: the replay stops before a directory
  // placed otherwise.
  ReplayPlatform(Platform& native, std::string_view text, std::size_t begin, std::size_t end,
                 ReportWindow* window, PlaceholderCheck isPlaceholder, PlacedFiles* placed,
                 Placements& placements);

  // The entry `name` of the directory `id` is not shown: a placeholder a
  // killed undo left.
  void Hide(const DirectoryId& id, const std::string& name) { hidden_[id].insert(name); }

  Status OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) override;
  // Compares `text` with the report where the replay has come to.
  bool Write(std::string_view text) override;

  // How far the report was matched, in bytes of `expected`.
  std::size_t matched() const { return matched_; }
  // The replay printed something else at matched(): what it printed.
  bool differs() const { return differs_; }
  const std::string& printed() const { return printed_; }
  // The replay went on where the report stops (a run cut short).
  bool pastEnd() const { return pastEnd_; }
  // A rename the replay made that is not the plan's at its place (another
  // directory): its index among the renames, or npos.
  std::size_t misplaced() const { return misplaced_; }
  // The renames the replay made after the report stopped, up to `keepGoing`
  // of them: the walk goes on that far past the report's end to tell which
  // renames the run was making next.
  void KeepGoingPastEnd(std::size_t renames) { keepGoing_ = renames; }
  const std::vector<ReplayedRename>& beyond() const { return beyond_; }
  // Each file of the directory the report stopped in (or the replay
  // differed in) and of those listed after, that may be a rename the run
  // made there after its report stopped: a numbered variant of a name
  // absent beside it. In walk order.
  void CollectCandidates() { collect_ = true; }
  const std::vector<ReplayedRename>& candidates() const { return candidates_; }
  // Placing: whether every line placed was printed in its directory, no
  // old name of a line placed is taken and the report could be held;
  // `problem()` says why not.
  bool placedAll() const { return placed_.empty() && problem_.empty(); }
  const std::string& problem() const { return problem_; }

 private:
  friend class ReplayDirectory;
  // Whether the report goes on with `text` where the replay has come to,
  // or with the start of it where the report stops.
  bool Expects(std::string_view text);
  // Holds `length` bytes of the report from where it is matched.
  bool Held(std::size_t length);
  // Opens `name` in `parent` (the root `path` where `parent` is null).
  Status Open(const std::string& path, Directory* parent, std::string_view name,
              std::unique_ptr<Directory>& opened);

  // Placing: notes the lines just placed in the directory listed
  // `listing`-th, or checks them against the proof's. False where the
  // replay stops.
  bool Placing(std::uint64_t listing);
  // Placing: the report is matched up to matched_ after a line printed,
  // just after a rename where `renamed`; tells of the lines placed that
  // are printed in full. False where the replay stops.
  bool Printed(bool renamed);
  // Stops the replay for `problem`.
  void Stop(std::string problem);

  Platform& native_;
  const std::string_view expected_;
  const UndoPlan* plan_ = nullptr;
  // Placing.
  bool placing_ = false;
  std::size_t begin_ = 0;
  PlaceholderCheck isPlaceholder_;
  PlacedFiles* placedFiles_ = nullptr;
  // A line placed: where it ends in `expected_`, its names, the directory
  // it was placed in.
  struct Placed {
    std::size_t end;
    std::string_view oldName;
    std::string_view newName;
    DirectoryId id;
    bool placeholder;
  };
  // Placed and not yet printed, in the report's order.
  std::deque<Placed> placed_;
  Placements* placements_ = nullptr;
  std::size_t placementsMet_ = 0;  // of proven placements
  std::uint64_t listings_ = 0;     // directories listed
  bool placeholderMet_ = false;
  std::string problem_;
  ReportWindow* window_ = nullptr;
  Directory* lastNative_ = nullptr;  // where the last rename was made
  // For each directory, the files of `extra` shown under another name:
  // new -> old.
  std::map<DirectoryId, std::map<std::string, std::string, std::less<>>> shownAs_;
  // The first step of the plan whose directory the replay has not listed.
  std::size_t cursor_ = 0;
  std::map<DirectoryId, std::set<std::string, std::less<>>> hidden_;
  std::size_t matched_ = 0;
  bool differs_ = false;
  bool pastEnd_ = false;
  bool stop_ = false;
  std::string printed_;
  std::size_t renames_ = 0;
  std::size_t misplaced_ = static_cast<std::size_t>(-1);
  std::size_t keepGoing_ = 0;
  std::vector<ReplayedRename> beyond_;
  bool collect_ = false;
  bool renamePending_ = false;  // a rename made whose line has not come
  ReplayedRename last_;
  // Candidates of the directories listed since the one the last line
  // matched was printed in, that one included; its own begin at
  // `listedFrom_`.
  std::vector<ReplayedRename> listed_;
  std::size_t listedFrom_ = 0;
  std::vector<ReplayedRename> candidates_;
};

}  // namespace unclash

#endif  // UNCLASH_RENAMER_UNDO_REPLAY_H_
