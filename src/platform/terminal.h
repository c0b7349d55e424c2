// Whether the report and what the preview draws on standard error meet on
// one screen.
#ifndef UNCLASH_PLATFORM_TERMINAL_H_
#define UNCLASH_PLATFORM_TERMINAL_H_

namespace unclash {

// Whether standard output and standard error are the same terminal (on
// Windows: both the console), so that a line written to one lands on a line
// the other has drawn.
bool StandardOutputSharesTerminal();

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_TERMINAL_H_
