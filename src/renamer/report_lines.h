// The pieces of the lines unclash prints, as the undo reads them back and
// its replay expects them. The run prints them through printf-style
// formats made of exactly these pieces (console_report.cc).
#ifndef UNCLASH_RENAMER_REPORT_LINES_H_
#define UNCLASH_RENAMER_REPORT_LINES_H_

#include <cstddef>
#include <string_view>

namespace unclash {

// "Renamed OLD to NEW\n": bare names.
inline constexpr std::string_view kRenamedStart = "Renamed ";
inline constexpr std::string_view kRenamedTo = " to ";
// "\n\n*** Failed to rename: DIR/OLD\n to DIR/NEW\n\n": full paths.
inline constexpr std::string_view kFailedStart = "\n\n*** Failed to rename: ";
inline constexpr std::string_view kFailedTo = "\n to ";
inline constexpr std::string_view kFailedEnd = "\n\n";
// "\n\n*** Failed to rename back: DIR/NEW\n to DIR/OLD\n\n": full paths; a
// rename made ahead of a failure that could not be taken back.
inline constexpr std::string_view kBackFailedStart = "\n\n*** Failed to rename back: ";
// "ERROR scanning for PATTERN\n".
inline constexpr std::string_view kScanningStart = "ERROR scanning for ";
// "\n\n(Done D. Skipped S.)\n\n" and "\n\n***Failed*** (Done D. Skipped S.)\n\n".
inline constexpr std::string_view kDoneStart = "\n\n(Done ";
inline constexpr std::string_view kFailedDoneStart = "\n\n***Failed*** (Done ";
inline constexpr std::string_view kSkippedPart = ". Skipped ";
inline constexpr std::string_view kSummaryEnd = ".)\n\n";
// The usage line, which is no line of a run.
inline constexpr std::string_view kUsageLine = "Give directory path as argument.\n";

// Whether `text` starts with the variant of `old` ("_n" and a counter
// inserted before the last dot of `old`, which is at `dot` or npos): its
// length, or 0. The comparison stops at the first differing byte.
std::size_t VariantLength(std::string_view old, std::size_t dot, std::string_view text);

// The length of "OLD to NEW\n" at the start of `text` (a rename line after
// its start), where NEW is the variant of OLD, by the first " to " that
// gives one; `old` and `fresh` are set. 0 when none does. A line costs its
// own length.
std::size_t RenamedLength(std::string_view text, std::string_view& old, std::string_view& fresh);

}  // namespace unclash

#endif  // UNCLASH_RENAMER_REPORT_LINES_H_
