// unclash DIRECTORY: makes the names of the files below DIRECTORY unique.
#include "app/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  unclash::PrepareProcess();
  const auto native = unclash::NewNativePlatform();
  return unclash::RunFromCommandLine(unclash::CommandLineArguments(argc, argv), *native,
                                     unclash::kToolPrefetch, unclash::kToolRenameAhead);
}
