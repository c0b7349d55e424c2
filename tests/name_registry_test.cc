#include "renamer/name_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace unclash {
namespace {

TEST(NameRegistryTest, ClaimsEachNameOnceThroughGrowth) {
  NameRegistry registry;
  EXPECT_FALSE(registry.Contains(""));
  EXPECT_TRUE(registry.Claim(""));
  EXPECT_FALSE(registry.Claim(""));
  const std::string longName(3 << 20, 'x');  // larger than a storage chunk
  EXPECT_TRUE(registry.Claim(longName));
  for (int i = 0; i < 200000; ++i) {
    ASSERT_TRUE(registry.Claim("name" + std::to_string(i)));
  }
  registry.SetClaimedVariants("name7", 42);
  registry.SetClaimedVariants("never claimed", 9);
  for (int i = 0; i < 200000; ++i) {
    ASSERT_FALSE(registry.Claim("name" + std::to_string(i)));
  }
  EXPECT_TRUE(registry.Contains(longName));
  EXPECT_FALSE(registry.Contains(longName.substr(1)));
  EXPECT_FALSE(registry.Contains("Name7"));
  EXPECT_FALSE(registry.Contains("never claimed"));
  EXPECT_EQ(registry.ClaimedVariants("name7"), 42u);
  EXPECT_EQ(registry.ClaimedVariants("name8"), 0u);
  EXPECT_EQ(registry.Size(), 200002u);
}

// Every name claimed comes back once, in the order claimed: across chunks,
// around a record of a block of its own, with names of 255 bytes and more.
TEST(NameRegistryTest, GivesBackItsNamesInTheOrderClaimed) {
  NameRegistry registry;
  std::vector<std::string> claimed;
  const auto claim = [&](const std::string& name) {
    if (registry.Claim(name)) claimed.push_back(name);
  };
  for (int i = 0; i < 150000; ++i) claim("n" + std::to_string(i));
  claim(std::string(3 << 20, 'x'));
  for (int i = 0; i < 150000; ++i) {
    claim(std::string(static_cast<std::size_t>(i % 300), 'a') + std::to_string(i));
  }
  claim("n7");  // claimed before: not again
  std::vector<std::string> given;
  registry.ForEachClaimed([&](std::string_view name) {
    given.emplace_back(name);
    return true;
  });
  EXPECT_EQ(given.size(), claimed.size());
  EXPECT_TRUE(given == claimed);
  // It stops when told.
  std::size_t visited = 0;
  registry.ForEachClaimed([&](std::string_view) { return ++visited < 10; });
  EXPECT_EQ(visited, 10u);
}

TEST(NameRegistryTest, NamesOfEveryLengthAroundTheLongRecord) {
  NameRegistry registry;
  for (std::size_t length = 1; length < 600; ++length) {
    ASSERT_TRUE(registry.Claim(std::string(length, 'y'))) << length;
  }
  for (std::size_t length = 1; length < 600; ++length) {
    ASSERT_FALSE(registry.Claim(std::string(length, 'y'))) << length;
    ASSERT_FALSE(registry.Contains(std::string(length - 1, 'y') + 'z')) << length;
  }
  registry.SetClaimedVariants(std::string(255, 'y'), 3);
  EXPECT_EQ(registry.ClaimedVariants(std::string(255, 'y')), 3u);
  EXPECT_EQ(registry.ClaimedVariants(std::string(254, 'y')), 0u);
}

// Taken back to a mark, through growth of the table and of the counts, the
// registry holds what it held at the mark: every name then claimed is
// found (however the removals moved the others), every name claimed after
// is free, every count is the one it had. Marks taken back one after the
// other, the later first, and a mark kept past.
TEST(NameRegistryTest, RollBackToAMarkGivesTheRegistryAsItWas) {
  NameRegistry registry;
  const auto name = [](int i) { return "n" + std::to_string(i) + ".jpg"; };
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(registry.Claim(name(i)));
  registry.SetClaimedVariants(name(1), 5);
  registry.StartJournal();
  registry.SetClaimedVariants(name(2), 7);
  const std::size_t first = registry.Mark();
  for (int i = 3000; i < 40000; ++i) ASSERT_TRUE(registry.Claim(name(i)));
  for (int i = 0; i < 40000; i += 7) registry.SetClaimedVariants(name(i), i + 1);
  const std::size_t second = registry.Mark();
  for (int i = 40000; i < 200000; ++i) ASSERT_TRUE(registry.Claim(name(i)));
  registry.SetClaimedVariants(name(1), 99);
  registry.Keep(first);

  registry.RollBack(second);
  EXPECT_EQ(registry.Size(), 40000u);
  for (int i = 0; i < 40000; ++i) ASSERT_TRUE(registry.Contains(name(i))) << i;
  for (int i = 40000; i < 200000; i += 3) ASSERT_FALSE(registry.Contains(name(i))) << i;
  EXPECT_EQ(registry.ClaimedVariants(name(1)), 5u);
  EXPECT_EQ(registry.ClaimedVariants(name(14)), 15u);

  registry.RollBack(first);
  EXPECT_EQ(registry.Size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_FALSE(registry.Claim(name(i))) << i;
  for (int i = 3000; i < 40000; ++i) ASSERT_FALSE(registry.Contains(name(i))) << i;
  EXPECT_EQ(registry.ClaimedVariants(name(1)), 5u);
  EXPECT_EQ(registry.ClaimedVariants(name(2)), 7u);
  EXPECT_EQ(registry.ClaimedVariants(name(14)), 0u);
  // Claimed again, the names taken back are as good as new.
  for (int i = 3000; i < 200000; ++i) ASSERT_TRUE(registry.Claim(name(i))) << i;
  EXPECT_EQ(registry.ClaimedVariants(name(7)), 0u);
  EXPECT_EQ(registry.Size(), 200000u);
}

}  // namespace
}  // namespace unclash
