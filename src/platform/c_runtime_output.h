// Standard output through the C runtime, for the hosts whose own
// WriteToStandardOutput() uses it; standard error likewise for every host.
#ifndef UNCLASH_PLATFORM_C_RUNTIME_OUTPUT_H_
#define UNCLASH_PLATFORM_C_RUNTIME_OUTPUT_H_

#include <string_view>

namespace unclash {

// Writes `text` to stdout in whatever mode the runtime has it and flushes it
// at once, so that the report is never behind the tree. Returns false when
// the stream has failed, now or before.
bool WriteThroughCRuntime(std::string_view text);

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_C_RUNTIME_OUTPUT_H_
