// Reads back the report unclash printed, exactly as it printed it, for
// unclash-undo: its renames, its failures (which tell where renaming
// stopped) and its summary.
#ifndef UNCLASH_APP_REPORT_READER_H_
#define UNCLASH_APP_REPORT_READER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "renamer/undo_plan.h"

namespace unclash {

struct ReadReport {
  std::vector<ReportEvent> events;
  bool summary = false;  // the report ends with the run's summary
  // Where the text is none of the run's lines: "" when it all is.
  std::string problem;
  std::size_t problemLine = 0;
};

// Reads `text`, with LF line ends or, where every line ends so, CR LF. A
// name may hold " to " or line feeds: a "Renamed OLD to NEW" line is split
// where NEW is the numbered variant of OLD, which only one split gives. A
// last line cut short (a run that was killed) is passed over.
ReadReport ReadRunReport(std::string_view text);

}  // namespace unclash

#endif  // UNCLASH_APP_REPORT_READER_H_
