/*
 * Checks the keyed name hash in three ways: SipHash<2, 4> against a published table of outputs,
 * NameHash against fixed outputs, and a check that a different key or name gives a different
 * NameHash result.
 */
#include "renamer/name_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace unclash {
namespace {

// The published vectors: key 00 01 .. 0f, messages 00 01 .. of each length.
TEST(NameHashTest, SipHash24MatchesTheReferenceVectors) {
  const HashKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const std::uint64_t expected[] = {
      0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
      0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
      0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
      0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
      0x3f2acc7f57c29bdbULL};
  std::string message;
  for (const std::uint64_t value : expected) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((SipHash<2, 4>(key, message)), value) << message.size();
    // The byte is appended after the check, so the first entry is for the empty message and each
    // later one is for a message one byte longer.
    message += static_cast<char>(message.size());
  }
}

TEST(NameHashTest, SipHash13MatchesTheReferenceVectors) {
  const HashKey zero;
  EXPECT_EQ(NameHash(zero, ""), 0xd1fba762150c532cULL);
  EXPECT_EQ(NameHash(zero, "siphash"), 0x8264ceeccb16bcbeULL);
  EXPECT_EQ(NameHash(zero, "digest-sip_hash"), 0xce31007e34130c0aULL);
}

TEST(NameHashTest, KeyChangesTheHash) {
  // Keys 2 and 3 differ in one bit, as do the last bytes 't' and 'u'.
  EXPECT_NE(NameHash(HashKey{1, 2}, "a.txt"), NameHash(HashKey{1, 3}, "a.txt"));
  EXPECT_NE(NameHash(HashKey{1, 2}, "a.txt"), NameHash(HashKey{1, 2}, "a.txu"));
}

}  // namespace
}  // namespace unclash
