// The proof an undo gives before it renames: the run, replayed by the walk
// itself on the tree as the undo would give it back, prints exactly the
// report's lines. The replay sees the tree through ReplayPlatform, which
// shows each file the plan puts back under its old name, renames nothing
// (a rename is made in memory, as the walk asks for it), fails a listing
// or a rename exactly where the report says the run's failed, and compares
// every line the walk prints with the report, stopping the walk at the
// first byte that differs or where the report stops.
#ifndef UNCLASH_RENAMER_UNDO_REPLAY_H_
#define UNCLASH_RENAMER_UNDO_REPLAY_H_

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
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

class ReplayPlatform : public Platform {
 public:
  // `expected`: the run's lines as the report holds them. `plan`: its
  // steps are the renames of the report in order (any after them are put
  // back already, and stand under their old names). `extra`: renames the
  // run made after its report stopped, to be put back too (shown under
  // their old names).
  ReplayPlatform(Platform& native, std::string_view expected, const UndoPlan& plan,
                 const std::vector<ReplayedRename>& extra = {});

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

 private:
  friend class ReplayDirectory;
  // Whether the report goes on with `text` where the replay has come to,
  // or with the start of it where the report stops.
  bool Expects(std::string_view text) const;
  // Opens `name` in `parent` (the root `path` where `parent` is null).
  Status Open(const std::string& path, Directory* parent, std::string_view name,
              std::unique_ptr<Directory>& opened);

  Platform& native_;
  const std::string_view expected_;
  const UndoPlan& plan_;
  const std::vector<UndoStep>& steps_;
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
