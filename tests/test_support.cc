// The parts of the test support that build on every host.
#include "test_support.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "app/console_report.h"
#include "renamer/candidate_name.h"
#include "renamer/directory_walk.h"
#include "renamer/sorted_names.h"
#include "renamer/unique_name.h"

namespace unclash::testing {

// Wraps a Directory so that every listing and rename made through it is recorded on the
// RecordingPlatform, and lets that platform's hooks fail them. Everything else is passed to the
// wrapped directory as it is.
class RecordingDirectory final : public Directory {
 public:
  RecordingDirectory(RecordingPlatform& recording, std::unique_ptr<Directory> base,
                     std::string path)
      : recording_(recording), base_(std::move(base)), path_(std::move(path)) {}

  Status List(EntrySink& sink) override {
    // Listings on the walk's own thread are recorded without a lock. Those from other threads go
    // under the lock into listedAhead, and waiters on listedAheadChanged are woken. A listing is
    // recorded even when the hook then fails it.
    if (std::this_thread::get_id() == recording_.walkThread_) {
      recording_.listed.push_back(path_);
    } else {
      {
        const std::lock_guard<std::mutex> guard(recording_.lock);
        recording_.listedAhead.push_back(path_);
      }
      recording_.listedAheadChanged.notify_all();
    }
    // A false hook fails the listing with EIO, and the wrapped directory is not asked.
    if (recording_.beforeList && !recording_.beforeList(path_)) {
      return Status::Failed(Operation::kListDirectory, path_, EIO);
    }
    return base_->List(sink);
  }
  Status Identify(DirectoryId& id) override { return base_->Identify(id); }
  Status OpenSubdirectory(std::string_view name, const std::string& path,
                          std::unique_ptr<Directory>& opened) override {
    // Subdirectories are wrapped too, so the whole walk below the root is recorded.
    return recording_.Wrap(base_->OpenSubdirectory(name, path, opened), path, opened);
  }
  Status Rename(std::string_view oldName, std::string_view newName) override {
    const std::string from = ChildPath(path_, oldName);
    const std::string to = ChildPath(path_, newName);
    {
      // Renames made ahead of the walk come from other threads.
      const std::lock_guard<std::mutex> guard(recording_.lock);
      // The rename is recorded before the hook runs, so refused renames appear in `renames` as
      // well.
      recording_.renames.emplace_back(from, to);
    }
    if (recording_.beforeRename && !recording_.beforeRename(from, to)) {
      // A refused rename returns EPERM and leaves the wrapped directory untouched.
      return Status::Failed(Operation::kRename, from, EPERM);
    }
    return base_->Rename(oldName, newName);
  }
  EntryLookup LookUp(std::string_view name) override { return base_->LookUp(name); }
  Status MayRename(std::string_view name) override { return base_->MayRename(name); }
  NameLimit LongestName() override { return base_->LongestName(); }

