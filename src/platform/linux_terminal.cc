// Linux: whether the standard streams are terminals.
#include <unistd.h>

#include "platform/platform.h"

namespace unclash {

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

}  // namespace unclash
