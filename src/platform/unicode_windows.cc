// Unicode keys from the system: NormalizeString and LCMapStringEx.
#include <windows.h>

#include <string>

#include "platform/unicode.h"

namespace unclash {

namespace {

// `text` decomposed (NFD) into `decomposed`.
bool Decompose(const std::wstring& text, std::wstring& decomposed) {
  if (text.empty()) {
    decomposed.clear();
    return true;
  }
  const int length = static_cast<int>(text.size());
  // The first call, with no buffer, only estimates the size, and the estimate may fall short of
  // what normalizing produces.
  int size = NormalizeString(NormalizationD, text.data(), length, nullptr, 0);
  // Up to four tries: when a try fails for want of room, the negated return is the next size to
  // try; a size of zero or less, or any other error, ends in false.
  for (int tries = 0; tries < 4 && size > 0; ++tries) {
    decomposed.resize(static_cast<std::size_t>(size));
    const int made = NormalizeString(NormalizationD, text.data(), length, decomposed.data(), size);
    if (made > 0) {
      // The estimate can exceed what was written, so the string is cut to the count made.
      decomposed.resize(static_cast<std::size_t>(made));
      return true;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    size = -made;  // the system's new estimate
  }
  return false;
}

bool Lower(const std::wstring& text, std::wstring& lowered) {
  if (text.empty()) {
    lowered.clear();
    return true;
  }
  const int length = static_cast<int>(text.size());
  // The invariant locale gives the same key whatever the user's locale; the first call, with no
  // buffer, returns the size needed.
  const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), length,
                                 nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return false;
  lowered.resize(static_cast<std::size_t>(size));
  const int made = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), length,
                                 lowered.data(), size, nullptr, nullptr, 0);
  if (made <= 0) return false;
  lowered.resize(static_cast<std::size_t>(made));
  return true;
}

class WindowsKeys final : public UnicodeKeys {
 public:
  // The function try block turns a failed allocation of any string here into false.
  bool Key(std::string_view name, bool foldCase, std::string& key) const override try {
    key.clear();
    // The empty name has the empty key; the conversion below would return zero for it, which reads
    // as failure.
    if (name.empty()) return true;
    const int length = static_cast<int>(name.size());
    // Not valid UTF-8 (the walk's WTF-8 for names that are not valid
    // UTF-16 among it): refused.
    const int units =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), length, nullptr, 0);
    if (units <= 0) return false;
    std::wstring text(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), length, text.data(), units);
    std::wstring decomposed;
    if (!Decompose(text, decomposed)) return false;
    if (foldCase) {
      // Lowering can undo a decomposition, so the lowered text, held in `text`, is decomposed once
      // more.
      if (!Lower(decomposed, text) || !Decompose(text, decomposed)) return false;
    }
    // WideCharToMultiByte would return zero for an empty input, which reads as failure, so an
    // empty result is answered here.
    if (decomposed.empty()) return true;
    const int wide = static_cast<int>(decomposed.size());
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, decomposed.data(), wide, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    key.resize(static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, decomposed.data(), wide, key.data(), bytes, nullptr, nullptr);
    return true;
  } catch (...) {
    return false;
  }
};

}  // namespace

// Never null here, unlike the ICU build.
std::unique_ptr<UnicodeKeys> NewUnicodeKeys() { return std::make_unique<WindowsKeys>(); }

}  // namespace unclash
