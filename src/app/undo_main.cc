// unclash-undo [--dry-run] DIRECTORY [REPORT]: puts back what a run of
// unclash on DIRECTORY reported.
#include "app/undo.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  unclash::PrepareProcess();
  const auto native = unclash::NewNativePlatform();
  return unclash::UndoFromCommandLine(unclash::CommandLineArguments(argc, argv), *native);
}
