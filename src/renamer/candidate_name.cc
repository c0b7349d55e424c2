#include "renamer/candidate_name.h"

namespace unclash {

void BuildCandidate(std::string_view oldName, std::uint64_t counter, std::string& candidate) {
  char digits[16];
  std::size_t count = 0;
  do {
    digits[count++] = "0123456789abcdef"[counter & 0xf];
    counter >>= 4;
  } while (counter != 0);
  const std::size_t dot = oldName.rfind('.');
  const std::size_t stemLength = dot == std::string_view::npos ? oldName.size() : dot;
  candidate.assign(oldName.data(), stemLength);
  candidate += "_n";
  while (count > 0) candidate += digits[--count];
  candidate.append(oldName.data() + stemLength, oldName.size() - stemLength);
}

}  // namespace unclash
