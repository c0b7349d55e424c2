#include "renamer/undo_replay.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "renamer/report_lines.h"

namespace unclash {

namespace {

// The longest line a directory's files are placed by: two of the longest
// names a file system gives, and more.
constexpr std::size_t kLineMost = std::size_t{1} << 16;

// `digest` with `value` mixed in (splitmix64's finaliser).
std::uint64_t Mixed(std::uint64_t digest, std::uint64_t value) {
  std::uint64_t z = digest ^ (value + 0x9e3779b97f4a7c15u + (digest << 6) + (digest >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// The name `variant` is the numbered variant of: "" when it is none.
std::string VariantOf(std::string_view variant) {
  const std::size_t dot = variant.rfind('.');
  const std::size_t end = dot == std::string_view::npos ? variant.size() : dot;
  std::size_t at = end;
  while (at > 0 && ((variant[at - 1] >= '0' && variant[at - 1] <= '9') ||
                    (variant[at - 1] >= 'a' && variant[at - 1] <= 'f'))) {
    --at;
  }
  if (at == end || (variant[at] == '0' && end - at > 1) || at < 2 ||
      variant.substr(at - 2, 2) != "_n") {
    return "";
  }
  std::string old(variant.substr(0, at - 2));
  old.append(variant.substr(end));
  return old;
}

}  // namespace

class ReplayDirectory final : public Directory {
 public:
  ReplayDirectory(ReplayPlatform& replay, std::unique_ptr<Directory> native, std::string path)
      : replay_(replay), native_(std::move(native)), path_(std::move(path)) {}

  Status List(EntrySink& sink) override {
    Status status = Known();
    if (!status.ok()) return status;
    if (replay_.placing_) return Place(sink);
    // Shows each file the undo puts back under its old name.
    class Shown : public EntrySink {
     public:
      using Names = std::vector<std::pair<std::string_view, std::string_view>>;
      Shown(EntrySink& sink, const Names* shown, const std::set<std::string, std::less<>>* hidden,
            std::vector<std::string>* files, std::vector<std::string>* directories)
          : sink_(sink), shown_(shown), hidden_(hidden), files_(files), directories_(directories) {}
      void AddEntry(std::string_view name, bool isDirectory) override {
        if (hidden_ != nullptr && hidden_->count(name) != 0) return;
        if (!isDirectory && shown_ != nullptr) {
          const auto as = std::lower_bound(
              shown_->begin(), shown_->end(), name,
              [](const auto& entry, std::string_view key) { return entry.first < key; });
          if (as != shown_->end() && as->first == name) name = as->second;
        }
        if (files_ != nullptr) {
          try {
            (isDirectory ? directories_ : files_)->emplace_back(name);
          } catch (...) {
          }
        }
        sink_.AddEntry(name, isDirectory);
      }

     private:
      EntrySink& sink_;
      const Names* shown_;
      const std::set<std::string, std::less<>>* hidden_;
      std::vector<std::string>* files_;
      std::vector<std::string>* directories_;
    };
    // The plan's renames of this directory come next in the plan: the
    // replay lists directories in the order the plan placed them in.
    // New name -> old, sorted; where a name is given twice, the first.
    Shown::Names shownHere;
    try {
      const auto found = replay_.shownAs_.find(id_);
      if (found != replay_.shownAs_.end()) {
        for (const auto& [fresh, old] : found->second) shownHere.emplace_back(fresh, old);
      }
      const UndoPlan& plan = *replay_.plan_;
      for (; replay_.cursor_ < plan.steps.size() && plan.id(plan.steps[replay_.cursor_]) == id_;
           ++replay_.cursor_) {
        const UndoStep& step = plan.steps[replay_.cursor_];
        shownHere.emplace_back(plan.newName(step), plan.oldName(step));
      }
      std::stable_sort(shownHere.begin(), shownHere.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      shownHere.erase(std::unique(shownHere.begin(), shownHere.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      shownHere.end());
    } catch (...) {
      return Status::OutOfMemory(path_);
    }
    const auto* shown = shownHere.empty() ? nullptr : &shownHere;
    const auto hiddenHere = replay_.hidden_.find(id_);
    const auto* hidden = hiddenHere == replay_.hidden_.end() ? nullptr : &hiddenHere->second;
    std::vector<std::string> files;
    std::vector<std::string> directories;
    Shown filter(sink, shown, hidden, replay_.collect_ ? &files : nullptr, &directories);
    status = native_->List(filter);
    if (status.ok() && replay_.collect_) Collect(files, directories);
    return status;
  }

  Status Identify(DirectoryId& id) override {
    const Status status = Known();
    id = id_;
    return status;
  }

  Status OpenSubdirectory(std::string_view name, const std::string& path,
                          std::unique_ptr<Directory>& opened) override {
    try {
      return replay_.Open(path, native_.get(), name, opened);
    } catch (...) {
      return Status::OutOfMemory(path);
    }
  }

  Status Rename(std::string_view oldName, std::string_view newName) override {
    try {
      // The failure the report tells, at that very rename.
      if (replay_.Expects(std::string(kFailedStart) + ChildPath(path_, oldName) +
                          std::string(kFailedTo))) {
        return Status::Failed(Operation::kRename, oldName, CodeOf(Refusal::kExists));
      }
      const std::size_t index = replay_.renames_++;
      if (replay_.plan_ != nullptr && index < replay_.plan_->steps.size()) {
        const UndoPlan& plan = *replay_.plan_;
        const UndoStep& step = plan.steps[index];
        // Other names show in the line the replay prints; the same names
        // in another directory do not.
        if (!(plan.id(step) == id_) && plan.oldName(step) == oldName &&
            plan.newName(step) == newName) {
          if (replay_.misplaced_ == static_cast<std::size_t>(-1)) replay_.misplaced_ = index;
          replay_.stop_ = true;
        }
      }
      replay_.last_ = ReplayedRename{id_, path_, std::string(oldName), std::string(newName)};
      replay_.lastNative_ = native_.get();
      replay_.renamePending_ = true;
      return Status();
    } catch (...) {
      return Status::OutOfMemory(oldName);
    }
  }

  EntryLookup LookUp(std::string_view) override { return EntryLookup::kUnknown; }
  Status MayRename(std::string_view) override { return Status(); }

 private:
  // Lists the directory, showing the files of the lines it places under
  // their old names.
  Status Place(EntrySink& sink) {
    // Its subdirectories go straight on; its files wait for the placing.
    class FilesWait : public EntrySink {
     public:
      FilesWait(EntrySink& sink, std::string& names, std::vector<std::size_t>& ends)
          : sink_(sink), names_(names), ends_(ends) {}
      void AddEntry(std::string_view name, bool isDirectory) override {
        if (isDirectory) {
          sink_.AddEntry(name, true);
          return;
        }
        names_.append(name);
        ends_.push_back(names_.size());
      }

     private:
      EntrySink& sink_;
      std::string& names_;
      std::vector<std::size_t>& ends_;
    };
    if (!replay_.placed_.empty()) {
      // A line placed in the directory listed before was not printed there.
      replay_.Stop(
          "the run, replayed on the tree as the undo would give it back, does not make "
          "this rename where the file stands now");
      return Status::Failed(Operation::kListDirectory, path_, 0);
    }
    const std::uint64_t listing = replay_.listings_++;
    try {
      std::string names;
      std::vector<std::size_t> ends;
      FilesWait waiting(sink, names, ends);
      const Status status = native_->List(waiting);
      if (!status.ok()) return status;
      std::vector<std::string_view> files;
      files.reserve(ends.size());
      for (std::size_t k = 0, start = 0; k < ends.size(); start = ends[k++]) {
        files.push_back(std::string_view(names).substr(start, ends[k] - start));
      }
      // A file can stand under a new name only where its name holds "_n".
      std::vector<std::string_view> variants;
      for (const std::string_view name : files) {
        if (name.find("_n") != std::string_view::npos) variants.push_back(name);
      }
      std::sort(variants.begin(), variants.end());
      // Whether a file of the directory has `name`: looked for one by one
      // the first few times (a directory's lines end at the first line
      // past them), in all of them sorted once after.
      std::vector<std::string_view> sorted;
      int looks = 0;
      const auto holds = [&](std::string_view name) {
        if (sorted.empty() && ++looks <= 4) {
          return std::find(files.begin(), files.end(), name) != files.end();
        }
        if (sorted.empty()) {
          sorted = files;
          std::sort(sorted.begin(), sorted.end());
        }
        return std::binary_search(sorted.begin(), sorted.end(), name);
      };
      // New name -> old, and the placeholder not shown.
      std::vector<std::pair<std::string_view, std::string_view>> shown;
      std::string_view hidden;
      // The next lines, as many as the directory has files, up to one that
      // is no rename (a failure ends the directory's renames) or none of
      // the directory's.
      const std::string_view expected = replay_.expected_;
      std::size_t at = replay_.matched_;
      for (std::size_t lines = 0; !variants.empty() && lines < files.size() && at < expected.size();
           ++lines) {
        // A line is read within the bytes held for it.
        if (replay_.window_ != nullptr &&
            !replay_.window_->Hold(replay_.begin_ + at, replay_.begin_ + at + kLineMost)) {
          replay_.Stop("the report could not be read again");
          return Status::Failed(Operation::kListDirectory, path_, 0);
        }
        const std::string_view line = expected.substr(at, kLineMost);
        std::string_view oldName;
        std::string_view newName;
        if (line.substr(0, kRenamedStart.size()) != kRenamedStart) break;
        const std::size_t length =
            RenamedLength(line.substr(kRenamedStart.size()), oldName, newName);
        if (length == 0) break;
        at += kRenamedStart.size() + length;
        if (!std::binary_search(variants.begin(), variants.end(), newName)) {
          // The directory's lines come first, each of a file standing under
          // its new name, or under its old one again (put back by an undo
          // stopped midway): a line of neither is past them.
          if (!holds(oldName)) break;
          continue;
        }
        shown.emplace_back(newName, oldName);
        replay_.placed_.push_back(ReplayPlatform::Placed{at, oldName, newName, id_, false});
      }
      if (!shown.empty() && !replay_.Placing(listing)) {
        return Status::Failed(Operation::kListDirectory, path_, 0);
      }
      if (!shown.empty()) {
        // An old name a file of the directory holds already: a placeholder
        // a killed undo left (one in the whole tree), or taken.
        std::vector<std::string_view> olds;
        for (const auto& [newName, oldName] : shown) olds.push_back(oldName);
        std::sort(olds.begin(), olds.end());
        const auto twice = std::adjacent_find(olds.begin(), olds.end());
        if (twice != olds.end()) {
          replay_.Stop("the old name " + std::string(*twice) + " is given twice in " + path_);
          return Status::Failed(Operation::kListDirectory, path_, 0);
        }
        for (const std::string_view name : files) {
          if (!std::binary_search(olds.begin(), olds.end(), name)) continue;
          for (ReplayPlatform::Placed& placed : replay_.placed_) {
            if (placed.oldName != name) continue;
            if (replay_.placeholderMet_ || !replay_.isPlaceholder_ ||
                !replay_.isPlaceholder_(path_, placed.oldName, placed.newName)) {
              replay_.Stop("the old name " + std::string(name) + " is taken in " + path_);
              return Status::Failed(Operation::kListDirectory, path_, 0);
            }
            replay_.placeholderMet_ = true;
            placed.placeholder = true;
            hidden = placed.oldName;
          }
        }
      }
      std::sort(shown.begin(), shown.end());
      for (const std::string_view name : files) {
        if (shown.empty()) {
          sink.AddEntry(name, false);
          continue;
        }
        const auto as = std::lower_bound(
            shown.begin(), shown.end(), name,
            [](const auto& entry, std::string_view key) { return entry.first < key; });
        if (as != shown.end() && as->first == name) {
          sink.AddEntry(as->second, false);
        } else if (hidden.empty() || name != hidden) {
          sink.AddEntry(name, false);
        }
      }
      return Status();
    } catch (...) {
      return Status::OutOfMemory(path_);
    }
  }

  Status Known() {
    if (identified_) return Status();
    const Status status = native_->Identify(id_);
    identified_ = status.ok();
    return status;
  }

  // Notes the files that may be renames the run made after its report
  // stopped.
  void Collect(const std::vector<std::string>& files, const std::vector<std::string>& directories) {
    std::vector<ReplayedRename>& into = replay_.pastEnd_ ? replay_.candidates_ : replay_.listed_;
    if (!replay_.pastEnd_) replay_.listedFrom_ = into.size();
    // A name a subdirectory holds is no free old name either.
    std::set<std::string_view> present(files.begin(), files.end());
    present.insert(directories.begin(), directories.end());
    for (const std::string& name : files) {
      std::string old = VariantOf(name);
      if (old.empty() || present.count(old) != 0) continue;
      into.push_back(ReplayedRename{id_, path_, std::move(old), name});
    }
  }

  ReplayPlatform& replay_;
  std::unique_ptr<Directory> native_;
  std::string path_;
  DirectoryId id_;
  bool identified_ = false;
};

ReplayPlatform::ReplayPlatform(Platform& native, std::string_view expected, const UndoPlan& plan,
                               const std::vector<ReplayedRename>& extra)
    : native_(native), expected_(expected), plan_(&plan) {
  for (const ReplayedRename& rename : extra) shownAs_[rename.id][rename.newName] = rename.oldName;
}

ReplayPlatform::ReplayPlatform(Platform& native, std::string_view text, std::size_t begin,
                               std::size_t end, ReportWindow* window,
                               PlaceholderCheck isPlaceholder, PlacedFiles* placed,
                               Placements& placements)
    : native_(native),
      expected_(text.substr(begin, end - begin)),
      placing_(true),
      begin_(begin),
      isPlaceholder_(std::move(isPlaceholder)),
      placedFiles_(placed),
      placements_(&placements),
      window_(window) {}

bool ReplayPlatform::Held(std::size_t length) {
  if (window_ == nullptr || window_->Hold(begin_ + matched_, begin_ + matched_ + length)) {
    return true;
  }
  Stop("the report could not be read again");
  return false;
}

void ReplayPlatform::Stop(std::string problem) {
  stop_ = true;
  if (problem_.empty()) problem_ = std::move(problem);
}

bool ReplayPlatform::Expects(std::string_view text) {
  if (!Held(text.size())) return false;
  // As far as the report goes, where it stops within `text`.
  const std::string_view rest = expected_.substr(matched_, text.size());
  return !rest.empty() && text.substr(0, rest.size()) == rest;
}

Status ReplayPlatform::Open(const std::string& path, Directory* parent, std::string_view name,
                            std::unique_ptr<Directory>& opened) {
  opened.reset();
  try {
    // The listing the report says failed fails here.
    if (Expects(std::string(kScanningStart) + ListingPattern(path) + "\n")) {
      return Status::Failed(Operation::kOpenDirectory, path, 0);
    }
    std::unique_ptr<Directory> native;
    const Status status = parent == nullptr ? native_.OpenDirectory(path, native)
                                            : parent->OpenSubdirectory(name, path, native);
    if (!status.ok()) return status;
    opened = std::make_unique<ReplayDirectory>(*this, std::move(native), path);
    return Status();
  } catch (...) {
    opened.reset();
    return Status::OutOfMemory(path);
  }
}

Status ReplayPlatform::OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) {
  return Open(path, nullptr, {}, opened);
}

bool ReplayPlatform::Placing(std::uint64_t listing) {
  // The lines as the report gives them now: read again from its file, they
  // may have been written over since the proof read them.
  const std::hash<std::string_view> hash;
  std::uint64_t digest = Mixed(0, listing);
  for (const Placed& placed : placed_) {
    digest = Mixed(digest, placed.end);
    digest = Mixed(digest, hash(placed.oldName));
    digest = Mixed(digest, hash(placed.newName));
  }
  Placements& placements = *placements_;
  if (!placements.proven) {
    if (placements.directories.Append(&digest, 1)) return true;
    Stop("out of memory");
    return false;
  }
  if (placementsMet_ < placements.directories.size() &&
      placements.directories[placementsMet_] == digest) {
    ++placementsMet_;
    return true;
  }
  Stop("the tree changed since the undo was proven: lines are placed otherwise");
  return false;
}

bool ReplayPlatform::Printed(bool renamed) {
  while (!placed_.empty() && placed_.front().end <= matched_) {
    const Placed placed = placed_.front();
    const std::string_view newName = placed.newName;
    const std::string_view oldName = placed.oldName;
    // Printed just after the rename of the file placed, in its directory.
    if (!renamed || !(last_.id == placed.id) || last_.oldName != oldName ||
        last_.newName != newName || lastNative_ == nullptr) {
      Stop(
          "the run, replayed on the tree as the undo would give it back, makes this rename in "
          "another directory than the file stands in");
      return false;
    }
    placed_.pop_front();
    if (placedFiles_ != nullptr &&
        !placedFiles_->Reproduced(*lastNative_, last_.path, newName, oldName, placed.placeholder)) {
      stop_ = true;
      return false;
    }
  }
  return true;
}

bool ReplayPlatform::Write(std::string_view text) {
  const bool renamed = renamePending_;
  renamePending_ = false;
  if (stop_ || differs_) return false;
  if (!pastEnd_) {
    if (!Held(text.size())) return false;
    const std::string_view rest = expected_.substr(matched_);
    const std::size_t same = static_cast<std::size_t>(
        std::mismatch(
            text.begin(),
            text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), rest.size())),
            rest.begin())
            .first -
        text.begin());
    if (same == text.size()) {
      matched_ += same;
      if (!Printed(renamed)) return false;
      if (window_ != nullptr) window_->LetGo(begin_ + matched_);
      // Directories listed before the one this line was printed in are
      // past: the report goes on beyond them.
      if (collect_ && listedFrom_ > 0) {
        listed_.erase(listed_.begin(), listed_.begin() + static_cast<std::ptrdiff_t>(listedFrom_));
        listedFrom_ = 0;
      }
      return true;
    }
    if (same < rest.size()) {
      matched_ += same;
      differs_ = true;
      try {
        printed_.assign(text);
        // A rename the run made and never reported may be why.
        candidates_ = std::move(listed_);
      } catch (...) {
      }
      return false;
    }
    // The report stops within this line, or before it.
    matched_ = expected_.size();
    pastEnd_ = true;
    try {
      candidates_ = std::move(listed_);
    } catch (...) {
    }
  }
  if (renamed) {
    try {
      beyond_.push_back(last_);
    } catch (...) {
      return false;
    }
  }
  return beyond_.size() < keepGoing_;
}

}  // namespace unclash
