#include "renamer/directory_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <tuple>

namespace unclash {
namespace {

DirectoryId Id(std::uint64_t volume, std::uint64_t index, std::uint64_t indexHigh = 0) {
  DirectoryId id;
  id.volume = volume;
  id.index = index;
  id.indexHigh = indexHigh;
  return id;
}

// Inserts, erases and looks up `steps` identities drawn by `draw` (given
// the step) at random, in `set` and in a set of nodes, comparing every
// answer and, at the end, the whole contents; one step in `choices`
// erases, one looks up.
void CompareWithSetOfNodes(std::mt19937_64& random, int steps, std::uint64_t choices,
                           const std::function<DirectoryId(int)>& draw) {
  DirectorySet set;
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> model;
  for (int step = 0; step < steps; ++step) {
    const DirectoryId id = draw(step);
    const auto key = std::make_tuple(id.volume, id.index, id.indexHigh);
    switch (random() % choices) {
      case 0:
        set.Erase(id);
        model.erase(key);
        break;
      case 1:
        ASSERT_EQ(set.Contains(id), model.count(key) == 1) << step;
        break;
      default:
        ASSERT_EQ(set.Insert(id), model.insert(key).second) << step;
    }
    ASSERT_EQ(set.size(), model.size()) << step;
  }
  for (const auto& [volume, index, indexHigh] : model) {
    ASSERT_TRUE(set.Contains(Id(volume, index, indexHigh)));
  }
}

// Inserts and erases at random, as a walk that goes back does, and
// compares every answer with a set of nodes. Indexes are drawn from a
// narrow range so that runs of full slots form, wrap around the table's
// end and are closed up again on erasing: first a range a small table
// holds, then one that makes it grow.
TEST(DirectorySetTest, AnswersAsASetOfNodesThroughGrowthAndErasing) {
  std::mt19937_64 random(7);
  CompareWithSetOfNodes(random, 400000, 5, [&](int step) {
    const std::uint64_t range = step < 100000 ? 40 : 6000;
    const std::uint64_t volume = random() % 8 == 0 ? 2 : 1;
    const std::uint64_t indexHigh = random() % 16 == 0 ? 5 : 0;
    const std::uint64_t index = random() % 64 == 0 ? 0 : random() % range;
    return Id(volume, index, indexHigh);
  });
}

// A table of 16 slots kept up to three quarters full, in many layouts:
// each round a fresh set and a pool of 12 indexes drawn anew, inserted and
// erased at random. Runs of full slots then often wrap around the table's
// end, and erasing must move back exactly the indexes that could have been
// placed in the hole: not one that sits in its own home slot past the end.
TEST(DirectorySetTest, ClosesRunsThatWrapAroundTheTablesEnd) {
  std::mt19937_64 random(11);
  for (int round = 0; round < 2000; ++round) {
    DirectorySet set;
    std::set<std::uint64_t> model;
    std::uint64_t pool[12];
    for (std::uint64_t& index : pool) index = random() | 1;
    for (int step = 0; step < 200; ++step) {
      const DirectoryId id = Id(3, pool[random() % 12]);
      switch (random() % 3) {
        case 0:
          set.Erase(id);
          model.erase(id.index);
          break;
        case 1:
          ASSERT_EQ(set.Contains(id), model.count(id.index) == 1) << round << " " << step;
          break;
        default:
          ASSERT_EQ(set.Insert(id), model.insert(id.index).second) << round << " " << step;
      }
    }
    for (const std::uint64_t index : pool) {
      ASSERT_EQ(set.Contains(Id(3, index)), model.count(index) == 1) << round;
    }
  }
}

// A tree across many volumes, or of 128-bit indexes whose high halves
// differ from one directory to the next: a few of them get tables, the
// identities of the rest are kept apart from those, and each answer is
// still a set of nodes' answer, erasing included.
TEST(DirectorySetTest, AnswersAsASetOfNodesAcrossManyVolumesAndHighHalves) {
  std::mt19937_64 random(5);
  CompareWithSetOfNodes(random, 200000, 4, [&](int) {
    const std::uint64_t volume = random() % 24;
    const std::uint64_t indexHigh = random() % 2 == 0 ? 0 : random() % 40;
    const std::uint64_t index = random() % 8 == 0 ? 0 : random() % 30;
    return Id(volume, index, indexHigh);
  });
}

TEST(DirectorySetTest, TellsIdentitiesApartByEveryPart) {
  DirectorySet set;
  EXPECT_FALSE(set.Contains(Id(0, 0)));
  EXPECT_TRUE(set.Insert(Id(0, 0)));
  EXPECT_FALSE(set.Insert(Id(0, 0)));
  for (const DirectoryId& other : {Id(1, 0), Id(0, 1), Id(0, 0, 1), Id(0, UINT64_MAX)}) {
    EXPECT_FALSE(set.Contains(other));
    EXPECT_TRUE(set.Insert(other));
    EXPECT_TRUE(set.Contains(other));
  }
  set.Erase(Id(0, 0));
  set.Erase(Id(0, 0));
  set.Erase(Id(9, 9));
  EXPECT_FALSE(set.Contains(Id(0, 0)));
  EXPECT_TRUE(set.Contains(Id(1, 0)));
  EXPECT_EQ(set.size(), 4u);
}

}  // namespace
}  // namespace unclash
