// Names compared as Unicode text rather than as bytes, as the host's
// Unicode library (ICU on Linux, the system's own functions on Windows)
// compares them.
#ifndef UNCLASH_PLATFORM_UNICODE_H_
#define UNCLASH_PLATFORM_UNICODE_H_

#include <memory>
#include <string>
#include <string_view>

namespace unclash {

class UnicodeKeys {
 public:
  virtual ~UnicodeKeys() = default;
  // Sets `key` to the canonical decomposition (NFD) of the UTF-8 `name`,
  // with its letter case folded first where `foldCase`: two names have the
  // same key exactly when they are the same text (but for letter case).
  // Returns false, `key` then unspecified, when `name` is not valid UTF-8 or
  // the key could not be made.
  virtual bool Key(std::string_view name, bool foldCase, std::string& key) const = 0;
};

// The host's; null when it has none to give.
std::unique_ptr<UnicodeKeys> NewUnicodeKeys();

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_UNICODE_H_
