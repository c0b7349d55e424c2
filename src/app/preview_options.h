// unclash-preview's command line, read as GNU tools read theirs (unclash
// itself takes exactly one argument, used as given, and no options).
#ifndef UNCLASH_APP_PREVIEW_OPTIONS_H_
#define UNCLASH_APP_PREVIEW_OPTIONS_H_

#include <string>
#include <vector>

namespace unclash {

struct PreviewRequest {
  enum class Action { kWalk, kHelp, kVersion, kUsageError };
  Action action = Action::kUsageError;
  std::string directory;  // to walk
  std::string problem;    // what was wrong with a usage error
};

// From `arguments` (the program's name first): --help and --version ask for
// themselves, whatever else is there; "--" ends the options, so the next
// argument is the directory even if it starts with "-"; any other argument
// that starts with "-" (but "-" alone) is an unknown option; exactly one
// directory must be given.
PreviewRequest ReadPreviewCommandLine(const std::vector<std::string>& arguments);

// What --help and --version print.
std::string PreviewHelp();
std::string PreviewVersion();

}  // namespace unclash

#endif  // UNCLASH_APP_PREVIEW_OPTIONS_H_
