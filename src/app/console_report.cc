#include "app/console_report.h"

#include <cstdarg>
#include <cstdio>
#include <new>

namespace unclash {

bool Say(Platform& platform, const char* format, ...) {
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

bool ConsoleReport::Renamed(const std::string&, std::string_view oldName,
                            std::string_view newName) {
  // Both names come from NUL-terminated strings of the walk; %.*s would stop
  // at the first NUL all the same, and names hold none.
  return Say(platform_, "Renamed %.*s to %.*s\n", static_cast<int>(oldName.size()), oldName.data(),
             static_cast<int>(newName.size()), newName.data());
}

bool ConsoleReport::RenameFailed(const std::string& oldPath, const std::string& newPath,
                                 const Status&) {
  return Say(platform_, "\n\n*** Failed to rename: %s\n to %s\n\n", oldPath.c_str(),
             newPath.c_str());
}

bool ConsoleReport::RenameBackFailed(const std::string& newPath, const std::string& oldPath,
                                     const Status&) {
  return Say(platform_, "\n\n*** Failed to rename back: %s\n to %s\n\n", newPath.c_str(),
             oldPath.c_str());
}

bool ConsoleReport::ListingFailed(const std::string& listingPattern, const Status&) {
  return Say(platform_, "ERROR scanning for %s\n", listingPattern.c_str());
}

bool ConsoleReport::Stopped(const Status&) { return true; }

bool ConsoleReport::Usage() { return Say(platform_, "Give directory path as argument.\n"); }

bool ConsoleReport::Summary(bool succeeded, std::int32_t done, std::int32_t skipped) {
  if (succeeded) return Say(platform_, "\n\n(Done %d. Skipped %d.)\n\n", done, skipped);
  return Say(platform_, "\n\n***Failed*** (Done %d. Skipped %d.)\n\n", done, skipped);
}

std::string UntoldAttributesNote(std::size_t count, const std::string& first) {
  return "unclash-preview: the file system does not tell whether " +
         (count == 1 ? std::string("the directory ") + first + " is"
                     : std::to_string(count) + " directories (the first: " + first + ") are") +
         " append-only or immutable: if it is, the renames foreseen there fail in the run.\n";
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
    return Say(platform_, "Why: %s\n", WhyItFailed(cause).c_str());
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
  return Say(platform_, "Would rename %s to %.*s\n", oldPath.c_str(),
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
  // Progress is no part of the report: it is left out when memory is short.
  try {
    const std::string line =
        std::to_string(directories_) + " directories, " + std::to_string(files_) + " files, " +
        std::to_string(renames_) + " renames and " + std::to_string(failures_) +
        " failures foreseen, " +
        std::to_string(static_cast<unsigned long long>(seconds > 0 ? files_ / seconds : 0.0)) +
        " files/s";
    std::string shown = "\r" + line;
    // Over what a longer line before left.
    if (line.size() < shownLength_) shown.append(shownLength_ - line.size(), ' ');
    shownLength_ = line.size();
    WriteToStandardError(shown);
  } catch (const std::bad_alloc&) {
  }
}

bool PreviewReport::Summary(bool succeeded, std::int32_t done, std::int32_t skipped) {
  if (shownLength_ > 0) {
    WriteToStandardError("\r" + std::string(shownLength_, ' ') + "\r");
    shownLength_ = 0;
  }
  if (succeeded) return Say(platform_, "\n\nPreview: (Done %d. Skipped %d.)\n\n", done, skipped);
  return Say(platform_, "\n\nPreview: ***Failed*** (Done %d. Skipped %d.)\n\n", done, skipped);
}

}  // namespace unclash
