#include "app/console_report.h"

#include <cstdarg>
#include <cstdio>
#include <new>

namespace unclash {

namespace {

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
bool Print(Platform& platform, const char* format, ...) {
  char small[512];
  std::va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(small, sizeof small, format, arguments);
  va_end(arguments);
  if (length < 0) return false;
  if (static_cast<std::size_t>(length) < sizeof small) {
    return platform.Write(std::string_view(small, static_cast<std::size_t>(length)));
  }
  std::string large;
  try {
    large.resize(static_cast<std::size_t>(length) + 1);
  } catch (const std::bad_alloc&) {
    return false;  // the line is lost like any line that cannot be written
  }
  va_start(arguments, format);
  std::vsnprintf(large.data(), large.size(), format, arguments);
  va_end(arguments);
  large.pop_back();
  return platform.Write(large);
}

}  // namespace

bool ConsoleReport::Renamed(const std::string&, std::string_view oldName,
                            std::string_view newName) {
  // Both names come from NUL-terminated strings of the walk; %.*s would stop
  // at the first NUL all the same, and names hold none.
  return Print(platform_, "Renamed %.*s to %.*s\n", static_cast<int>(oldName.size()),
               oldName.data(), static_cast<int>(newName.size()), newName.data());
}

bool ConsoleReport::RenameFailed(const std::string& oldPath, const std::string& newPath,
                                 const Status&) {
  return Print(platform_, "\n\n*** Failed to rename: %s\n to %s\n\n", oldPath.c_str(),
               newPath.c_str());
}

bool ConsoleReport::ListingFailed(const std::string& listingPattern, const Status&) {
  return Print(platform_, "ERROR scanning for %s\n", listingPattern.c_str());
}

bool ConsoleReport::Stopped(const Status&) { return true; }

bool ConsoleReport::Usage() { return Print(platform_, "Give directory path as argument.\n"); }

bool ConsoleReport::Summary(bool succeeded, std::int32_t done, std::int32_t skipped) {
  if (succeeded) return Print(platform_, "\n\n(Done %d. Skipped %d.)\n\n", done, skipped);
  return Print(platform_, "\n\n***Failed*** (Done %d. Skipped %d.)\n\n", done, skipped);
}

bool PreviewReport::Renamed(const std::string& directory, std::string_view oldName,
                            std::string_view newName) {
  const std::string oldPath = ChildPath(directory, oldName);
  return Print(platform_, "Would rename %s to %.*s\n", oldPath.c_str(),
               static_cast<int>(newName.size()), newName.data());
}

bool PreviewReport::Summary(bool succeeded, std::int32_t done, std::int32_t skipped) {
  if (succeeded) return Print(platform_, "\n\nPreview: (Done %d. Skipped %d.)\n\n", done, skipped);
  return Print(platform_, "\n\nPreview: ***Failed*** (Done %d. Skipped %d.)\n\n", done, skipped);
}

}  // namespace unclash
