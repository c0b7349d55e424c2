// The command lines of the programs beside unclash (unclash-preview,
// unclash-undo), read as GNU tools read theirs. unclash itself takes
// exactly one argument, used as given, and no options.
#ifndef UNCLASH_APP_COMMAND_LINE_H_
#define UNCLASH_APP_COMMAND_LINE_H_

#include <set>
#include <string>
#include <vector>

namespace unclash {

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kUsageError };
  Action action = Action::kUsageError;
  std::set<std::string> flags;        // of those the program knows, as given
  std::vector<std::string> operands;  // in order
  std::string problem;                // what was wrong with a usage error
};

// From `arguments` (the program's name first): --help and --version ask for
// themselves, whatever else is there; "--" ends the options, so what comes
// after is an operand even if it starts with "-"; `known` are the program's
// own flags; any other argument that starts with "-" (but "-" alone) is an
// unknown option; between `fewest` and `most` operands must be given.
CommandLine ReadCommandLine(const std::vector<std::string>& arguments,
                            const std::set<std::string>& known, std::size_t fewest,
                            std::size_t most);

// unclash-preview's: one directory, no flags of its own.
CommandLine ReadPreviewCommandLine(const std::vector<std::string>& arguments);

// On Windows, what happened to an argument `path` that holds a quotation
// mark, which no Windows name holds: cmd's "D:\My Photos\" reaches the
// program as D:\My Photos" (a backslash before the closing quotation mark
// makes it part of the argument), so it names no folder; and how to give
// it. Empty for any other path, and on other systems.
std::string QuotationMarkTrap(const std::string& path);

// What --help and --version print for unclash-preview.
std::string PreviewHelp();
// "PROGRAM (unclash) VERSION", the copyright and the licence.
std::string VersionText(const std::string& program);

}  // namespace unclash

#endif  // UNCLASH_APP_COMMAND_LINE_H_
