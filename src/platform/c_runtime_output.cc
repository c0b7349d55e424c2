/*
 * Both standard streams share one helper that writes, flushes at once, and reports any error the
 * stream holds.
 */
#include "platform/c_runtime_output.h"

#include <cstdio>

namespace unclash {

namespace {

bool WriteThrough(std::FILE* stream, std::string_view text) {
  // A failure from an earlier write is still reported, even when nothing new is written.
  if (std::ferror(stream)) return false;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    return false;
  }
  return std::fflush(stream) == 0 && !std::ferror(stream);
}

}  // namespace

bool WriteThroughCRuntime(std::string_view text) { return WriteThrough(stdout, text); }

bool WriteToStandardError(std::string_view text) { return WriteThrough(stderr, text); }

}  // namespace unclash
