#include "platform/windows_platform.h"

#include <gtest/gtest.h>

#include <cstring>

namespace unclash {
namespace {

// A directory identity is taken from the 128-bit file identifier, else the
// 64-bit one; an identifier of 0 (none kept) or of all ones (none could be
// established) is no identity: taken for one, it would make every such
// directory the same, and the walk pass over all of them but the first.
TEST(WindowsPlatformTest, DirectoryIdentityFromFileIdentifiers) {
  unsigned char some[16], zero[16], ones[16];
  for (int k = 0; k < 16; ++k) some[k] = static_cast<unsigned char>(k + 1);
  std::memset(zero, 0, sizeof zero);
  std::memset(ones, 0xff, sizeof ones);
  constexpr std::uint64_t kOnes = ~std::uint64_t{0};
  struct Case {
    const char* what;
    bool has128;
    const unsigned char* id128;
    bool has64;
    std::uint64_t index64;
    bool known;
    std::uint64_t volume, index, indexHigh;
  };
  const Case cases[] = {
      {"128-bit", true, some, true, 7, true, 1, 0x0807060504030201ULL, 0x100f0e0d0c0b0a09ULL},
      {"128-bit none, 64-bit", true, zero, true, 7, true, 2, 7, 0},
      {"128-bit unknown, 64-bit", true, ones, true, 7, true, 2, 7, 0},
      {"no 128-bit call, 64-bit", false, some, true, 7, true, 2, 7, 0},
      {"both unknown", true, ones, true, kOnes, false, 0, 0, 0},
      {"64-bit none", false, nullptr, true, 0, false, 0, 0, 0},
      {"neither told", false, nullptr, false, 7, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    DirectoryId id;
    EXPECT_EQ(DirectoryIdFromFileIds(c.has128, 1, c.id128, c.has64, 2, c.index64, id), c.known)
        << c.what;
    if (!c.known) continue;
    EXPECT_EQ(id.volume, c.volume) << c.what;
    EXPECT_EQ(id.index, c.index) << c.what;
    EXPECT_EQ(id.indexHigh, c.indexHigh) << c.what;
  }
}

}  // namespace
}  // namespace unclash
