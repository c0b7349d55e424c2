// unclash-preview without its merge warnings: the same walk and report, no
// merge check fed. For measuring what the check costs only: run it and
// build/unclash-preview in turn on one tree (warm, standard output to
// /dev/null), under /usr/bin/time -v for the peak memory of each.
#include "app/console_report.h"
#include "app/run.h"
#include "platform/platform.h"
#include "platform/terminal.h"
#include "renamer/preview_platform.h"

int main(int argc, char** argv) {
  unclash::PrepareProcess();
  const auto native = unclash::NewNativePlatform();
  unclash::PreviewPlatform preview(*native);
  unclash::PreviewReport report(preview, unclash::StandardErrorIsTerminal(),
                                unclash::StandardOutputSharesTerminal(), nullptr);
  return unclash::RunFromCommandLine(unclash::CommandLineArguments(argc, argv), preview, report,
                                     unclash::kToolPrefetch);
}
