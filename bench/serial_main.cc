// unclash as it runs without listing ahead: the same walk on one thread,
// each directory listed when the walk reaches it. For measuring only.
#include "app/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  unclash::PrepareProcess();
  const auto native = unclash::NewNativePlatform();
  return unclash::RunFromCommandLine(unclash::CommandLineArguments(argc, argv), *native,
                                     unclash::kNoPrefetch);
}
