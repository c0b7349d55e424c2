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

std::string WhyItFailed(const Status& cause) {
  std::string why;
  if (cause.operation() == Operation::kAllocate) {
    why = "out of memory";
  } else if (cause.code() != 0) {
    why = SystemMessage(cause.code());
  }
  if (!cause.reason().empty()) why += (why.empty() ? "" : ": ") + cause.reason();
  return why.empty() ? "the system gave no reason" : why;
}

bool PreviewReport::Why(const Status& cause) {
  try {
    return Print(platform_, "Why: %s\n", WhyItFailed(cause).c_str());
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void PreviewReport::Entered(const std::string&, std::size_t files) {
  ++directories_;
  files_ += files;
  ShowProgress();
}

bool PreviewReport::Renamed(const std::string& directory, std::string_view oldName,
                            std::string_view newName) {
  ++renames_;
  ShowProgress();
  const std::string oldPath = ChildPath(directory, oldName);
  return Print(platform_, "Would rename %s to %.*s\n", oldPath.c_str(),
               static_cast<int>(newName.size()), newName.data());
}

bool PreviewReport::RenameFailed(const std::string& oldPath, const std::string& newPath,
                                 const Status& cause) {
  ++failures_;
  ShowProgress();
  return ConsoleReport::RenameFailed(oldPath, newPath, cause) && Why(cause);
}

bool PreviewReport::ListingFailed(const std::string& listingPattern, const Status& cause) {
  ++failures_;
  ShowProgress();
  return ConsoleReport::ListingFailed(listingPattern, cause) && Why(cause);
}

void PreviewReport::ShowProgress() {
  if (!showProgress_) return;
  const auto now = std::chrono::steady_clock::now();
  if (shownLength_ > 0 && now - shown_ < std::chrono::milliseconds(100)) return;
  shown_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  char line[160];
  const int length = std::snprintf(
      line, sizeof line,
      "%zu directories, %zu files, %zu renames and %zu failures foreseen, %.0f files/s",
      directories_, files_, renames_, failures_, seconds > 0 ? files_ / seconds : 0.0);
  if (length <= 0) return;
  std::string shown = "\r";
  shown.append(line, static_cast<std::size_t>(length));
  // Over what a longer line before left.
  if (static_cast<std::size_t>(length) < shownLength_) {
    shown.append(shownLength_ - static_cast<std::size_t>(length), ' ');
  }
  shownLength_ = static_cast<std::size_t>(length);
  WriteToStandardError(shown);
}

bool PreviewReport::Summary(bool succeeded, std::int32_t done, std::int32_t skipped) {
  if (shownLength_ > 0) {
    WriteToStandardError("\r" + std::string(shownLength_, ' ') + "\r");
    shownLength_ = 0;
  }
  if (succeeded) return Print(platform_, "\n\nPreview: (Done %d. Skipped %d.)\n\n", done, skipped);
  return Print(platform_, "\n\nPreview: ***Failed*** (Done %d. Skipped %d.)\n\n", done, skipped);
}

}  // namespace unclash
