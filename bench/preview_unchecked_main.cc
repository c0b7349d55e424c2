// unclash-preview without its merge warnings: the same walk and report, no
// merge check fed. For measuring what the check costs only.
#include "app/console_report.h"
#include "app/preview_platform.h"
#include "app/run.h"
#include "platform/platform.h"
#include "platform/terminal.h"

int main(int argc, char** argv) {
  unclash::PrepareProcess();
  const auto native = unclash::NewNativePlatform();
  unclash::PreviewPlatform preview(*native);
  unclash::PreviewReport report(preview, unclash::StandardErrorIsTerminal(),
                                unclash::StandardOutputSharesTerminal(), nullptr);
  return unclash::RunFromCommandLine(unclash::CommandLineArguments(argc, argv), preview, report,
                                     unclash::kToolPrefetch);
}
