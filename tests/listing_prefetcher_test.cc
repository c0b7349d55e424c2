// Listings read ahead on other threads: the walk must see exactly what it
// sees when it lists each directory itself, failures included, and a walk
// that stops leaves at most the window listed beyond it.
#include "renamer/listing_prefetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux_platform.h"
#include "test_support.h"

namespace unclash {
namespace {

using testing::RecordingPlatform;
using testing::TempTree;
using testing::WalkOutcome;
using testing::WalkTree;

// Waits, for a while at most, until `platform` has listed `count`
// directories ahead, or `directory` when not empty.
bool WaitForListingsAhead(RecordingPlatform& platform, std::size_t count,
                          const std::string& directory = "") {
  std::unique_lock<std::mutex> guard(platform.lock);
  return platform.listedAheadChanged.wait_for(guard, std::chrono::seconds(20), [&] {
    if (directory.empty()) return platform.listedAhead.size() >= count;
    for (const std::string& listed : platform.listedAhead) {
      if (listed == directory) return true;
    }
    return false;
  });
}

TEST(ListingPrefetcherTest, FailedListingAheadIsReportedWhenTheWalkGetsThere) {
  // The walk renames in a while b is listed ahead and fails; b's failure
  // must still come after a's rename, and c is never entered.
  const auto makeTree = [](TempTree& tree) {
    tree.File("x.txt");
    tree.Dir("a");
    tree.File("a/x.txt");
    tree.Dir("b");
    tree.File("b/x.txt");
    tree.Dir("c");
    tree.File("c/x.txt");
  };
  TempTree serialTree;
  makeTree(serialTree);
  LinuxPlatform serialHost;
  RecordingPlatform serial(serialHost);
  const std::string serialB = serialTree.Path("b");
  serial.beforeList = [&](const std::string& directory) { return directory != serialB; };
  const WalkOutcome expected = WalkTree(serial, serialTree.root());

  TempTree tree;
  makeTree(tree);
  LinuxPlatform host;
  RecordingPlatform recording(host);
  const std::string b = tree.Path("b");
  recording.beforeList = [&](const std::string& directory) { return directory != b; };
  bool failedAhead = false;
  recording.beforeRename = [&](const std::string&, const std::string&) {
    failedAhead = WaitForListingsAhead(recording, 0, b);
    return true;
  };
  const WalkOutcome outcome = WalkTree(recording, tree.root(), {2, 8, std::size_t{1} << 20, 2});
  ASSERT_TRUE(failedAhead);
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.done, expected.done);
  EXPECT_EQ(outcome.skipped, expected.skipped);
  EXPECT_EQ(testing::ReplaceAll(recording.output, tree.root(), serialTree.root()), serial.output);
  EXPECT_EQ(tree.Files().at("c/x.txt"), "c/x.txt");
}

TEST(ListingPrefetcherTest, AStoppedWalkListsNoMoreThanTheWindowAhead) {
  TempTree tree;
  tree.Dir("d00");
  for (int i = 1; i < 30; ++i) {
    const std::string directory = (i < 10 ? "d0" : "d") + std::to_string(i);
    tree.Dir(directory);
    tree.Dir(directory + "/sub");
  }
  LinuxPlatform host;
  RecordingPlatform recording(host);
  const PrefetchLimits limits{2, 4, std::size_t{1} << 20, 2};
  // The first subdirectory fails, which ends the walk, once the listers
  // have had time to fill the window and to go beyond it if they ignored it.
  const std::string first = tree.Path("d00");
  const auto walkThread = std::this_thread::get_id();
  bool filled = false;
  recording.beforeList = [&](const std::string& directory) {
    if (directory != first) return true;
    if (std::this_thread::get_id() == walkThread) {
      filled = WaitForListingsAhead(recording, limits.listings);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_FALSE(WalkTree(recording, tree.root(), limits).result);
  EXPECT_TRUE(filled);
  // The window, and the one listing the walk took out of it.
  EXPECT_LE(recording.listedAhead.size(), limits.listings + 1);
  EXPECT_EQ(recording.listed, (std::vector<std::string>{tree.root(), first}));
}

// What walking a tree made by `make` one listing at a time prints, with
// the root of `tree` (made alike) where that tree's root stood: what any
// walk of `tree` must print.
std::string OneAtATime(const std::function<void(TempTree&)>& make, const TempTree& tree) {
  TempTree serialTree;
  make(serialTree);
  LinuxPlatform serialHost;
  RecordingPlatform serial(serialHost);
  WalkTree(serial, serialTree.root());
  return testing::ReplaceAll(serial.output, serialTree.root(), tree.root());
}

TEST(ListingPrefetcherTest, ListersJoinOnlyOnceListingsAreSlow) {
  const auto makeTree = [](TempTree& tree) {
    for (int i = 0; i < 40; ++i) {
      const std::string directory = "d" + std::to_string(10 + i);
      tree.Dir(directory);
      tree.File(directory + "/a.txt");
      tree.Dir(directory + "/sub");
      tree.File(directory + "/sub/a.txt");
    }
  };
  // Every listing counts as slow with no time allowed, none with an hour.
  for (const auto allowed : {std::chrono::microseconds(0), std::chrono::microseconds(3600000000)}) {
    TempTree tree;
    makeTree(tree);
    const std::string expected = OneAtATime(makeTree, tree);
    LinuxPlatform host;
    RecordingPlatform recording(host);
    // Once four listings were slow a lister has joined: the walk gives it
    // time to list something ahead, however busy the machine.
    bool waited = false;
    recording.beforeRename = [&](const std::string&, const std::string&) {
      if (allowed.count() == 0 && !waited && recording.listed.size() >= 4) {
        waited = true;
        EXPECT_TRUE(WaitForListingsAhead(recording, 1));
      }
      return true;
    };
    EXPECT_TRUE(WalkTree(recording, tree.root(),
                         {0, 8, std::size_t{1} << 20, 2, allowed, std::chrono::nanoseconds(0)})
                    .result);
    EXPECT_EQ(recording.output, expected);
    EXPECT_EQ(waited, allowed.count() == 0);
    EXPECT_EQ(recording.listedAhead.empty(), allowed.count() > 0);
  }
}

// Limits that read ahead only for quick listings of 10 entries or more: no
// listing counts as slow.
PrefetchLimits QuickLimits() {
  PrefetchLimits limits;
  limits.maxListers = 0;
  limits.quickListers = 1;
  limits.largeListing = 10;
  limits.slowListing = std::chrono::hours(1);
  return limits;
}

// Forty directories, each holding `files` files and a subdirectory holding
// them too, the same names everywhere: every directory but the first
// renames.
void MakeRepeatedTree(TempTree& tree, int files) {
  for (int i = 0; i < 40; ++i) {
    const std::string directory = "d" + std::to_string(10 + i);
    tree.Dir(directory);
    tree.Dir(directory + "/sub");
    for (int k = 0; k < files; ++k) {
      const std::string name = "/f" + std::to_string(k) + ".txt";
      tree.File(directory + name);
      tree.File(directory + "/sub" + name);
    }
  }
}

TEST(ListingPrefetcherTest, QuickListingsAreReadAheadOnlyOnceDirectoriesAreLarge) {
  // With twelve files a directory, the fourth large listing brings a lister:
  // the walk waits at a rename for it to list something ahead. With one,
  // no listing is large but the root's, and nothing is read ahead.
  for (const int files : {12, 1}) {
    TempTree tree;
    MakeRepeatedTree(tree, files);
    const std::string expected =
        OneAtATime([&](TempTree& made) { MakeRepeatedTree(made, files); }, tree);
    LinuxPlatform host;
    RecordingPlatform recording(host);
    bool waited = false;
    recording.beforeRename = [&](const std::string&, const std::string&) {
      if (files > 1 && !waited && recording.listed.size() >= 4) {
        waited = true;
        EXPECT_TRUE(WaitForListingsAhead(recording, 1));
      }
      return true;
    };
    EXPECT_TRUE(WalkTree(recording, tree.root(), QuickLimits()).result) << files;
    EXPECT_EQ(recording.output, expected) << files;
    EXPECT_EQ(waited, files > 1);
    EXPECT_EQ(recording.listedAhead.empty(), files == 1) << files;
  }
}

TEST(ListingPrefetcherTest, WithQuickListingsTheWalkReadsOnRatherThanWaitForOneInFlight) {
  // The lister's first listing is held until the walk has listed a
  // directory after it: a walk that waits for the listing in flight never
  // does, and the lister gives up after a while.
  const auto makeTree = [](TempTree& tree) {
    for (int i = 0; i < 10; ++i) {
      const std::string directory = "a" + std::to_string(i);
      tree.Dir(directory);
      for (int k = 0; k < 12; ++k) tree.File(directory + "/f" + std::to_string(k) + ".txt");
    }
  };
  TempTree tree;
  makeTree(tree);
  const std::string expected = OneAtATime(makeTree, tree);
  LinuxPlatform host;
  RecordingPlatform recording(host);
  const auto walkThread = std::this_thread::get_id();
  std::mutex lock;
  std::condition_variable changed;
  std::string heldAhead;  // the lister's first listing, once it started it
  bool walkWentPast = false;
  recording.beforeList = [&](const std::string& directory) {
    std::unique_lock<std::mutex> guard(lock);
    if (std::this_thread::get_id() == walkThread) {
      if (!heldAhead.empty() && directory > heldAhead) walkWentPast = true;
      changed.notify_all();
      return true;
    }
    if (!heldAhead.empty()) return true;
    heldAhead = directory;
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return walkWentPast; }))
        << "the walk waited for " << directory;
    return true;
  };
  // Once the lister has joined, the walk lets it start a listing first.
  bool waited = false;
  recording.beforeRename = [&](const std::string&, const std::string&) {
    if (waited || recording.listed.size() < 4) return true;
    waited = true;
    std::unique_lock<std::mutex> guard(lock);
    EXPECT_TRUE(
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return !heldAhead.empty(); }));
    return true;
  };
  EXPECT_TRUE(WalkTree(recording, tree.root(), QuickLimits()).result);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(walkWentPast);
  EXPECT_EQ(recording.output, expected);
}

}  // namespace
}  // namespace unclash
