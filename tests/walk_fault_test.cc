// The walk on the in-memory file system, where any call can be made to fail:
// at every point of a run, in a listing read ahead, and on trees deeper than
// any real one here. Builds and runs on every host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/console_report.h"
#include "fake_file_system.h"
#include "renamer/directory_walk.h"
#include "renamer/listing_prefetcher.h"
#include "run_invariants.h"

namespace unclash {
namespace {

using testing::FakeFileSystem;

// Says what unclash says, and keeps each failure's cause.
class CausesKept : public ConsoleReport {
 public:
  using ConsoleReport::ConsoleReport;

  bool RenameFailed(const std::string& oldPath, const std::string& newPath,
                    const Status& cause) override {
    causes.push_back(cause);
    messages.push_back(oldPath);
    return ConsoleReport::RenameFailed(oldPath, newPath, cause);
  }
  bool ListingFailed(const std::string& listingPattern, const Status& cause) override {
    causes.push_back(cause);
    messages.push_back(listingPattern);
    return ConsoleReport::ListingFailed(listingPattern, cause);
  }

  std::vector<Status> causes;
  std::vector<std::string> messages;  // the path or pattern each failure printed
};

struct Walked {
  bool result = false;
  std::int32_t done = 0;
  std::int32_t skipped = 0;
  std::vector<Status> causes;
  std::vector<std::string> messages;
};

Walked Walk(FakeFileSystem& tree, const std::string& root,
            const PrefetchLimits& prefetch = kNoPrefetch,
            const RenameAheadLimits& renameAhead = kNoRenameAhead) {
  Walked walked;
  NameRegistry registry;
  CausesKept report(tree);
  ListingPrefetcher listings(tree, prefetch);
  WalkContext context(listings, report);
  context.renameAhead = renameAhead;
  walked.result = ProcessDirectory(root, registry, walked.skipped, walked.done, context);
  walked.causes = report.causes;
  walked.messages = report.messages;
  return walked;
}

// That `tree`, walked as `walked`, printed and left what `serial`, walked
// one rename at a time as `expected`, did; the skipped count too where
// `skipped`.
void ExpectSameRun(const FakeFileSystem& tree, const Walked& walked, const FakeFileSystem& serial,
                   const Walked& expected, bool skipped) {
  EXPECT_EQ(tree.output, serial.output);
  EXPECT_EQ(walked.result, expected.result);
  EXPECT_EQ(walked.done, expected.done);
  if (skipped) {
    EXPECT_EQ(walked.skipped, expected.skipped);
  }
  EXPECT_EQ(tree.directories, serial.directories);
}

// Files that collide within and across directories, a link back to the
// root and one to a sibling, and a directory named like a new name.
FakeFileSystem MakeTree() {
  FakeFileSystem tree;
  tree.AddRoot("r");
  tree.AddFile("r", "a", "r.a");
  tree.AddFile("r", "b.txt", "r.b");
  const std::string d1 = tree.AddDirectory("r", "d1");
  tree.AddFile(d1, "a", "d1.a");
  tree.AddFile(d1, "a_n0", "d1.a_n0");
  const std::string d2 = tree.AddDirectory("r", "d2");
  tree.AddFile(d2, "b.txt", "d2.b");
  const std::string e = tree.AddDirectory(d2, "e");
  tree.AddFile(e, "a", "e.a");
  tree.AddLink(e, "up", "r");
  tree.AddLink(d2, "to-d1", d1);
  const std::string d3 = tree.AddDirectory("r", "d3");
  tree.AddFile(d3, "a", "d3.a");
  tree.AddFile(d3, "b.txt", "d3.b");
  tree.AddDirectory(d3, "a_n3");
  return tree;
}

// The operation each kind of logged call fails as.
Operation OperationOf(const std::string& call) {
  if (call.rfind("open ", 0) == 0) return Operation::kOpenDirectory;
  if (call.rfind("list ", 0) == 0) return Operation::kListDirectory;
  if (call.rfind("identify ", 0) == 0) return Operation::kIdentifyDirectory;
  return Operation::kRename;
}

// Whatever call fails, wherever in the run: the run keeps every promise,
// fails, reports that one failure where it happened with the message for
// its kind, and the failure keeps its cause (the operation, the path, the
// system's code).
TEST(WalkFaultTest, EveryCallThatFailsIsReportedWithItsCause) {
  FakeFileSystem clean = MakeTree();
  const Walked cleanRun = Walk(clean, "r");
  ASSERT_FALSE(cleanRun.result);  // d3's a_n3 is a directory
  const std::size_t calls = clean.calls.size();
  ASSERT_GT(calls, 20u);
  for (std::size_t k = 0; k < calls; ++k) {
    SCOPED_TRACE(clean.calls[k]);
    FakeFileSystem tree = MakeTree();
    tree.failCall = k;
    const auto before = testing::ByContent(tree.Files());
    const Walked walked = Walk(tree, "r");
    ASSERT_EQ(tree.calls[k], clean.calls[k]);
    EXPECT_FALSE(walked.result);
    const testing::RunReport report{true, walked.result, walked.done, walked.skipped};
    EXPECT_EQ(testing::CheckRun(before, testing::ByContent(tree.Files()), tree.output, report), "");
    // The injected failure is among those reported, with its cause and
    // the message for its kind.
    const std::string call = clean.calls[k];
    const std::string subject = call.substr(call.find(' ') + 1);
    const Operation operation = OperationOf(call);
    std::size_t found = walked.causes.size();
    for (std::size_t f = 0; f < walked.causes.size(); ++f) {
      const Status& cause = walked.causes[f];
      const bool samePath = operation == Operation::kRename
                                ? subject.rfind(cause.path() + " ", 0) == 0
                                : cause.path() == subject;
      if (cause.operation() == operation && samePath) found = f;
    }
    ASSERT_LT(found, walked.causes.size());
    EXPECT_EQ(walked.causes[found].code(), FakeFileSystem::kFailureCode);
    EXPECT_EQ(walked.messages[found], operation == Operation::kRename ? walked.causes[found].path()
                                                                      : ListingPattern(subject));
  }
}

// Listings read ahead that fail, all or some, change nothing the run shows
// or leaves: the walk reads each of them again itself.
TEST(WalkFaultTest, ListingsAheadThatFailChangeNothing) {
  FakeFileSystem serial = MakeTree();
  for (int level = 0; level < 30; ++level) {
    const std::string directory = serial.AddDirectory("r", "w" + std::to_string(level));
    serial.AddFile(directory, "b.txt", "w.b" + std::to_string(level));
    serial.AddDirectory(directory, "sub");
  }
  const FakeFileSystem pristine = serial;
  const Walked expected = Walk(serial, "r");
  for (int every : {1, 2, 3}) {
    for (int round = 0; round < 10; ++round) {
      FakeFileSystem tree = pristine;
      int ahead = 0;
      std::atomic<bool> listedAhead{false};
      tree.fails = [&](const std::string& call) {
        const bool isAhead = call.size() > 8 && call.substr(call.size() - 8) == " (ahead)";
        if (isAhead) listedAhead = true;
        return isAhead && ahead++ % every == 0;
      };
      // However busy the machine, the listers get to list something before
      // the walk says anything.
      tree.beforeWrite = [&] {
        for (int wait = 0; wait < 2000 && !listedAhead; ++wait) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      };
      const Walked walked = Walk(tree, "r", {2, 4, std::size_t{1} << 20, 2});
      EXPECT_TRUE(listedAhead) << "no listing was read ahead";
      EXPECT_EQ(tree.output, serial.output) << every;
      EXPECT_EQ(walked.result, expected.result);
      EXPECT_EQ(walked.done, expected.done);
      EXPECT_EQ(walked.skipped, expected.skipped);
      EXPECT_EQ(tree.Files(), serial.Files());
    }
  }
}

// Renames made ahead, from the first, up to eight in flight.
constexpr RenameAheadLimits kAheadFromStart{8, std::chrono::microseconds{0}, true};

// Many directories whose files collide, before MakeTree's (whose d3 ends
// the walk with a failed rename): each holds a, b.txt and c.txt, and a
// subdirectory holding a and c.txt.
FakeFileSystem MakeCollidingTree() {
  FakeFileSystem tree = MakeTree();
  for (int k = 0; k < 10; ++k) {
    const std::string directory = tree.AddDirectory("r", "c" + std::to_string(k));
    for (const char* name : {"a", "b.txt", "c.txt"}) {
      tree.AddFile(directory, name, directory + "/" + name);
    }
    const std::string sub = tree.AddDirectory(directory, "sub");
    tree.AddFile(sub, "a", sub + "/a");
    tree.AddFile(sub, "c.txt", sub + "/c.txt");
  }
  return tree;
}

// The call as the walk's own thread would have logged it.
std::string Unmarked(const std::string& call) {
  const std::string ahead = " (ahead)";
  if (call.size() > ahead.size() &&
      call.compare(call.size() - ahead.size(), ahead.size(), ahead) == 0) {
    return call.substr(0, call.size() - ahead.size());
  }
  return call;
}

// The directory of a logged "rename DIR/OLD NEW".
std::string RenamedIn(const std::string& call) {
  const char separator = ChildPath("", "x")[0];
  return call.substr(7, call.rfind(separator, call.find(' ', 7)) - 7);
}

// Every rename of a run that fails one of them, by turns (and none): with
// renames slow and made ahead, the report, the counts and the tree are
// those of the run that renames one at a time, with listings read ahead or
// not. The failing rename takes longest, so the walk has gone ahead of it.
TEST(WalkFaultTest, RenamesAheadRunAsOneAtATimeWhicheverRenameFails) {
  const FakeFileSystem pristine = MakeCollidingTree();
  FakeFileSystem clean = pristine;
  Walk(clean, "r");
  std::vector<std::string> renames{""};
  for (const std::string& call : clean.calls) {
    if (call.rfind("rename ", 0) == 0) renames.push_back(call);
  }
  ASSERT_GT(renames.size(), 40u);
  const PrefetchLimits kListings[] = {kNoPrefetch, {2, 4, std::size_t{1} << 20, 2}};
  std::size_t wentBack = 0;
  for (std::size_t k = 0; k < renames.size(); ++k) {
    const std::string& failing = renames[k];
    SCOPED_TRACE(failing);
    FakeFileSystem serial = pristine;
    serial.fails = [&](const std::string& call) { return call == failing; };
    const Walked expected = Walk(serial, "r");

    FakeFileSystem tree = pristine;
    tree.fails = [&](const std::string& call) { return Unmarked(call) == failing; };
    tree.beforeRename = [&](const std::string& call) {
      std::this_thread::sleep_for(std::chrono::microseconds(call == failing ? 20000 : 200));
    };
    const Walked walked = Walk(tree, "r", kListings[k % 2], kAheadFromStart);
    ExpectSameRun(tree, walked, serial, expected, true);
    std::size_t renamesMade = 0;
    for (const std::string& call : tree.calls) renamesMade += call.rfind("rename ", 0) == 0;
    if (renamesMade > static_cast<std::size_t>(expected.done) + expected.causes.size()) ++wentBack;
  }
  std::printf("renames made ahead were taken back in %zu of %zu runs\n", wentBack, renames.size());
  EXPECT_GT(wentBack, renames.size() / 2);
}

// A report lost at any line (a full disk, a closed pipe), part of the line
// written: with renames ahead, the run stops where the one-at-a-time run
// stops, the renames made beyond that line taken back.
TEST(WalkFaultTest, ReportLostWithRenamesAheadStopsWhereOneAtATimeStops) {
  const FakeFileSystem pristine = MakeCollidingTree();
  FakeFileSystem clean = pristine;
  Walk(clean, "r");
  ASSERT_GT(clean.writeCalls, 20u);
  for (std::size_t lost = 0; lost <= clean.writeCalls; ++lost) {
    SCOPED_TRACE(lost);
    FakeFileSystem serial = pristine;
    serial.writesBeforeFailure = lost;
    serial.partialWrite = 3;
    const Walked expected = Walk(serial, "r");
    FakeFileSystem tree = pristine;
    tree.writesBeforeFailure = lost;
    tree.partialWrite = 3;
    tree.beforeRename = [&](const std::string&) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    const Walked walked = Walk(tree, "r", kNoPrefetch, kAheadFromStart);
    ExpectSameRun(tree, walked, serial, expected, false);
  }
}

// With the tool's limits, renames go ahead only once they turn out slow:
// quick ones (a local disk) are all made on the walk's thread; slow ones
// (here 2 ms each) go ahead after the first few, and change nothing the run
// shows or leaves.
TEST(WalkFaultTest, RenamesGoAheadOnlyOnceTheyAreSlow) {
  const FakeFileSystem pristine = MakeCollidingTree();
  FakeFileSystem serial = pristine;
  const Walked expected = Walk(serial, "r");
  for (const int delay : {0, 2000}) {
    SCOPED_TRACE(delay);
    FakeFileSystem tree = pristine;
    if (delay > 0) {
      tree.beforeRename = [&](const std::string&) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
      };
    }
    const Walked walked = Walk(tree, "r", kNoPrefetch, kToolRenameAhead);
    std::size_t here = 0;
    std::size_t ahead = 0;
    for (const std::string& call : tree.calls) {
      if (call.rfind("rename ", 0) != 0) continue;
      ++(Unmarked(call) == call ? here : ahead);
    }
    if (delay == 0) {
      EXPECT_EQ(ahead, 0u);
    } else {
      EXPECT_GE(here, 4u);
      EXPECT_GT(ahead, 20u);
    }
    ExpectSameRun(tree, walked, serial, expected, true);
  }
}

// As above, but every rename back fails, but in the subtree the walk goes
// back to: each is told in a line that names where the file stands and
// where it stood, and nothing else differs. Putting those files back gives
// the tree of the run that renames one at a time.
TEST(WalkFaultTest, RenameBackThatFailsIsToldWithWhereTheFileStands) {
  const FakeFileSystem pristine = MakeCollidingTree();
  FakeFileSystem clean = pristine;
  Walk(clean, "r");
  const char separator = ChildPath("", "x")[0];
  const std::string backHead = "\n\n*** Failed to rename back: ";
  std::size_t told = 0;
  for (const std::string& failing : clean.calls) {
    if (failing.rfind("rename ", 0) != 0) continue;
    SCOPED_TRACE(failing);
    FakeFileSystem serial = pristine;
    serial.fails = [&](const std::string& call) { return call == failing; };
    const Walked expected = Walk(serial, "r");

    // What the walk goes back to walk: the subdirectories of the failing
    // rename's directory.
    const std::string below = RenamedIn(failing) + separator;
    std::set<std::string> backs;  // the calls that would take back a rename
    FakeFileSystem tree = pristine;
    tree.fails = [&](const std::string& call) {
      const std::string unmarked = Unmarked(call);
      if (unmarked == failing) return true;
      if (unmarked.rfind("rename ", 0) != 0) return false;
      if (backs.count(unmarked) != 0) return RenamedIn(unmarked).rfind(below, 0) != 0;
      const std::size_t space = unmarked.find(' ', 7);
      const std::string directory = RenamedIn(unmarked);
      const std::string oldName =
          unmarked.substr(directory.size() + 1 + 7, space - directory.size() - 8);
      backs.insert("rename " + ChildPath(directory, unmarked.substr(space + 1)) + " " + oldName);
      return false;
    };
    tree.beforeRename = [&](const std::string& call) {
      std::this_thread::sleep_for(std::chrono::microseconds(call == failing ? 20000 : 200));
    };
    const Walked walked = Walk(tree, "r", kNoPrefetch, kAheadFromStart);
    EXPECT_EQ(walked.result, expected.result);
    EXPECT_EQ(walked.done, expected.done);
    EXPECT_EQ(walked.skipped, expected.skipped);

    // Each line about a rename back names a file that stands where it says;
    // without those lines, the report is the one-at-a-time run's.
    std::string output = tree.output;
    auto directories = tree.directories;
    for (std::size_t at; (at = output.find(backHead)) != std::string::npos;) {
      const std::size_t to = output.find("\n to ", at);
      const std::size_t end = output.find("\n\n", to);
      ASSERT_NE(end, std::string::npos);
      const std::string stands = output.substr(at + backHead.size(), to - at - backHead.size());
      const std::string stood = output.substr(to + 5, end - to - 5);
      output.erase(at, end + 2 - at);
      const auto split = [&](const std::string& path) {
        const std::size_t last = path.rfind(separator);
        return std::make_pair(path.substr(0, last), path.substr(last + 1));
      };
      const auto [standsIn, standsAs] = split(stands);
      const auto [stoodIn, stoodAs] = split(stood);
      ASSERT_EQ(standsIn, stoodIn);
      auto& entries = directories[standsIn];
      ASSERT_EQ(entries.count(standsAs), 1u) << stands;
      ASSERT_EQ(entries.count(stoodAs), 0u) << stood;
      entries[stoodAs] = entries[standsAs];
      entries.erase(standsAs);
      ++told;
    }
    EXPECT_EQ(output, serial.output);
    EXPECT_EQ(directories, serial.directories);
  }
  std::printf("%zu renames back failed and were told\n", told);
  EXPECT_GT(told, 0u);
}

// A tree 3000 levels deep, a file "f" at every level and beside the way down
// a directory "e" holding another: the walk goes all the way down and back,
// opening again each level it let go of to enter its "e", and never holds
// more than a few dozen directories open; reading ahead changes nothing.
TEST(WalkFaultTest, DeepTreeIsWalkedWholeWithFewDirectoriesOpen) {
  constexpr int kDepth = 3000;
  const FakeFileSystem pristine = testing::DeepTree(kDepth);
  // Down the "d"s, then up through the "e"s: every "f" after the first
  // gets the next counter.
  std::string expected;
  for (int counter = 0; counter < 2 * kDepth - 1; ++counter) {
    char line[32];
    std::snprintf(line, sizeof line, "Renamed f to f_n%x\n", counter);
    expected += line;
  }
  const PrefetchLimits kLimits[] = {kNoPrefetch, {2, 8, std::size_t{1} << 20, 2}};
  for (const PrefetchLimits& limits : kLimits) {
    FakeFileSystem tree = pristine;
    const Walked walked = Walk(tree, "r", limits);
    EXPECT_TRUE(walked.result);
    EXPECT_EQ(tree.output, expected);
    EXPECT_EQ(walked.done, 2 * kDepth - 1);
    EXPECT_EQ(walked.skipped, 1);
    // The root, the deepest held, the one being read; and what the listers
    // hold: their window, and a parent and a child each.
    const std::size_t ahead = limits.listings + 2 * static_cast<std::size_t>(limits.listers);
    EXPECT_LE(tree.mostOpen, kHeldDirectories + 2 + ahead);
    EXPECT_EQ(tree.open, 0u);
    std::printf("%d levels %s: at most %zu directories open at once\n", kDepth,
                limits.maxListers > 0 ? "with listers" : "on the walk's thread alone",
                tree.mostOpen);
  }
}

// A directory let go of and opened again must be the one the walk was in:
// one swapped for another meanwhile is a failure, not walked.
TEST(WalkFaultTest, DirectorySwappedWhileLetGoIsNotWalked) {
  FakeFileSystem tree;
  tree.AddRoot("r");
  std::string level = "r";
  std::vector<std::string> levels;
  for (int k = 0; k < static_cast<int>(kHeldDirectories) + 10; ++k) {
    levels.push_back(level);
    tree.AddDirectory(level, "e");
    level = tree.AddDirectory(level, "d");
  }
  const std::string other = tree.AddDirectory("r", "other");
  tree.AddDirectory(other, "e");
  // Once the walk is at the bottom, the third level's "d" leads elsewhere.
  // The walk holds the deepest levels still; the first it must open again
  // is the one above them, to enter its "e".
  const std::string bottom = level;
  const std::string swapped = levels[3];
  const std::string firstLetGo = levels[levels.size() - kHeldDirectories];
  tree.fails = [&](const std::string& call) {
    if (call == "list " + bottom) tree.directories[levels[2]]["d"].content = other;
    return false;
  };
  const Walked walked = Walk(tree, "r");
  EXPECT_FALSE(walked.result);
  EXPECT_EQ(tree.output, "ERROR scanning for " + ListingPattern(ChildPath(firstLetGo, "e")) + "\n");
  ASSERT_EQ(walked.causes.size(), 1u);
  EXPECT_EQ(walked.causes[0].operation(), Operation::kIdentifyDirectory);
  EXPECT_EQ(walked.causes[0].path(), swapped);
}

}  // namespace
}  // namespace unclash
