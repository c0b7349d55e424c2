/*
 * An in-memory platform for tests: `directories` maps each directory's key to its entries, and
 * `Open` hands out `FakeDirectory` handles that refer back to the tree by key and keep the path
 * they were reached by for messages. Each handle call takes `lock`, is logged through `Fails`, and
 * fails when that says so. A link is a directory entry whose content is another key, so opening it
 * opens that directory under the path the walk took. `open` and `mostOpen` count the live handles.
 */
#include "fake_file_system.h"

#include <algorithm>
#include <utility>

namespace unclash::testing {

// A directory of the tree, addressed by its path in `directories`.
class FakeDirectory final : public Directory {
 public:
  FakeDirectory(FakeFileSystem& tree, std::string key, std::string path)
      : tree_(tree), key_(std::move(key)), path_(std::move(path)) {}
  // Pairs with the increment in `Open`, so `open` counts only live handles.
  ~FakeDirectory() override {
    const std::lock_guard<std::mutex> guard(tree_.lock);
    --tree_.open;
  }
  FakeDirectory(const FakeDirectory&) = delete;
  FakeDirectory& operator=(const FakeDirectory&) = delete;

  Status List(EntrySink& sink) override {
    // The hook runs before the lock is taken, so a slow listing does not hold up other threads.
    if (tree_.beforeList) tree_.beforeList();
    const std::lock_guard<std::mutex> guard(tree_.lock);
    // `Fails` runs before the lookup so that the call is logged even when the directory is gone.
    const bool fails = tree_.Fails("list", path_) || tree_.failListing.count(key_) != 0;
    const auto found = tree_.directories.find(key_);
    if (found == tree_.directories.end()) {
      return Status::Failed(Operation::kListDirectory, path_, FakeFileSystem::kFailureCode);
    }
    std::size_t count = 2 + found->second.size();
    // The count includes "." and "..": with three entries, count is 5 and a failing listing gives
    // only 2, which are "." and "..", before it fails.
    std::size_t given = fails ? count / 2 : count;
    const auto give = [&](const std::string& name, bool isDirectory) {
      if (given == 0) return;
      --given;
      sink.AddEntry(name, isDirectory);
    };
    give(".", true);
    give("..", true);
    // Backwards, so that nothing depends on the listing coming sorted.
    for (auto entry = found->second.rbegin(); entry != found->second.rend(); ++entry) {
      give(entry->first, entry->second.isDirectory);
    }
    if (fails)
      return Status::Failed(Operation::kListDirectory, path_, FakeFileSystem::kFailureCode);
    return Status();
  }

  Status Identify(DirectoryId& id) override {
    const std::lock_guard<std::mutex> guard(tree_.lock);
    const auto found = tree_.directories.find(key_);
    if (tree_.Fails("identify", path_) || found == tree_.directories.end()) {
      return Status::Failed(Operation::kIdentifyDirectory, path_, FakeFileSystem::kFailureCode);
    }
    id.volume = 1;
    // Indexes that differ above their low 32 bits too, as on file systems
    // with 64-bit ones.
    const auto place = static_cast<std::uint64_t>(std::distance(tree_.directories.begin(), found));
    // Example: the third key in map order has place 2 and index 0x200000002. A link resolves to
    // its target's key, so both get the same id.
    id.index = place << 32 | place;
    return Status();
  }

  Status OpenSubdirectory(std::string_view name, const std::string& path,
                          std::unique_ptr<Directory>& opened) override {
    // Stays empty when the name is absent or is a file. The lock is released before `Open`, which
    // takes the same non-recursive mutex itself.
    std::string target;
    {
      const std::lock_guard<std::mutex> guard(tree_.lock);
      const auto found = tree_.directories.find(key_);
      if (found != tree_.directories.end()) {
        const auto entry = found->second.find(std::string(name));
        if (entry != found->second.end() && entry->second.isDirectory) {
          target = entry->second.content;
        }
      }
    }
    return tree_.Open(target, path, opened);
  }

  Status Rename(std::string_view oldName, std::string_view newName) override {
    if (tree_.beforeRename) {
      tree_.beforeRename("rename " + ChildPath(path_, oldName) + " " + std::string(newName));
    }
    const std::lock_guard<std::mutex> guard(tree_.lock);
    const Status failed =
        Status::Failed(Operation::kRename, ChildPath(path_, oldName), FakeFileSystem::kFailureCode);
    // Because of short-circuiting, `renameCalls` counts only calls that `Fails` let through: with
    // `renamesBeforeFailure` 2, the first two such renames go ahead and every later one fails.
    if (tree_.Fails("rename", ChildPath(path_, oldName), newName) ||
        tree_.renameCalls++ >= tree_.renamesBeforeFailure) {
      return failed;
    }
    const auto found = tree_.directories.find(key_);
    if (found == tree_.directories.end()) return failed;
    auto& entries = found->second;
    const auto old = entries.find(std::string(oldName));
    // Only files are renamed, and a rename onto an existing name fails instead of replacing it.
    if (old == entries.end() || old->second.isDirectory) return failed;
    if (entries.count(std::string(newName)) != 0) return failed;
    // The entry is copied out because `erase` destroys the one `old` points at.
    FakeFileSystem::Entry moved = old->second;
    entries.erase(old);
    entries.emplace(std::string(newName), moved);
    return Status();
  }

