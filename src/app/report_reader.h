// Reads back the report unclash printed, exactly as it printed it, for
// unclash-undo: its renames, its failures (which tell where renaming
// stopped) and its summary, run by run when several runs were appended to
// one report.
#ifndef UNCLASH_APP_REPORT_READER_H_
#define UNCLASH_APP_REPORT_READER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "renamer/undo_plan.h"

namespace unclash {

// The lines of one run.
struct ReportRun {
  std::vector<ReportEvent> events;
  bool summary = false;  // the run's lines end with its summary
  // Where its lines stand in ReadReport::text: [begin, end). A run without
  // a summary ends with the report, a last line cut short included.
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A rename a run made ahead of a failure and could not take back: the file
// stood as `oldName` in `directory` and stands as `newName`.
struct RenameBackFailed {
  std::string directory;
  std::string oldName;
  std::string newName;
  std::size_t line = 0;  // of the report, where the block starts
};

struct ReadReport {
  // The report as the run printed it: line feeds, the program's bytes;
  // without the blocks of renames back that failed, which are kept below
  // (the rest is what the run would have printed renaming one at a time).
  // The events of `runs` are where their names stand in it.
  std::string text;
  std::vector<RenameBackFailed> renamesBackFailed;
  // In the order they were printed (the newest last).
  std::vector<ReportRun> runs;
  // Where the text is none of the runs' lines: "" when it all is.
  std::string problem;
  std::size_t problemLine = 0;
  // How the report was written when it was not as printed: "" or, for
  // example, "UTF-16LE with a byte-order mark".
  std::string encoding;
  // Whether `text` is the report's bytes as they were read, each where it
  // stood.
  bool asPrinted = false;
};

// Reads `raw`: UTF-8 or UTF-16 (LE or BE) behind a byte-order mark are
// turned back into the bytes printed, and CR LF line ends into line feeds
// where every line ends so. A name may hold " to " or line feeds: a
// "Renamed OLD to NEW" line is split where NEW is the numbered variant of
// OLD, the first such split (the undo's replay proves it). A last line cut
// short (a run that was killed) is passed over. Time proportional to the
// report's length. Without `events`, the runs are found and their lines
// checked, and hold no events (8 bytes a line).
ReadReport ReadRunReport(std::string raw, bool events = true);

// Finds the runs of `report` again, with their events, in its text as it
// stands.
void ReadEvents(ReadReport& report);

}  // namespace unclash

#endif  // UNCLASH_APP_REPORT_READER_H_
