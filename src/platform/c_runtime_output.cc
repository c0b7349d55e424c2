#include "platform/c_runtime_output.h"

#include <cstdio>

namespace unclash {

bool WriteThroughCRuntime(std::string_view text) {
  if (std::ferror(stdout)) return false;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return false;
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace unclash
