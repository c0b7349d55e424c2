// unclash-preview [--] DIRECTORY: tells what unclash DIRECTORY would do, and
// touches nothing.
#include "app/command_line.h"
#include "app/console_report.h"
#include "app/run.h"
#include "platform/platform.h"
#include "platform/terminal.h"
#include "platform/unicode.h"
#include "renamer/merge_check.h"
#include "renamer/preview_platform.h"

int main(int argc, char** argv) {
  unclash::PrepareProcess();
  const auto arguments = unclash::CommandLineArguments(argc, argv);
  const unclash::CommandLine request = unclash::ReadPreviewCommandLine(arguments);
  const auto native = unclash::NewNativePlatform();
  switch (request.action) {
    case unclash::CommandLine::Action::kHelp:
      return native->Write(unclash::PreviewHelp()) ? unclash::kExitSuccess : unclash::kExitFailed;
    case unclash::CommandLine::Action::kVersion:
      return native->Write(unclash::VersionText("unclash-preview")) ? unclash::kExitSuccess
                                                                    : unclash::kExitFailed;
    case unclash::CommandLine::Action::kUsageError:
      unclash::WriteToStandardError("unclash-preview: " + request.problem +
                                    "\nTry 'unclash-preview --help' for more information.\n");
      return unclash::kExitUsage;
    case unclash::CommandLine::Action::kRun:
      break;
  }
  unclash::PreviewPlatform preview(*native);
  // What merging the tree into one folder would meet. Its hash is keyed at
  // random, so that no choice of names makes its table slow; a fixed key
  // (where the system gives no randomness) changes no result.
  unclash::HashKey key;
  if (!unclash::FillWithRandomBytes(&key, sizeof key)) key = unclash::HashKey{};
  const std::unique_ptr<unclash::UnicodeKeys> unicode = unclash::NewUnicodeKeys();
  unclash::MergeCheck check(unicode.get(), key);
  unclash::PreviewReport report(preview, unclash::StandardErrorIsTerminal(),
                                unclash::StandardOutputSharesTerminal(), &check);
  const int status = unclash::RunFromCommandLine({arguments[0], request.operands[0]}, preview,
                                                 report, unclash::kToolPrefetch);
  if (preview.UntoldDirectories() > 0) {
    unclash::WriteToStandardError(
        unclash::UntoldAttributesNote(preview.UntoldDirectories(), preview.FirstUntoldDirectory()));
  }
  return status;
}
