#include "app/command_line.h"

namespace unclash {

CommandLine ReadCommandLine(const std::vector<std::string>& arguments,
                            const std::set<std::string>& known, std::size_t fewest,
                            std::size_t most) {
  CommandLine line;
  bool options = true;
  std::string unknown;
  for (std::size_t k = 1; k < arguments.size(); ++k) {
    const std::string& argument = arguments[k];
    if (options && argument == "--") {
      options = false;
    } else if (options && argument == "--help") {
      line.action = CommandLine::Action::kHelp;
      return line;
    } else if (options && argument == "--version") {
      line.action = CommandLine::Action::kVersion;
      return line;
    } else if (options && known.count(argument) != 0) {
      line.flags.insert(argument);
    } else if (options && argument.size() > 1 && argument[0] == '-') {
      if (unknown.empty()) unknown = argument;
    } else {
      line.operands.push_back(argument);
    }
  }
  if (!unknown.empty()) {
    line.problem =
        (unknown.compare(0, 2, "--") == 0 ? "unrecognized option '" : "invalid option '") +
        unknown + "'";
  } else if (line.operands.size() < fewest) {
    line.problem = "missing directory";
  } else if (line.operands.size() > most) {
    line.problem = "extra operand '" + line.operands[most] + "'";
  } else {
    line.action = CommandLine::Action::kRun;
  }
  return line;
}

CommandLine ReadPreviewCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line = ReadCommandLine(arguments, {}, 1, 1);
  if (line.action == CommandLine::Action::kUsageError && line.operands.size() > 1) {
    line.problem = "one directory only: " + line.problem;
  }
  return line;
}

std::string QuotationMarkTrap(const std::string& path) {
#if defined(_WIN32)
  if (path.find('"') != std::string::npos) {
    return "the path holds a quotation mark, which no Windows name holds: a quoted path that "
           "ends in a backslash, as \"D:\\My Photos\\\", reaches the program as D:\\My "
           "Photos\" (the backslash keeps the closing quotation mark, and the rest of the line "
           "joins the path). Leave out that last backslash: \"D:\\My Photos\"";
  }
#else
  static_cast<void>(path);
#endif
  return std::string();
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

std::string VersionText(const std::string& program) {
  return program + " (unclash) " UNCLASH_VERSION
                   "\n"
                   "Copyright 2026 The unclash developers.\n"
                   "Released under the MIT (Expat) licence.\n";
}

}  // namespace unclash