 private:
  RecordingPlatform& recording_;
  std::unique_ptr<Directory> base_;
  const std::string path_;
};

Status RecordingPlatform::Wrap(Status status, const std::string& path,
                               std::unique_ptr<Directory>& opened) {
  // Only on success: the new wrapper takes ownership of the opened directory, and `opened` is
  // replaced by it.
  if (status.ok()) opened = std::make_unique<RecordingDirectory>(*this, std::move(opened), path);
  return status;
}

Status RecordingPlatform::OpenDirectory(const std::string& path,
                                        std::unique_ptr<Directory>& opened) {
  return Wrap(base_.OpenDirectory(path, opened), path, opened);
}

bool RecordingPlatform::Write(std::string_view text) {
  // A false hook drops the text from `output` and reports the write as lost.
  if (beforeWrite && !beforeWrite(text)) return false;
  output.append(text.data(), text.size());
  return true;
}

std::string PlainChoice(const std::string& oldName, const std::set<std::string>& pending,
                        std::set<std::string>& registry) {
  // A simple reference rule: keep the old name if no earlier name registered it, else take the
  // first counter whose candidate is neither still pending nor registered. Whatever is chosen is
  // registered, so later calls see it.
  if (registry.insert(oldName).second) return oldName;
  std::string candidate;
  for (std::uint64_t counter = 0;; ++counter) {
    BuildCandidate(oldName, counter, candidate);
    // For example, with the old name already registered and counter 0's candidate still pending,
    // counter 1's candidate is returned.
    if (pending.count(candidate) == 0 && registry.insert(candidate).second) return candidate;
  }
}

// Drains `names` smallest first and puts each name through both PlainChoice and ChooseUniqueName.
// Each name is removed from both pending sets before either choice, so it does not block itself.
// The first disagreement is returned as a message, and "" means the two agree on every name. Both
// registries carry over, so calls can be chained.
std::string SettleBothWays(const std::set<std::string>& names, NameRegistry& registry,
                           std::set<std::string>& plainRegistry) {
  SortedNames pending;
  for (const auto& name : names) pending.Add(name);
  pending.Sort();
  std::set<std::string> plainPending = names;
  std::string finalName;
  while (!pending.Empty()) {
    const std::string oldName(pending.Smallest());
    pending.RemoveSmallest();
    plainPending.erase(oldName);
    const std::string expected = PlainChoice(oldName, plainPending, plainRegistry);
    const bool changed = ChooseUniqueName(oldName, pending, registry, finalName);
    // ChooseUniqueName's result is read as whether the name changed: finalName is used only when
    // it did, and otherwise the old name stands.
    const std::string chosen = changed ? finalName : oldName;
    if (chosen != expected) return oldName + ": chose " + chosen + ", not " + expected;
  }
  return "";
}

std::vector<std::string> NamesWithVariants(const std::vector<std::string>& bases,
                                           const std::vector<std::uint64_t>& counters) {
  std::vector<std::string> names;
  std::string variant;
  for (const auto& base : bases) {
    names.push_back(base);
    for (const std::uint64_t counter : counters) {
      // Each base is followed by its candidates, in the order of `counters`.
      BuildCandidate(base, counter, variant);
      names.push_back(variant);
    }
  }
  return names;
}

SortedNames MakeSortedNames(const std::vector<std::string>& names) {
  SortedNames set;
  for (const auto& name : names) set.Add(name);
  // Sort comes after all the Adds, before the set is read in order.
  set.Sort();
  return set;
}

WalkOutcome WalkTree(Platform& platform, const std::string& root, const PrefetchLimits& prefetch,
                     const RenameAheadLimits& renameAhead) {
  // This prefetcher lasts only for this call. The other overload lets a caller keep one and look
  // at it afterwards.
  ListingPrefetcher listings(platform, prefetch);
  return WalkTree(platform, root, listings, renameAhead);
}

WalkOutcome WalkTree(Platform& platform, const std::string& root, ListingPrefetcher& listings,
                     const RenameAheadLimits& renameAhead) {
  // A new registry per walk, so nothing registered by an earlier walk counts in this one.
  NameRegistry registry;
  ConsoleReport report(platform);
  WalkContext context(listings, report);
  context.renameAhead = renameAhead;
  WalkOutcome outcome;
  outcome.result = ProcessDirectory(root, registry, outcome.skipped, outcome.done, context);
  // Copied only after ProcessDirectory returns, because the context is local to this call.
  outcome.outputLost = context.outputLost;
  return outcome;
}

std::string Summary(const WalkOutcome& run) {
  // For example, a successful run with 1 done and 1 skipped gives "\n\n(Done 1. Skipped 1.)\n\n",
  // the tail of RunTest's expected output.
  return std::string(run.result ? "\n\n(Done " : "\n\n***Failed*** (Done ") +
         std::to_string(run.done) + ". Skipped " + std::to_string(run.skipped) + ".)\n\n";
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a `to` containing `from` is not replaced again:
  // replacing "a" with "ab" in "aa" gives "abab".
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes unchanged. A file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // An existing file is truncated. Failure to create one throws.
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error("create " + path);
  out << content;
}

}  // namespace unclash::testing
