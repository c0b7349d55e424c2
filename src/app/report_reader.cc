#include "app/report_reader.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"
#include "renamer/candidate_name.h"

namespace unclash {

namespace {

constexpr std::string_view kRenamed = "Renamed ";
constexpr std::string_view kFailed = "\n\n*** Failed to rename: ";
constexpr std::string_view kBackFailed = "\n\n*** Failed to rename back: ";
constexpr std::string_view kScanning = "ERROR scanning for ";
constexpr std::string_view kDone = "\n\n(Done ";
constexpr std::string_view kFailedDone = "\n\n***Failed*** (Done ";

bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// The length of "OLD to NEW\n" at the start of `text`, where NEW is the
// variant of OLD; `old` and `fresh` are set. 0 when no split fits; npos
// when more than one does.
std::size_t SplitRename(std::string_view text, std::string_view& old, std::string_view& fresh) {
  constexpr std::string_view kTo = " to ";
  std::size_t found = 0;
  for (std::size_t at = text.find(kTo); at != std::string_view::npos; at = text.find(kTo, at + 1)) {
    const std::string_view candidateOld = text.substr(0, at);
    const std::string_view rest = text.substr(at + kTo.size());
    const std::size_t length = VariantLength(candidateOld, rest);
    if (length == 0 || rest.substr(length, 1) != "\n") continue;
    if (found != 0) return std::string_view::npos;
    old = candidateOld;
    fresh = rest.substr(0, length);
    found = at + kTo.size() + length + 1;
  }
  return found;
}

// The length of "DIR/OLD\n to DIR/NEW\n\n" at the start of `text`, where
// NEW is the variant of OLD in the same directory; `directory` and `old`
// are set. 0 when no split fits; npos when more than one does.
std::size_t SplitFailure(std::string_view text, std::string_view& directory,
                         std::string_view& old) {
  const std::string separator = ChildPath("", "").substr(0, 1);
  constexpr std::string_view kTo = "\n to ";
  std::size_t found = 0;
  for (std::size_t at = text.find(kTo); at != std::string_view::npos; at = text.find(kTo, at + 1)) {
    const std::string_view oldPath = text.substr(0, at);
    const std::size_t slash = oldPath.rfind(separator);
    if (slash == std::string_view::npos) continue;
    const std::string_view rest = text.substr(at + kTo.size());
    // The same directory, then the variant of the name, then the blank line.
    if (rest.substr(0, slash + 1) != oldPath.substr(0, slash + 1)) continue;
    const std::size_t length = VariantLength(oldPath.substr(slash + 1), rest.substr(slash + 1));
    if (length == 0 || rest.substr(slash + 1 + length, 2) != "\n\n") continue;
    if (found != 0) return std::string_view::npos;
    directory = oldPath.substr(0, slash);
    old = oldPath.substr(slash + 1);
    found = at + kTo.size() + slash + 1 + length + 2;
  }
  return found;
}

}  // namespace

ReadReport ReadRunReport(std::string_view raw) {
  ReadReport report;
  std::string normalised;
  const std::size_t lineFeeds = static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '\n'));
  std::size_t crlf = 0;
  for (std::size_t at = raw.find("\r\n"); at != std::string_view::npos;
       at = raw.find("\r\n", at + 2)) {
    ++crlf;
  }
  if (lineFeeds > 0 && crlf == lineFeeds) {
    normalised.reserve(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '\r' && k + 1 < raw.size() && raw[k + 1] == '\n') continue;
      normalised += raw[k];
    }
    raw = normalised;
  }
  const std::string suffix = ListingPattern("");  // "/*", or "\*.*"
  std::size_t line = 1;
  std::size_t at = 0;
  const auto advance = [&](std::size_t length) {
    line += static_cast<std::size_t>(std::count(raw.begin() + at, raw.begin() + at + length, '\n'));
    at += length;
  };
  while (at < raw.size()) {
    const std::string_view text = raw.substr(at);
    std::string_view old;
    std::string_view fresh;
    if (StartsWith(text, kRenamed)) {
      const std::size_t length = SplitRename(text.substr(kRenamed.size()), old, fresh);
      if (length == 0 && text.find('\n') == std::string_view::npos) break;  // cut short
      if (length == 0 || length == std::string_view::npos) {
        report.problem = length == 0 ? "a rename line whose new name is no variant of the old"
                                     : "a rename line that can be read in more than one way";
        report.problemLine = line;
        return report;
      }
      ReportEvent event;
      event.kind = ReportEvent::kRenamed;
      event.line = line;
      event.oldName = std::string(old);
      event.newName = std::string(fresh);
      report.events.push_back(std::move(event));
      advance(kRenamed.size() + length);
    } else if (StartsWith(text, kFailed)) {
      std::string_view directory;
      std::string_view name;
      const std::size_t length = SplitFailure(text.substr(kFailed.size()), directory, name);
      if (length == 0 && text.find("\n\n", kFailed.size()) == std::string_view::npos) break;
      if (length == 0 || length == std::string_view::npos) {
        report.problem = "a failure line that is not the run's";
        report.problemLine = line + 2;
        return report;
      }
      ReportEvent event;
      event.kind = ReportEvent::kRenameFailed;
      event.line = line + 2;
      event.directory = std::string(directory);
      event.oldName = std::string(name);
      report.events.push_back(std::move(event));
      advance(kFailed.size() + length);
    } else if (StartsWith(text, kBackFailed)) {
      // "DIR/NEW\n to DIR/OLD\n\n": the one split where both paths share
      // their directory and NEW is a variant of OLD.
      const std::string_view rest = text.substr(kBackFailed.size());
      constexpr std::string_view kTo = "\n to ";
      std::size_t length = 0;
      std::size_t fits = 0;
      for (std::size_t to = rest.find(kTo); to != std::string_view::npos;
           to = rest.find(kTo, to + 1)) {
        const std::string_view fresh = rest.substr(0, to);
        const std::string_view stood = rest.substr(to + kTo.size());
        const std::size_t separator = fresh.find_last_of(ListingPattern("").substr(0, 1));
        if (separator == std::string_view::npos) continue;
        const std::string_view directory = fresh.substr(0, separator + 1);
        if (!StartsWith(stood, directory)) continue;
        const std::string_view freshName = fresh.substr(separator + 1);
        const std::size_t end = stood.find("\n\n", directory.size());
        if (end == std::string_view::npos) continue;
        const std::string_view oldName = stood.substr(directory.size(), end - directory.size());
        if (VariantLength(oldName, freshName) != freshName.size()) continue;
        ++fits;
        length = to + kTo.size() + end + 2;
        ReportEvent event;
        event.kind = ReportEvent::kRenameBackFailed;
        event.line = line + 2;
        event.directory = std::string(directory.substr(0, directory.size() - 1));
        event.oldName = std::string(oldName);
        event.newName = std::string(freshName);
        if (fits == 1) report.events.push_back(std::move(event));
      }
      if (fits == 0 && text.find("\n\n", kBackFailed.size()) == std::string_view::npos) break;
      if (fits != 1) {
        report.problem = "a rename-back line that is not the run's";
        report.problemLine = line + 2;
        return report;
      }
      advance(kBackFailed.size() + length);
    } else if (StartsWith(text, kScanning)) {
      const std::size_t end = text.find(suffix + "\n");
      if (end == std::string_view::npos) {
        if (text.find('\n') == std::string_view::npos) break;
        report.problem = "a scanning line that is not the run's";
        report.problemLine = line;
        return report;
      }
      ReportEvent event;
      event.kind = ReportEvent::kListingFailed;
      event.line = line;
      event.directory = std::string(text.substr(kScanning.size(), end - kScanning.size()));
      report.events.push_back(std::move(event));
      advance(end + suffix.size() + 1);
    } else if (StartsWith(text, kDone) || StartsWith(text, kFailedDone)) {
      report.summary = true;
      break;
    } else if (text.find('\n') == std::string_view::npos ||
               (text.size() < kFailedDone.size() &&
                (StartsWith(kFailed, text) || StartsWith(kFailedDone, text) ||
                 StartsWith(kDone, text)))) {
      break;  // a last line cut short
    } else {
      report.problem = "a line that is none of the run's";
      report.problemLine = line;
      return report;
    }
  }
  return report;
}

}  // namespace unclash
