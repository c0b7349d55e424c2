// Random trees, real and in memory, checked against what must hold after any
// run rather than against a second copy of the algorithm.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace unclash
