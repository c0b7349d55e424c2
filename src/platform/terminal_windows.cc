#include <windows.h>

#include "platform/terminal.h"

namespace unclash {

bool StandardOutputSharesTerminal() {
  // A process has one console: two handles that both are one are it.
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 &&
         GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace unclash
