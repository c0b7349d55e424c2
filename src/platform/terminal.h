// Whether the report and what the preview draws on standard error meet on
// one screen.
#ifndef UNCLASH_PLATFORM_TERMINAL_H_
#define UNCLASH_PLATFORM_TERMINAL_H_

#include <string>
#include <string_view>

namespace unclash {

// Whether standard output and standard error are the same terminal (on
// Windows: both the console), so that a line written to one lands on a line
// the other has drawn.
bool StandardOutputSharesTerminal();

// A shell that reads a program's output as text through the console's code
// page and keeps the characters (Windows PowerShell 5.1 with `>`) turns
// its bytes into other characters where they are not ASCII. Puts `text`
// (WTF-8) through that code page back into bytes, in `bytes`, with the
// code page's name in `name`. False where a character has no byte there,
// where the console reads UTF-8, and on hosts with no such code page.
bool BytesThroughConsoleCodePage(std::string_view text, std::string& bytes, std::string& name);

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_TERMINAL_H_
