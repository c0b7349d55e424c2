#include "app/run.h"

#include <cstdint>
#include <string>

#include "app/console_report.h"
#include "renamer/directory_walk.h"
#include "renamer/name_registry.h"

namespace unclash {

int RunFromCommandLine(int argc, const char* const* argv, Platform& platform) {
  ConsoleReport report(platform);
  if (argc != 2) {
    report.Usage();
    return kExitUsage;
  }
  NameRegistry registry;
  std::int32_t skipped = 0;
  std::int32_t done = 0;
  WalkContext context(platform, report);
  const bool succeeded = ProcessDirectory(std::string(argv[1]), registry, skipped, done, context);
  // A summary that cannot be written leaves the run unconfirmed.
  const bool confirmed = report.Summary(succeeded, done, skipped);
  return succeeded && confirmed ? kExitSuccess : kExitFailed;
}

}  // namespace unclash
