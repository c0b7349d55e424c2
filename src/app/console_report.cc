#include "app/console_report.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "app/command_line.h"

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
  const std::string trap = QuotationMarkTrap(cause.path());
  if (!trap.empty()) why += (why.empty() ? "" : ": ") + trap;
  return why.empty() ? "the system gave no reason" : why;
}

bool PreviewReport::Why(const Status& cause) {
  try {
    return Say(platform_, "Why: %s\n", WhyItFailed(cause).c_str());
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void PreviewReport::Entered(const std::string& directory, const DirectoryListing& listing) {
  ++directories_;
  files_ += listing.files.Size();
  ShowProgress();
  if (check_ == nullptr) return;
  try {
    check_->Entered(directory);
  } catch (const std::bad_alloc&) {
    check_ = nullptr;  // the warnings are no part of the report
  }
}

void PreviewReport::Settled(const std::string&, std::string_view oldName,
                            std::string_view finalName) {
  if (check_ == nullptr) return;
  try {
    check_->Settled(oldName, finalName);
  } catch (const std::bad_alloc&) {
    check_ = nullptr;
  }
}

void PreviewReport::WalkEnded(const NameRegistry& finalNames) {
  if (check_ == nullptr) return;
  try {
    check_->Finish(finalNames);
  } catch (const std::bad_alloc&) {
    check_ = nullptr;
  }
}

bool PreviewReport::Renamed(const std::string& directory, std::string_view oldName,
                            std::string_view newName) {
  ++renames_;
  const std::string oldPath = ChildPath(directory, oldName);
  ClearProgress();
  const bool said = Say(platform_, "Would rename %s to %.*s\n", oldPath.c_str(),
                        static_cast<int>(newName.size()), newName.data());
  ShowProgress();
  return said;
}

bool PreviewReport::RenameFailed(const std::string& oldPath, const std::string& newPath,
                                 const Status& cause) {
  ++failures_;
  ClearProgress();
  const bool said = ConsoleReport::RenameFailed(oldPath, newPath, cause) && Why(cause);
  ShowProgress();
  return said;
}

bool PreviewReport::ListingFailed(const std::string& listingPattern, const Status& cause) {
  ++failures_;
  ClearProgress();
  const bool said = ConsoleReport::ListingFailed(listingPattern, cause) && Why(cause);
  ShowProgress();
  return said;
}

namespace {

// "1 directory", "2 directories".
std::string Counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

void PreviewReport::ShowProgress() {
  if (!showProgress_) return;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - shown_ < std::chrono::milliseconds(100)) return;
  drawn_ = true;
  shown_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  // Progress is no part of the report: it is left out when memory is short.
  try {
    const std::string line =
        Counted(directories_, "directory", "directories") + ", " +
        Counted(files_, "file", "files") + ", " + Counted(renames_, "rename", "renames") + " and " +
        Counted(failures_, "failure", "failures") + " foreseen, " +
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

void PreviewReport::ClearProgress() {
  if (shownLength_ == 0 || !sharesTerminal_) return;
  try {
    WriteToStandardError("\r" + std::string(shownLength_, ' ') + "\r");
  } catch (const std::bad_alloc&) {
  }
  shownLength_ = 0;
}

bool PreviewReport::Summary(bool succeeded, std::int32_t done, std::int32_t skipped) {
  if (shownLength_ > 0) {
    try {
      WriteToStandardError("\r" + std::string(shownLength_, ' ') + "\r");
    } catch (const std::bad_alloc&) {
    }
    shownLength_ = 0;
  }
  const bool said =
      succeeded
          ? Say(platform_, "\n\nPreview: (Done %d. Skipped %d.)\n\n", done, skipped)
          : Say(platform_, "\n\nPreview: ***Failed*** (Done %d. Skipped %d.)\n\n", done, skipped);
  if (check_ != nullptr) {
    try {
      const std::string warnings = MergeWarnings(*check_);
      if (!warnings.empty()) WriteToStandardError(warnings);
    } catch (const std::bad_alloc&) {
    }
  }
  return said;
}

std::string MergeWarnings(const MergeCheck& check) {
  std::string text;
  if (check.pairs() > 0) {
    const std::size_t n = check.pairs();
    text += "Warning: " + std::to_string(n) + (n == 1 ? " file" : " files") +
            " would have a name that differs from another file's only\n"
            "in letter case, or only in Unicode normalisation (the same letters encoded two\n"
            "ways). FAT, exFAT, NTFS, macOS and most SMB shares take names that differ in\n"
            "letter case for one name, and macOS also those that differ in normalisation:\n"
            "merged into one folder there, only one file of each pair can stay.";
    text += check.pairs() > check.shownPairs().size() ? " The first of them:\n" : "\n";
    for (const MergeCheck::NamePair& pair : check.shownPairs()) {
      if (!pair.firstName.empty()) {
        text += "  " + ChildPath(pair.firstDirectory, pair.firstName) + "\n";
      }
      text += "  " + ChildPath(pair.secondDirectory, pair.secondName) +
              (pair.letterCase ? "  (letter case)\n" : "  (normalisation)\n");
    }
  }
  if (check.partedStems() > 0) {
    const std::size_t n = check.partedStems();
    if (!text.empty()) text += "\n";
    text += "Warning: " + std::to_string(n) + (n == 1 ? " group" : " groups") +
            " of files of one directory that share a name before the\n"
            "dot would part: each file gets its own counter, so a photo and its sidecar\n"
            "files (.xmp, .THM) would no longer share a name, and a photo manager could\n"
            "pair the sidecars of one with another's photo.";
    text += check.partedStems() > check.shownStems().size() ? " The first of them:\n" : "\n";
    for (const MergeCheck::PartedStem& stem : check.shownStems()) {
      for (const auto& [oldName, finalName] : stem.files) {
        text += "  " + ChildPath(stem.directory, oldName) + " -> " + finalName + "\n";
      }
    }
  }
  return text;
}

}  // namespace unclash
