#include "app/run.h"

#include <chrono>
#include <cstdint>
#include <new>
#include <string>

#include "app/console_report.h"
#include "renamer/directory_walk.h"
#include "renamer/name_registry.h"

namespace unclash {

namespace {

// A key for the registry's hash that nobody can know in advance. Where the
// system has no randomness to give, the clock and an address still make
// one that differs from run to run.
HashKey RunHashKey() {
  HashKey key;
  if (FillWithRandomBytes(&key, sizeof key)) return key;
  key.k0 = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  key.k1 = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&key));
  return key;
}

}  // namespace

int RunFromCommandLine(const std::vector<std::string>& arguments, Platform& platform,
                       const PrefetchLimits& prefetch, const RenameAheadLimits& renameAhead) {
  ConsoleReport report(platform);
  return RunFromCommandLine(arguments, platform, report, prefetch, renameAhead);
}

int RunFromCommandLine(const std::vector<std::string>& arguments, Platform& platform,
                       RunReport& report, const PrefetchLimits& prefetch,
                       const RenameAheadLimits& renameAhead) {
  if (arguments.size() != 2) {
    report.Usage();
    return kExitUsage;
  }
  std::int32_t skipped = 0;
  std::int32_t done = 0;
  bool succeeded = false;
  try {
    NameRegistry registry(RunHashKey());
    ListingPrefetcher listings(platform, prefetch);
    WalkContext context(listings, report);
    context.renameAhead = renameAhead;
    succeeded = ProcessDirectory(arguments[1], registry, skipped, done, context);
    report.WalkEnded(registry);
  } catch (const std::bad_alloc&) {
    // Out of memory before the walk began: a failed run like any other.
    report.Stopped(Status::OutOfMemory(arguments[1]));
    succeeded = false;
  }
  // A summary that cannot be written leaves the run unconfirmed.
  const bool confirmed = report.Summary(succeeded, done, skipped);
  return succeeded && confirmed ? kExitSuccess : kExitFailed;
}

}  // namespace unclash
