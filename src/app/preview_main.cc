// unclash-preview DIRECTORY: tells what unclash DIRECTORY would do, and
// touches nothing.
#include "app/console_report.h"
#include "app/preview_platform.h"
#include "app/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  unclash::PrepareProcess();
  const auto native = unclash::NewNativePlatform();
  unclash::PreviewPlatform preview(*native);
  unclash::PreviewReport report(preview);
  return unclash::RunFromCommandLine(unclash::CommandLineArguments(argc, argv), preview, report,
                                     unclash::kToolPrefetch);
}
