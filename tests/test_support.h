// Fixtures shared by the tests: a scoped temporary tree on the real file
// system, and a platform that forwards to another one while recording what
// the walk writes and letting a test interfere with single calls.
#ifndef UNCLASH_TESTS_TEST_SUPPORT_H_
#define UNCLASH_TESTS_TEST_SUPPORT_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "renamer/listing_prefetcher.h"
#include "renamer/name_registry.h"
#include "renamer/rename_window.h"
#include "renamer/sorted_names.h"

namespace unclash::testing {

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  // Path of `relative` (written with "/") below the root.
  std::string Path(const std::string& relative) const;

  // Each creates `relative` below the root; parents must exist. A file's
  // content defaults to its own relative path, so that where a file went
  // can be read back from the tree.
  void File(const std::string& relative);
  void File(const std::string& relative, const std::string& content);
  void Dir(const std::string& relative);
  void Symlink(const std::string& relative, const std::string& target);

  // Every entry below the root that a walk takes for a file (links to
  // directories are not; links are not followed), by relative path, with
  // its content ("->target" for a link, "<special>" for a FIFO and such).
  std::map<std::string, std::string> Files() const;
  // The same by (directory, name), the directory relative ("" for the root).
  std::map<std::pair<std::string, std::string>, std::string> FilesByPlace() const;

 private:
  std::string root_;
};

// The walk's two worked examples.
// Collisions: files a.txt and b; sub1 holding a.txt and a_n0.txt; sub2
// holding a.txt and `secondInSub2` (B, to show that letter case counts,
// where the host keeps it). A run prints "Renamed a.txt to a_n1.txt" and
// "Renamed a.txt to a_n2.txt", and counts Done 2, Skipped 4.
void MakeCollisionExample(TempTree& tree, const std::string& secondInSub2);
// What the collision example holds after that run, path -> content.
std::map<std::string, std::string> CollisionExampleAfter(const std::string& secondInSub2);
// A failure cascade: file k; P holding k, m, the directory k_n0 and S (file
// q); Q holding q. P/k's rename fails on the directory P/k_n0, P/m is left
// alone, S and k_n0 are walked, Q is never entered: Done 0, Skipped 2.
void MakeCascadeExample(TempTree& tree);

// A random tree of a few directories and files whose names collide, are
// numbered variants of each other, differ in letter case or are a
// directory's name, with dangling links and links back to the root among
// the files. Each file's content is unique.
void MakeRandomTree(TempTree& tree, std::mt19937& random);

// Everything below the root as it stands: each entry's relative path, its
// type, its content (a file's bytes, a link's target) and its modification
// time, directories included, one line each.
std::string Snapshot(const TempTree& tree);

// Forwards every call to `base`, records what is listed, renamed and
// written, and calls the optional hooks first: a hook that returns false
// makes the call fail without reaching `base`.
class RecordingPlatform : public Platform {
 public:
  explicit RecordingPlatform(Platform& base) : base_(base) {}

  // The directory opened, and each one opened below it, records and
  // forwards likewise.
  Status OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) override;
  bool Write(std::string_view text) override;

  std::string output;
  // Directories listed on the thread that made this object (the walk's).
  std::vector<std::string> listed;
  // Directories listed on any other thread (ahead of the walk).
  std::mutex lock;
  std::condition_variable listedAheadChanged;
  std::vector<std::string> listedAhead;  // guarded by `lock`
  // Called for every listing, on any thread.
  std::function<bool(const std::string&)> beforeList;
  // Full paths; guarded by `lock` while renames are made ahead.
  std::vector<std::pair<std::string, std::string>> renames;
  std::function<bool(const std::string&, const std::string&)> beforeRename;
  std::function<bool(std::string_view)> beforeWrite;

 private:
  friend class RecordingDirectory;
  Status Wrap(Status status, const std::string& path, std::unique_ptr<Directory>& opened);

  Platform& base_;
  const std::thread::id walkThread_ = std::this_thread::get_id();
};

// The name selection as plainly stated, to check the real one against: the
// old name if free, else every numbered variant from counter 0 on until one
// is neither pending nor claimed; claims it in `registry`.
std::string PlainChoice(const std::string& oldName, const std::set<std::string>& pending,
                        std::set<std::string>& registry);

// Settles the files of one directory, named `names`, both with
// ChooseUniqueName and with PlainChoice. Returns "" when each file got the
// same final name from both, or else what differed.
std::string SettleBothWays(const std::set<std::string>& names, NameRegistry& registry,
                           std::set<std::string>& plainRegistry);

// Each of `bases` and its numbered variants with the given counters: names
// that meet the variants other files are offered.
std::vector<std::string> NamesWithVariants(const std::vector<std::string>& bases,
                                           const std::vector<std::uint64_t>& counters);

// A sorted set of `names`, ready to be taken from.
SortedNames MakeSortedNames(const std::vector<std::string>& names);

// One walk of `root` with a fresh registry and counters, as a run makes it,
// reporting in unclash's words, with listings read ahead within `prefetch`
// and renames made ahead within `renameAhead`.
struct WalkOutcome {
  bool result = false;
  std::int32_t done = 0;
  std::int32_t skipped = 0;
  bool outputLost = false;
};
WalkOutcome WalkTree(Platform& platform, const std::string& root,
                     const PrefetchLimits& prefetch = kNoPrefetch,
                     const RenameAheadLimits& renameAhead = kNoRenameAhead);
// The same, with listings from `listings`.
WalkOutcome WalkTree(Platform& platform, const std::string& root, ListingPrefetcher& listings,
                     const RenameAheadLimits& renameAhead = kNoRenameAhead);

// The summary a run prints after the walk `run`.
std::string Summary(const WalkOutcome& run);

// `text` with every `from` in it replaced by `to`: the output of a walk of
// one tree as if it had walked another.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// The bytes of a file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// Sets or clears an attribute flag (FS_APPEND_FL, FS_IMMUTABLE_FL) of the
// file or directory `path`; false where the file system does not take it
// (and on hosts without such flags).
bool SetAttribute(const std::string& path, unsigned flag, bool on);

}  // namespace unclash::testing

#endif  // UNCLASH_TESTS_TEST_SUPPORT_H_
