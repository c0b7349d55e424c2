// Random trees, real and in memory, checked against what must hold after any
// run rather than against a second copy of the algorithm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fake_file_system.h"
#include "platform/linux_platform.h"
#include "run_invariants.h"
#include "test_support.h"

namespace unclash {
namespace {

using testing::ByContent;
using testing::CheckRun;
using testing::RunReport;

using testing::WalkOutcome;
using testing::WalkTree;

TEST(PropertiesTest, RandomRealTreesKeepEveryPromise) {
  std::mt19937 random(2024);
  LinuxPlatform host;
  for (int round = 0; round < 60; ++round) {
    testing::TempTree tree;
    testing::MakeRandomTree(tree, random);
    const auto before = ByContent(tree.FilesByPlace());
    testing::RecordingPlatform platform(host);
    const WalkOutcome first = WalkTree(platform, tree.root());
    RunReport report{true, first.result, first.done, first.skipped};
    const auto settled = tree.FilesByPlace();
    ASSERT_EQ(CheckRun(before, ByContent(settled), platform.output, report), "")
        << "round " << round;
    if (first.result) {
      testing::RecordingPlatform again(host);
      const WalkOutcome second = WalkTree(again, tree.root());
      EXPECT_TRUE(second.result) << "round " << round;
      EXPECT_EQ(second.done, 0) << "round " << round;
      EXPECT_EQ(tree.FilesByPlace(), settled) << "round " << round;
    }
  }
}

// Makes two trees alike from `random`: the one renamed one way, the other
// the other way. Links that lead back to the root name it: both trees get
// the same.
void MakeTwinTrees(std::mt19937& random, testing::TempTree& serialTree, testing::TempTree& tree) {
  std::mt19937 sameRandom = random;
  testing::MakeRandomTree(serialTree, random);
  testing::MakeRandomTree(tree, sameRandom);
  for (const auto& [place, content] : serialTree.FilesByPlace()) {
    if (content == "->" + serialTree.root()) {
      const std::string link =
          tree.Path((place.first.empty() ? "" : place.first + "/") + place.second);
      ASSERT_EQ(unlink(link.c_str()), 0);
      tree.Symlink(link.substr(tree.root().size() + 1), serialTree.root());
    }
  }
}

// Reading listings ahead changes nothing a run shows or leaves: the same
// lines, the same counts, the same tree, whatever the listers' timing.
TEST(PropertiesTest, RandomRealTreesRunTheSameWithListingsReadAhead) {
  // The last: as where listings are quick, one lister once four listings
  // came, and the walk reading the next directory rather than wait.
  PrefetchLimits quick;
  quick.maxListers = 0;
  quick.quickListers = 1;
  quick.largeListing = 0;
  quick.slowListing = std::chrono::hours(1);
  const PrefetchLimits kLimits[] = {
      {1, 1, std::size_t{1} << 20, 1}, {2, 2, std::size_t{1} << 20, 2}, {4, 32, 1, 4}, quick};
  std::mt19937 random(77);
  for (int round = 0; round < 80; ++round) {
    const PrefetchLimits& limits = kLimits[round % 4];
    testing::TempTree serialTree;
    testing::TempTree tree;
    MakeTwinTrees(random, serialTree, tree);
    ASSERT_EQ(tree.FilesByPlace(), serialTree.FilesByPlace()) << "round " << round;

    LinuxPlatform serialHost;
    testing::RecordingPlatform serial(serialHost);
    const WalkOutcome expected = WalkTree(serial, serialTree.root());
    LinuxPlatform host;
    testing::RecordingPlatform recording(host);
    const WalkOutcome outcome = WalkTree(recording, tree.root(), limits);
    EXPECT_EQ(testing::ReplaceAll(recording.output, tree.root(), serialTree.root()), serial.output)
        << "round " << round;
    EXPECT_EQ(outcome.result, expected.result) << "round " << round;
    EXPECT_EQ(outcome.done, expected.done) << "round " << round;
    EXPECT_EQ(outcome.skipped, expected.skipped) << "round " << round;
    EXPECT_EQ(tree.FilesByPlace(), serialTree.FilesByPlace()) << "round " << round;
  }
}

// Renames made ahead from the first, on real trees whose random names and
// directories make renames fail: the same lines, counts and tree as
// renaming one at a time, with listings read ahead or not.
TEST(PropertiesTest, RandomRealTreesRunTheSameWithRenamesAhead) {
  const PrefetchLimits kLimits[] = {kNoPrefetch, {2, 4, std::size_t{1} << 20, 2}};
  const RenameAheadLimits kAhead{4, std::chrono::microseconds{0}, true};
  std::mt19937 random(99);
  int failed = 0;
  for (int round = 0; round < 60; ++round) {
    testing::TempTree serialTree;
    testing::TempTree tree;
    MakeTwinTrees(random, serialTree, tree);
    ASSERT_EQ(tree.FilesByPlace(), serialTree.FilesByPlace()) << "round " << round;

    LinuxPlatform serialHost;
    testing::RecordingPlatform serial(serialHost);
    const WalkOutcome expected = WalkTree(serial, serialTree.root());
    failed += !expected.result;
    LinuxPlatform host;
    testing::RecordingPlatform recording(host);
    const WalkOutcome outcome = WalkTree(recording, tree.root(), kLimits[round % 2], kAhead);
    EXPECT_EQ(testing::ReplaceAll(recording.output, tree.root(), serialTree.root()), serial.output)
        << "round " << round;
    EXPECT_EQ(outcome.result, expected.result) << "round " << round;
    EXPECT_EQ(outcome.done, expected.done) << "round " << round;
    EXPECT_EQ(outcome.skipped, expected.skipped) << "round " << round;
    EXPECT_EQ(tree.FilesByPlace(), serialTree.FilesByPlace()) << "round " << round;
  }
  std::printf("%d of 60 runs failed somewhere\n", failed);
}

}  // namespace
}  // namespace unclash
