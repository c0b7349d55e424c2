/*
 * Reads the Linux terminal state with isatty and fstat; the console code page conversion has no
 * counterpart here, so it always returns false.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/terminal.h"

namespace unclash {

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool StandardOutputSharesTerminal() {
  if (isatty(STDOUT_FILENO) != 1 || isatty(STDERR_FILENO) != 1) return false;
  struct stat out;
  struct stat err;
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
  // Both streams are terminals, so equal device numbers mean the same terminal.
  return out.st_rdev == err.st_rdev;
}

bool BytesThroughConsoleCodePage(std::string_view, std::string&, std::string&) { return false; }

}  // namespace unclash
