/*
 * Writes and recognises numbered variants of a name. BuildCandidate composes the stem before the
 * last dot, "_n", the counter in hexadecimal and the tail from that dot. VariantLength parses the
 * same shape back out of the start of a longer text.
 */
#include "renamer/candidate_name.h"

namespace unclash {

void BuildCandidate(std::string_view oldName, std::uint64_t counter, std::string& candidate) {
  // 16 hex digits hold any 64-bit counter; they are gathered lowest first and written out in
  // reverse, and the do-while writes "0" for a counter of 0.
  char digits[16];
  std::size_t count = 0;
  do {
    digits[count++] = "0123456789abcdef"[counter & 0xf];
    counter >>= 4;
  } while (counter != 0);
  const std::size_t dot = oldName.rfind('.');
  // A leading dot gives an empty stem: ".bashrc" with counter 1 becomes "_n1.bashrc".
  const std::size_t stemLength = dot == std::string_view::npos ? oldName.size() : dot;
  candidate.assign(oldName.data(), stemLength);
  candidate += "_n";
  while (count > 0) candidate += digits[--count];
  candidate.append(oldName.data() + stemLength, oldName.size() - stemLength);
}

std::size_t VariantLength(std::string_view oldName, std::string_view text) {
  const std::size_t dot = oldName.rfind('.');
  const std::string_view stem =
      oldName.substr(0, dot == std::string_view::npos ? oldName.size() : dot);
  const std::string_view rest = oldName.substr(stem.size());
  if (text.substr(0, stem.size()) != stem || text.substr(stem.size(), 2) != "_n") return 0;
  std::size_t at = stem.size() + 2;
  const std::size_t digits = at;
  // Stops after 16 digits, the most a counter has. E.g. "photo.jpg" against "photo_n1f.jpg": the
  // digits end at 9, ".jpg" matches, and the length is 13.
  while (at < text.size() && at - digits < 16 &&
         ((text[at] >= '0' && text[at] <= '9') || (text[at] >= 'a' && text[at] <= 'f'))) {
    ++at;
  }
  // A counter of one digit at least, with no leading zero.
  if (at == digits || (text[digits] == '0' && at - digits > 1)) return 0;
  if (text.substr(at, rest.size()) != rest) return 0;
  return at + rest.size();
}

}  // namespace unclash
