#include "renamer/sorted_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace unclash {
namespace {

using testing::MakeSortedNames;

TEST(SortedNamesTest, OrdersBytesUnsignedWithPrefixFirstAndDropsRepeats) {
  SortedNames names = MakeSortedNames({"b", "\xff", "a.txt", "B", "a", "a", "a_n0.txt", "\x01"});
  std::vector<std::string> order;
  for (; !names.Empty(); names.RemoveSmallest()) order.emplace_back(names.Smallest());
  EXPECT_EQ(order, (std::vector<std::string>{"\x01", "B", "a", "a.txt", "a_n0.txt", "b", "\xff"}));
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
