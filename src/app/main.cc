// unclash DIRECTORY: makes the names of the files below DIRECTORY unique.
#include "app/run.h"
#include "platform/platform.h"
#include "platform/read_ahead_platform.h"

int main(int argc, char** argv) {
  unclash::PrepareProcess();
  const auto native = unclash::NewNativePlatform();
  unclash::ReadAheadPlatform platform(*native, unclash::kToolReadAhead);
  return unclash::RunFromCommandLine(unclash::CommandLineArguments(argc, argv), platform);
}
