/*
 * Tests the conversion between UTF-16 names and WTF-8 bytes. Fixed cases are checked in both
 * directions, malformed byte strings must be refused, and random UTF-16 strings must round-trip.
 * The cases expect a lone surrogate to take the three-byte form that UTF-8 forbids, so unpaired
 * halves survive the trip.
 */
#include "platform/wtf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace unclash {
namespace {

TEST(Wtf8Test, ConvertsEveryKindOfNameBothWays) {
  struct Case {
    const char* what;
    std::u16string utf16;
    std::string wtf8;
  };
  const Case cases[] = {
      {"empty", u"", ""},
      {"ASCII", u"a.txt", "a.txt"},
      {"Latin-1 and best-fit bait", u"\u0101.txt", "\xc4\x81.txt"},
      {"CJK", u"\u65e5\u672c.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt"},
      {"emoji, a surrogate pair", u"\U0001f600.png", "\xf0\x9f\x98\x80.png"},
      {"lone high surrogate", std::u16string(1, char16_t{0xd83d}) + u".x", "\xed\xa0\xbd.x"},
      {"lone low surrogate", u"a" + std::u16string(1, char16_t{0xde00}), "a\xed\xb8\x80"},
      {"low before high: two lone ones", std::u16string{char16_t{0xde00}, char16_t{0xd83d}},
       "\xed\xb8\x80\xed\xa0\xbd"},
      {"last BMP code point", u"\uffff", "\xef\xbf\xbf"},
      {"last code point", u"\U0010ffff", "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16ToWtf8(c.utf16), c.wtf8) << c.what;
    std::u16string back;
    ASSERT_TRUE(Wtf8ToUtf16(c.wtf8, back)) << c.what;
    EXPECT_EQ(back, c.utf16) << c.what;
  }
}

TEST(Wtf8Test, RefusesBytesThatAreNoForm) {
  // The last entry must be refused because a real pair has its own four-byte form; accepting its
  // halves would give one name two byte forms.
  const char* const invalid[] = {
      "\x80",              // a continuation byte alone
      "\xc3",              // cut short
      "\xc0\xaf",          // overlong
      "\xe0\x80\xaf",      // overlong
      "\xf0\x80\x80\xaf",  // overlong
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xff",
      "\xed\xa0\xbd\xed\xb8\x80",  // a pair written as two halves
  };
  for (const char* bytes : invalid) {
    std::u16string out;
    EXPECT_FALSE(Wtf8ToUtf16(bytes, out)) << bytes;
  }
}

// Any sequence of UTF-16 units, lone surrogates anywhere, comes back
// unchanged.
TEST(Wtf8Test, EveryUtf16StringRoundTrips) {
  // The fixed seed makes every run draw the same strings.
  std::mt19937 random(16);
  for (int round = 0; round < 20000; ++round) {
    std::u16string name;
    const int length = static_cast<int>(random() % 6);
    for (int i = 0; i < length; ++i) {
      // Half of all units come from the two narrow cases, so letters and surrogates, lone or
      // pairing by chance, come up often.
      switch (random() % 4) {
        case 0:
          name += static_cast<char16_t>('a' + random() % 3);
          break;
        case 1:
          name += static_cast<char16_t>(0xd800 + random() % 0x800);  // any surrogate
          break;
        default:
          name += static_cast<char16_t>(random() % 0x10000);
      }
    }
    std::u16string back;
    // ASSERT ends the test at the first failing round instead of reporting thousands.
    ASSERT_TRUE(Wtf8ToUtf16(Utf16ToWtf8(name), back));
    ASSERT_EQ(back, name);
  }
}

}  // namespace
}  // namespace unclash
