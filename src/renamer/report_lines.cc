#include "renamer/report_lines.h"

namespace unclash {

namespace {

// Whether `text` is a counter as BuildCandidate() writes it, at the start,
// followed by `rest`; returns the whole length or 0.
std::size_t CounterThen(std::string_view text, std::string_view rest) {
  std::size_t at = 0;
  while (at < text.size() && at < 16 &&
         ((text[at] >= '0' && text[at] <= '9') || (text[at] >= 'a' && text[at] <= 'f'))) {
    ++at;
  }
  if (at == 0 || (text[0] == '0' && at > 1)) return 0;
  return text.substr(at, rest.size()) == rest ? at + rest.size() : 0;
}

}  // namespace

std::size_t VariantLength(std::string_view old, std::size_t dot, std::string_view text) {
  const std::size_t stem = dot == std::string_view::npos ? old.size() : dot;
  if (text.size() < stem + 3 || text.compare(0, stem, old, 0, stem) != 0 ||
      text.compare(stem, 2, "_n") != 0) {
    return 0;
  }
  const std::size_t counter = CounterThen(text.substr(stem + 2), old.substr(stem));
  return counter == 0 ? 0 : stem + 2 + counter;
}

// Each " to " is tried once, with the last dot before it followed as it
// moves.
std::size_t RenamedLength(std::string_view text, std::string_view& old, std::string_view& fresh) {
  std::size_t dot = std::string_view::npos;
  std::size_t scanned = 0;
  for (std::size_t at = text.find(kRenamedTo); at != std::string_view::npos;
       at = text.find(kRenamedTo, at + 1)) {
    for (; scanned < at; ++scanned) {
      if (text[scanned] == '.') dot = scanned;
    }
    const std::string_view candidate = text.substr(0, at);
    const std::string_view rest = text.substr(at + kRenamedTo.size());
    const std::size_t length = VariantLength(candidate, dot, rest);
    if (length == 0 || rest.substr(length, 1) != "\n") continue;
    old = candidate;
    fresh = rest.substr(0, length);
    return at + kRenamedTo.size() + length + 1;
  }
  return 0;
}

}  // namespace unclash
