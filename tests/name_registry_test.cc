#include "renamer/name_registry.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace unclash
