// unclash-undo [--dry-run] DIRECTORY [REPORT]: puts back every rename that a
// run of unclash on DIRECTORY reported, from the report alone (REPORT, or
// standard input), with the same never-replacing rename.
#ifndef UNCLASH_APP_UNDO_H_
#define UNCLASH_APP_UNDO_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace unclash {

// Reads the report and proves the whole undo before renaming anything; on
// the first line that does not fit the tree it renames nothing, says which
// line and why on standard error, and returns 1. Otherwise it renames each
// file back (a complete run's in the run's order, a run cut short last
// first), printing "Restored PATH to OLD" (PATH the file as it stood) for
// each and a summary, and returns 0; a rename that fails stops it at once
// with both paths and why, status 1. Run again with the same report after
// such a stop, it finds the renames already put back and finishes the
// rest. Of a run killed, the rename it made first past its report is put
// back too; further renames it made ahead of its report are named (status
// 1), and put back with --unreported. With --dry-run it prints the same
// and renames nothing. `arguments` holds the program's name first.
int UndoFromCommandLine(const std::vector<std::string>& arguments, Platform& platform);

// The same, given the report's `text` and the directory `root`; where
// `file` is the report's, open, pieces of a long report are let go of and
// read again from it as the undo goes.
int UndoReport(const std::string& root, std::string text, bool dryRun, Platform& platform,
               bool unreported = false, ReportFile* file = nullptr);

// What --help prints.
std::string UndoHelp();

}  // namespace unclash

#endif  // UNCLASH_APP_UNDO_H_
