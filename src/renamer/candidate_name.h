// The numbered variants of a file name that the name selection offers.
#ifndef UNCLASH_RENAMER_CANDIDATE_NAME_H_
#define UNCLASH_RENAMER_CANDIDATE_NAME_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace unclash {

// The variant of `oldName` with counter `counter`: "_n" and the counter in
// lowercase hexadecimal inserted in front of the last ".", or appended when
// there is no dot ("photo.jpg", 10 -> "photo_na.jpg"; "Makefile", 0 ->
// "Makefile_n0"). Written into `candidate`. A variant depends only on
// `oldName` and `counter`, differs for every counter, and never equals
// `oldName` (it is two bytes and a digit longer).
void BuildCandidate(std::string_view oldName, std::uint64_t counter, std::string& candidate);

// How long the variant of `oldName` at the start of `text` is: the stem of
// `oldName`, "_n", a counter as BuildCandidate() writes it (no leading
// zero), and the rest of `oldName` from its last dot. 0 when `text` does
// not start with such a variant. Only one length can fit.
std::size_t VariantLength(std::string_view oldName, std::string_view text);

}  // namespace unclash

#endif  // UNCLASH_RENAMER_CANDIDATE_NAME_H_
