// Names between the UTF-16 of the Windows file system and the bytes the
// renamer works on. WTF-8 is UTF-8 that also carries a lone surrogate (which
// NTFS names may hold) as its own 3-byte sequence, so every UTF-16 string
// has exactly one WTF-8 form and comes back unchanged. The byte order of
// UTF-8 is the order of code points. Pure code, tested on every host.
#ifndef UNCLASH_PLATFORM_WTF8_H_
#define UNCLASH_PLATFORM_WTF8_H_

#include <string>
#include <string_view>

namespace unclash {

// The WTF-8 form of `utf16`. Never fails.
std::string Utf16ToWtf8(std::u16string_view utf16);

// The UTF-16 that `wtf8` is the form of. Returns false, `utf16` then
// undefined, when `wtf8` is not the form of any UTF-16 string (a byte
// sequence that is not UTF-8, an overlong form, a surrogate pair written
// as two 3-byte sequences).
bool Wtf8ToUtf16(std::string_view wtf8, std::u16string& utf16);

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_WTF8_H_
