#include "renamer/sorted_names.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace unclash {
namespace {

using testing::MakeSortedNames;

// The names of `names` as SortedNames gives them out, and as std::set
// orders them (unsigned bytes, a prefix first, each once): "" when the
// two agree, else both.
std::string CompareWithSet(const std::vector<std::string>& names) {
  SortedNames set = MakeSortedNames(names);
  std::vector<std::string> order;
  for (; !set.Empty(); set.RemoveSmallest()) order.emplace_back(set.Smallest());
  const std::set<std::string> expected(names.begin(), names.end());
  if (order == std::vector<std::string>(expected.begin(), expected.end())) return "";
  return ::testing::PrintToString(order) + "\nbut std::set gives\n" +
         ::testing::PrintToString(expected);
}

TEST(SortedNamesTest, OrdersBytesUnsignedWithPrefixFirstAndDropsRepeats) {
  SortedNames names = MakeSortedNames({"b", "\xff", "a.txt", "B", "a", "a", "a_n0.txt", "\x01"});
  std::vector<std::string> order;
  for (; !names.Empty(); names.RemoveSmallest()) order.emplace_back(names.Smallest());
  EXPECT_EQ(order, (std::vector<std::string>{"\x01", "B", "a", "a.txt", "a_n0.txt", "b", "\xff"}));
}

// Long runs of names that share their first 8 bytes and more are ordered
// as plain unsigned byte strings too, a shorter prefix first, repeats once.
TEST(SortedNamesTest, NamesSharingLongPrefixesKeepByteOrder) {
  std::mt19937 random(8);
  const std::string bytes = std::string("\x01a\x7f\x80\xff");
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) {
      std::string name = "Report_2024-";  // 12 shared bytes
      name.resize(random() % 14);         // some shorter than the prefix
      const int tail = static_cast<int>(random() % 12);
      for (int k = 0; k < tail; ++k) name += bytes[random() % bytes.size()];
      names.push_back(name);
    }
    ASSERT_EQ(CompareWithSet(names), "") << round;
  }
}

// Listings large enough to be sorted by their keys' bytes rather than by
// comparisons keep the same order.
TEST(SortedNamesTest, LargeListingsKeepByteOrder) {
  std::mt19937 random(9);
  const std::string bytes = std::string("\x01") + "aZ._\x7f\x80\xc3\xff";
  for (const std::size_t count : {2047, 2048, 30000}) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = i % 3 == 0 ? "Report_" : "";
      const int length = static_cast<int>(random() % 14);
      for (int k = 0; k < length; ++k) name += bytes[random() % bytes.size()];
      names.push_back(name);
    }
    ASSERT_EQ(CompareWithSet(names), "") << count;
  }
}

TEST(SortedNamesTest, ContainsOnlyNamesNotYetRemoved) {
  SortedNames names = MakeSortedNames({"a", "c", "e", "g", "i"});
  names.RemoveSmallest();
  for (const char* present : {"c", "e", "g", "i"}) EXPECT_TRUE(names.Contains(present));
  for (const char* absent : {"a", "b", "d", "h", "j", "", "cc"}) {
    EXPECT_FALSE(names.Contains(absent)) << absent;
  }
}

}  // namespace
}  // namespace unclash
