// One run of the tool, from the command line to the summary.
#ifndef UNCLASH_APP_RUN_H_
#define UNCLASH_APP_RUN_H_

#include <string>
#include <vector>

#include "app/console_report.h"
#include "platform/platform.h"
#include "renamer/listing_prefetcher.h"
#include "renamer/rename_window.h"

namespace unclash {

// Exit statuses of a run.
inline constexpr int kExitSuccess = 0;  // after the "(Done ...)" summary
inline constexpr int kExitFailed = 1;   // after the "***Failed***" summary
inline constexpr int kExitUsage = 2;    // after the usage line

// Checks the command line (exactly one argument, the directory), walks that
// directory with a fresh registry and counters, prints the summary and
// returns the exit status. The argument is used exactly as given. Says it
// all through `report`, unclash's own words unless another is given.
// Listings are read ahead within `prefetch`, renames made ahead within
// `renameAhead`. `arguments` holds the program's name first.
int RunFromCommandLine(const std::vector<std::string>& arguments, Platform& platform,
                       RunReport& report, const PrefetchLimits& prefetch = kNoPrefetch,
                       const RenameAheadLimits& renameAhead = kNoRenameAhead);
int RunFromCommandLine(const std::vector<std::string>& arguments, Platform& platform,
                       const PrefetchLimits& prefetch = kNoPrefetch,
                       const RenameAheadLimits& renameAhead = kNoRenameAhead);

}  // namespace unclash

#endif  // UNCLASH_APP_RUN_H_
