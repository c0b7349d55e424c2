// An in-memory tree behind the platform interface, for the fuzzers and for
// tests that need a failure no real file system can be made to produce. It
// keeps every rename's promise (a rename onto any existing entry fails),
// logs every call, and can be told to fail any one: by its number in the
// log, by a predicate, or by the older knobs below. It builds and runs on
// every host.
#ifndef UNCLASH_TESTS_FAKE_FILE_SYSTEM_H_
#define UNCLASH_TESTS_FAKE_FILE_SYSTEM_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace unclash::testing {

class FakeFileSystem : public Platform {
 public:
  struct Entry {
    bool isDirectory = false;
    std::string content;  // a file's; a directory's own path (a link: another's)
    friend bool operator==(const Entry& a, const Entry& b) {
      return a.isDirectory == b.isDirectory && a.content == b.content;
    }
  };
  // The system code of every failure it makes.
  static constexpr SystemCode kFailureCode = 5;

  FakeFileSystem() = default;
  // A copy has the same tree and settings, an empty log and a lock of its own.
  FakeFileSystem(const FakeFileSystem& other);

  // Each adds to an existing directory (the root is made with AddRoot).
  void AddRoot(const std::string& path);
  void AddFile(const std::string& directory, const std::string& name, const std::string& content);
  // Returns the new directory's path.
  std::string AddDirectory(const std::string& directory, const std::string& name);
  // An entry `name` of `directory` that leads to the directory `target`.
  void AddLink(const std::string& directory, const std::string& name, const std::string& target);

  Status OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) override;
  bool Write(std::string_view text) override;

  // Every file: (directory, name) -> content.
  std::map<std::pair<std::string, std::string>, std::string> Files() const;

  std::map<std::string, std::map<std::string, Entry>> directories;
  std::string output;

  // Every call made, in order, as "open PATH", "list PATH", "identify PATH",
  // "rename PATH/OLD NEW" ("\" between on Windows), "lookup PATH/NAME"; a
  // call on another thread than the one that made this object ends in
  // " (ahead)". Guarded by `lock`.
  std::vector<std::string> calls;
  // The call with this number in `calls` fails; a listing that fails so
  // gives half of its entries first.
  std::size_t failCall = static_cast<std::size_t>(-1);
  // Each call for which it returns true fails likewise. Called under `lock`.
  std::function<bool(const std::string& call)> fails;
  // Whether calls are logged (and so can be failed by number or predicate).
  bool logCalls = true;
  // Called before each write, on the walk's thread, with no lock held.
  std::function<void()> beforeWrite;
  // Called before each rename, with the call as logged, on whichever
  // thread renames, with no lock held: a test makes renames slow here.
  std::function<void(const std::string& call)> beforeRename;
  // Called before each listing, on whichever thread lists, with no lock
  // held: a test makes listings slow here, as on a far-away mount.
  std::function<void()> beforeList;
  // The knobs the fuzzer turns.
  std::set<std::string> failListing;  // directories whose listing fails
  std::size_t renamesBeforeFailure = static_cast<std::size_t>(-1);
  std::size_t writesBeforeFailure = static_cast<std::size_t>(-1);
  // The write that fails writes this many of its bytes first, as a process
  // killed in the middle of a line would have.
  std::size_t partialWrite = 0;
  std::size_t renameCalls = 0;
  std::size_t writeCalls = 0;
  // Directories held open now, and the most at once. Guarded by `lock`.
  std::size_t open = 0;
  std::size_t mostOpen = 0;

  mutable std::mutex lock;

 private:
  friend class FakeDirectory;
  // Logs the call `kind` on `subject` (and `more`); returns true when it is
  // to fail. Call with `lock` held.
  bool Fails(const char* kind, std::string_view subject, std::string_view more = {});
  Status Open(const std::string& target, const std::string& path,
              std::unique_ptr<Directory>& opened);

  std::thread::id owner_ = std::this_thread::get_id();
};

// A tree `depth` directories deep below `root`: in each, a file "f", a
// directory "e" holding a file "f", and (but the deepest) a directory "d",
// the next level. Every "f" but the first is renamed by a run.
FakeFileSystem DeepTree(int depth, const std::string& root = "r");

}  // namespace unclash::testing

#endif  // UNCLASH_TESTS_FAKE_FILE_SYSTEM_H_
