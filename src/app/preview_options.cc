/*
 * Reads unclash-preview's arguments into a PreviewRequest and supplies the help and version texts.
 * ReadPreviewCommandLine scans the arguments after the program's name once: it returns at the
 * first --help or --version, and otherwise collects operands and the first unknown option, then
 * settles on one problem or on the walk.
 */
#include "app/preview_options.h"

namespace unclash {

PreviewRequest ReadPreviewCommandLine(const std::vector<std::string>& arguments) {
  PreviewRequest request;
  std::vector<std::string> operands;
  // Stays true until "--"; after it every argument, even "--help" or "-x", is taken as an operand.
  bool options = true;
  std::string unknown;
  for (std::size_t k = 1; k < arguments.size(); ++k) {
    const std::string& argument = arguments[k];
    if (options && argument == "--") {
      options = false;
    } else if (options && argument == "--help") {
      // Wins over anything before it, an unknown option included: "-x --help" asks for help.
      request.action = PreviewRequest::Action::kHelp;
      return request;
    } else if (options && argument == "--version") {
      request.action = PreviewRequest::Action::kVersion;
      return request;
    } else if (options && argument.size() > 1 && argument[0] == '-') {
      // Only the first unknown option is kept: "-x --y dir" gives "invalid option '-x'". A lone
      // "-" has size 1 and falls through to the operands.
      if (unknown.empty()) unknown = argument;
    } else {
      operands.push_back(argument);
    }
  }
  // Checked in this order: an unknown option, then no operand, then more than one ("a b" names
  // 'b'); the action stays kUsageError unless all three pass.
  if (!unknown.empty()) {
    request.problem =
        (unknown.compare(0, 2, "--") == 0 ? "unrecognized option '" : "invalid option '") +
        unknown + "'";
  } else if (operands.empty()) {
    request.problem = "missing directory";
  } else if (operands.size() > 1) {
    request.problem = "one directory only: extra operand '" + operands[1] + "'";
  } else {
    request.action = PreviewRequest::Action::kWalk;
    request.directory = operands[0];
  }
  return request;
}

std::string PreviewHelp() {
  return "Usage: unclash-preview [--] DIRECTORY\n"
         "Show what 'unclash DIRECTORY' would rename, changing nothing.\n"
         "\n"
         "Walks DIRECTORY exactly as unclash would and prints, for each file the run\n"
         "would rename, \"Would rename PATH to NEW\"; each failure the run would meet,\n"
         "followed by a line \"Why: ...\" that says why; and the run's summary after\n"
         "\"Preview: \". On a terminal it shows its progress on standard error.\n"
         "\n"
         "      --help     show this help and exit\n"
         "      --version  show the version and exit\n"
         "      --         end of options: the next argument is the directory\n"
         "\n"
         "Exit status: 0 if the run would succeed, 1 if it would fail, 2 for a\n"
         "command line that is not as above.\n"
         "unclash itself takes exactly one argument, used as given, and no options.\n";
}

std::string PreviewVersion() {
  return "unclash-preview (unclash) " UNCLASH_VERSION
         "\n"
         "Copyright 2026 The unclash developers.\n"
         "Released under the MIT (Expat) licence.\n";
}

}  // namespace unclash