  EntryLookup LookUp(std::string_view name) override {
    const std::lock_guard<std::mutex> guard(tree_.lock);
    // The result is ignored: lookups are logged but never failed.
    tree_.Fails("lookup", ChildPath(path_, name));
    const auto found = tree_.directories.find(key_);
    if (found == tree_.directories.end()) return EntryLookup::kUnknown;
    return found->second.count(std::string(name)) != 0 ? EntryLookup::kPresent
                                                       : EntryLookup::kAbsent;
  }

  Status MayRename(std::string_view name) override {
    const std::lock_guard<std::mutex> guard(tree_.lock);
    // Refuses only when this directory's key has left the tree.
    if (tree_.directories.count(key_) != 0) return Status();
    return Status::Failed(Operation::kRename, ChildPath(path_, name),
                          CodeOf(Refusal::kAccessDenied))
        .WithReason("this user may not rename entries in this directory");
  }

 private:
  FakeFileSystem& tree_;
  const std::string key_;
  const std::string path_;
};

// `calls`, the counters and the mutex are not copied (a mutex cannot be). `owner_` becomes the
// copying thread.
FakeFileSystem::FakeFileSystem(const FakeFileSystem& other)
    : Platform(),
      directories(other.directories),
      output(other.output),
      failCall(other.failCall),
      fails(other.fails),
      logCalls(other.logCalls),
      beforeWrite(other.beforeWrite),
      beforeRename(other.beforeRename),
      beforeList(other.beforeList),
      failListing(other.failListing),
      renamesBeforeFailure(other.renamesBeforeFailure),
      writesBeforeFailure(other.writesBeforeFailure) {}

// `operator[]` creates an empty directory, and leaves an existing one untouched.
void FakeFileSystem::AddRoot(const std::string& path) { directories[path]; }

void FakeFileSystem::AddFile(const std::string& directory, const std::string& name,
                             const std::string& content) {
  // `at` throws `std::out_of_range` when the directory was never added.
  auto& entries = directories.at(directory);
  if (entries.count(name) == 0) entries[name] = Entry{false, content};
}

std::string FakeFileSystem::AddDirectory(const std::string& directory, const std::string& name) {
  const std::string path = ChildPath(directory, name);
  auto& entries = directories.at(directory);
  if (entries.count(name) == 0) {
    entries[name] = Entry{true, path};
    directories[path];
  }
  // If `name` was already a file, this returns the parent's path, which is how the fuzzer tells
  // that no directory was made.
  return entries[name].isDirectory ? path : directory;
}

void FakeFileSystem::AddLink(const std::string& directory, const std::string& name,
                             const std::string& target) {
  auto& entries = directories.at(directory);
  // The target need not exist yet. Opening the link fails until it does.
  if (entries.count(name) == 0) entries[name] = Entry{true, target};
}

bool FakeFileSystem::Fails(const char* kind, std::string_view subject, std::string_view more) {
  // With logging off, nothing is recorded and no call is failed by number or predicate.
  if (!logCalls) return false;
  std::string call = std::string(kind) + " " + std::string(subject);
  if (!more.empty()) call += " " + std::string(more);
  if (std::this_thread::get_id() != owner_) call += " (ahead)";
  // `failCall` is compared before the push, so 0 fails the first logged call.
  const bool failing = calls.size() == failCall || (fails && fails(call));
  calls.push_back(std::move(call));
  return failing;
}

Status FakeFileSystem::Open(const std::string& target, const std::string& path,
                            std::unique_ptr<Directory>& opened) {
  // Cleared first, so a failed open leaves `opened` null.
  opened.reset();
  const std::lock_guard<std::mutex> guard(lock);
  if (Fails("open", path) || directories.count(target) == 0) {
    return Status::Failed(Operation::kOpenDirectory, path, kFailureCode);
  }
  opened = std::make_unique<FakeDirectory>(*this, target, path);
  if (++open > mostOpen) mostOpen = open;
  return Status();
}

Status FakeFileSystem::OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) {
  return Open(path, path, opened);
}

bool FakeFileSystem::Write(std::string_view text) {
  if (beforeWrite) beforeWrite();
  if (writeCalls++ >= writesBeforeFailure) {
    // With `writesBeforeFailure` 2, writes one and two succeed, the third writes `partialWrite`
    // bytes and fails, and later ones write nothing.
    if (writeCalls == writesBeforeFailure + 1) {
      output.append(text.data(), std::min(partialWrite, text.size()));
    }
    return false;
  }
  output.append(text.data(), text.size());
  return true;
}

std::map<std::pair<std::string, std::string>, std::string> FakeFileSystem::Files() const {
  std::map<std::pair<std::string, std::string>, std::string> files;
  for (const auto& [path, entries] : directories) {
    for (const auto& [name, entry] : entries) {
      // Directories and links are skipped, so each file appears once, under its directory's key.
      if (!entry.isDirectory) files[{path, name}] = entry.content;
    }
  }
  return files;
}

FakeFileSystem DeepTree(int depth, const std::string& root) {
  FakeFileSystem tree;
  tree.logCalls = false;
  tree.AddRoot(root);
  std::string level = root;
  for (int k = 0; k < depth; ++k) {
    tree.AddFile(level, "f", "f" + std::to_string(k));
    const std::string e = tree.AddDirectory(level, "e");
    tree.AddFile(e, "f", "e" + std::to_string(k));
    // The deepest level gets no "d". With depth 2: r/f, r/e/f, r/d/f, r/d/e/f.
    if (k + 1 < depth) level = tree.AddDirectory(level, "d");
  }
  return tree;
}

}  // namespace unclash::testing
