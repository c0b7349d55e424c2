#include "renamer/unique_name.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "renamer/candidate_name.h"
#include "renamer/name_registry.h"
#include "renamer/sorted_names.h"
#include "test_support.h"

namespace unclash {
namespace {

using testing::MakeSortedNames;

TEST(ChooseUniqueNameTest, SettlesNamesAgainstClaimedAndPendingNames) {
  struct Case {
    const char* what;
    std::vector<std::string> claimed;
    std::vector<std::string> pending;
    std::string oldName;
    std::string expected;  // the old name itself when it is kept
  };
  const Case cases[] = {
      {"free name is kept", {}, {}, "a.txt", "a.txt"},
      {"taken name gets counter 0", {"report.txt"}, {}, "report.txt", "report_n0.txt"},
      {"next counter when 0 is taken",
       {"report.txt", "report_n0.txt"},
       {},
       "report.txt",
       "report_n1.txt"},
      {"pending file's name is passed over", {"a.txt"}, {"a_n0.txt"}, "a.txt", "a_n1.txt"},
      {"letter case counts", {"readme.txt"}, {}, "README.TXT", "README.TXT"},
      {"a pending name alone does not block keeping", {}, {"b.txt"}, "a.txt", "a.txt"},
      {"past 9",
       {"a.txt", "a_n0.txt", "a_n1.txt", "a_n2.txt", "a_n3.txt", "a_n4.txt", "a_n5.txt", "a_n6.txt",
        "a_n7.txt", "a_n8.txt", "a_n9.txt"},
       {},
       "a.txt",
       "a_na.txt"},
      {"past f",
       {"a", "a_n0", "a_n1", "a_n2", "a_n3", "a_n4", "a_n5", "a_n6", "a_n7", "a_n8", "a_n9", "a_na",
        "a_nb", "a_nc", "a_nd", "a_ne", "a_nf"},
       {},
       "a",
       "a_n10"},
  };
  for (const Case& c : cases) {
    NameRegistry registry;
    for (const auto& name : c.claimed) ASSERT_TRUE(registry.Claim(name));
    const SortedNames pending = MakeSortedNames(c.pending);
    std::string finalName = "untouched";
    const bool changed = ChooseUniqueName(c.oldName, pending, registry, finalName);
    EXPECT_EQ(changed, c.expected != c.oldName) << c.what;
    EXPECT_EQ(changed ? finalName : c.oldName, c.expected) << c.what;
    if (!changed) {
      EXPECT_EQ(finalName, "untouched") << c.what;
    }
    EXPECT_TRUE(registry.Contains(c.expected)) << c.what;
    EXPECT_EQ(registry.Size(), c.claimed.size() + 1) << c.what;
    for (const auto& name : c.pending) {
      EXPECT_FALSE(registry.Contains(name)) << c.what << ": " << name;
    }
  }
}

// Directories of random names drawn from a small pool that holds numbered
// variants too ("a_n5.txt" can be met before "a_n0.txt" is ever given), so
// that claimed, pending and free variants interleave in every way.
TEST(ChooseUniqueNameTest, RemembersClaimedVariantsWithoutChangingAnyChoice) {
  const std::vector<std::string> pool = testing::NamesWithVariants(
      {"a.txt", "a", "b.txt", "b", "a_n0.txt"}, {0, 1, 2, 5, 9, 10, 11, 16});
  std::mt19937 random(12345);
  for (int run = 0; run < 200; ++run) {
    NameRegistry registry;
    std::set<std::string> plainRegistry;
    for (int directory = 0; directory < 30; ++directory) {
      std::set<std::string> names;
      const int count = static_cast<int>(random() % 8);
      for (int i = 0; i < count; ++i) names.insert(pool[random() % pool.size()]);
      ASSERT_EQ(testing::SettleBothWays(names, registry, plainRegistry), "")
          << "run " << run << " directory " << directory;
    }
    ASSERT_EQ(registry.Size(), plainRegistry.size());
  }
}

// Copies of a folder processed before: each holds a.txt and a_n0.txt (and
// perhaps a_n1.txt). The variants pending here are claimed already, so the
// run of claimed variants goes on past them, and the next directory's search
// starts where this one ended instead of at counter 0 again.
TEST(ChooseUniqueNameTest, PendingVariantsClaimedElsewhereKeepTheSearchLinear) {
  for (const std::vector<std::string>& folder :
       {std::vector<std::string>{"a.txt", "a_n0.txt"}, {"a.txt", "a_n0.txt", "a_n1.txt"}}) {
    NameRegistry registry;
    std::set<std::string> plainRegistry;
    const std::set<std::string> names(folder.begin(), folder.end());
    for (int copy = 1; copy <= 300; ++copy) {
      ASSERT_EQ(testing::SettleBothWays(names, registry, plainRegistry), "") << copy;
    }
    // Every variant up to the last one given is claimed, and known to be.
    EXPECT_EQ(registry.ClaimedVariants("a.txt"), 300u + folder.size() - 2) << folder.size();
  }
}

TEST(ChooseUniqueNameTest, ManyFilesOfOneNameTakeSuccessiveCounters) {
  NameRegistry registry;
  const SortedNames none;
  std::string finalName;
  EXPECT_FALSE(ChooseUniqueName("a.txt", none, registry, finalName));
  std::string expected;
  for (std::uint64_t k = 0; k < 5000; ++k) {
    ASSERT_TRUE(ChooseUniqueName("a.txt", none, registry, finalName));
    BuildCandidate("a.txt", k, expected);
    ASSERT_EQ(finalName, expected);
  }
}

}  // namespace
}  // namespace unclash
