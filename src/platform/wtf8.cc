/*
 * Converts between UTF-16 units and WTF-8 bytes. Utf16ToWtf8 joins each well-formed surrogate pair
 * into one code point and encodes every other unit as it stands through Append, so it accepts any
 * input. Wtf8ToUtf16 decodes one sequence at a time, refuses every byte form Utf16ToWtf8 could not
 * have written, and splits code points past U+FFFF back into pairs.
 */
#include "platform/wtf8.h"

namespace unclash {

namespace {

bool IsHighSurrogate(char32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// Encodes a code point of at most 21 bits in 1 to 4 bytes chosen by its range; a surrogate unit
// lies below 0x10000 and so takes 3 bytes like any other.
void Append(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

}  // namespace

std::string Utf16ToWtf8(std::u16string_view utf16) {
  std::string out;
  // At least one byte per unit; longer sequences grow the string as needed.
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t code = utf16[i];
    if (IsHighSurrogate(code) && i + 1 < utf16.size() && IsLowSurrogate(utf16[i + 1])) {
      // E.g. D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 gives U+1F600.
      code = 0x10000 + ((code - 0xd800) << 10) + (utf16[i + 1] - 0xdc00);
      ++i;
    }
    Append(code, out);  // a lone surrogate as its own 3 bytes
  }
  return out;
}

bool Wtf8ToUtf16(std::string_view wtf8, std::u16string& utf16) {
  utf16.clear();
  bool afterHigh = false;  // the last unit written was a lone high surrogate
  for (std::size_t i = 0; i < wtf8.size();) {
    const auto lead = static_cast<unsigned char>(wtf8[i]);
    std::size_t length;
    char32_t code;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused.
    if (i + length > wtf8.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(wtf8[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Overlong forms and code points past Unicode have no UTF-16 to be.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff))) {
      return false;
    }
    // A pair must be written as one 4-byte sequence, never as two halves.
    if (afterHigh && IsLowSurrogate(code)) return false;
    // Any other code, a 4-byte one included, clears the flag, so only a high and a low half
    // written as two adjacent 3-byte sequences are refused.
    afterHigh = IsHighSurrogate(code);
    if (code >= 0x10000) {
      // E.g. U+1F600: 0xF600 >> 10 is 0x3D, giving D83D; 0xF600 & 0x3FF is 0x200, giving DE00.
      utf16 += static_cast<char16_t>(0xd800 + ((code - 0x10000) >> 10));
      utf16 += static_cast<char16_t>(0xdc00 + ((code - 0x10000) & 0x3ff));
    } else {
      utf16 += static_cast<char16_t>(code);
    }
    i += length;
  }
  return true;
}

}  // namespace unclash
