// Unicode keys from ICU.
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "platform/unicode.h"

namespace unclash {

namespace {

// U8_NEXT steps one code point at a time and yields a negative value for a malformed or truncated
// sequence, so one bad byte rejects the whole name; an empty name passes.
bool ValidUtf8(std::string_view name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return false;
  }
  return true;
}

class IcuKeys final : public UnicodeKeys {
 public:
  // Keeps a reference to ICU's shared NFD instance, which ICU owns, so nothing is freed here.
  explicit IcuKeys(const icu::Normalizer2& nfd) : nfd_(nfd) {}

  bool Key(std::string_view name, bool foldCase, std::string& key) const override {
    if (!ValidUtf8(name)) return false;
    UErrorCode error = U_ZERO_ERROR;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
    // ICU reports failure through `error` instead of throwing, so the fold and the second pass run
    // only while `error` still shows success.
    text = nfd_.normalize(text, error);
    if (foldCase && U_SUCCESS(error)) {
      // Folding can undo a decomposition (as of U+0345), so once more.
      text.foldCase(U_FOLD_CASE_DEFAULT);
      text = nfd_.normalize(text, error);
    }
    // A bogus string marks a failed allocation inside UnicodeString, which `error` need not show.
    if (U_FAILURE(error) || text.isBogus()) return false;
    key.clear();
    text.toUTF8String(key);
    return true;
  }

 private:
  const icu::Normalizer2& nfd_;
};

}  // namespace

std::unique_ptr<UnicodeKeys> NewUnicodeKeys() {
  UErrorCode error = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(error);
  if (U_FAILURE(error) || nfd == nullptr) return nullptr;
  return std::make_unique<IcuKeys>(*nfd);
}

}  // namespace unclash
