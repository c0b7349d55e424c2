#include "app/report_reader.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/platform.h"
#include "platform/wtf8.h"
#include "renamer/report_lines.h"

namespace unclash {

namespace {

bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// The length of "DIR/OLD\n to DIR/NEW\n\n" at the start of `text`, where
// NEW is the variant of OLD in the same directory, by the first "\n to "
// that gives one; `directory` and `old` are set. 0 when none does.
std::size_t SplitFailure(std::string_view text, std::string_view& directory,
                         std::string_view& old) {
  const std::string separator = ChildPath("", "").substr(0, 1);
  std::size_t slash = std::string_view::npos;
  std::size_t dot = std::string_view::npos;
  std::size_t scanned = 0;
  for (std::size_t at = text.find(kFailedTo); at != std::string_view::npos;
       at = text.find(kFailedTo, at + 1)) {
    for (; scanned < at; ++scanned) {
      if (text[scanned] == separator[0]) {
        slash = scanned;
        dot = std::string_view::npos;
      } else if (text[scanned] == '.') {
        dot = scanned;
      }
    }
    if (slash == std::string_view::npos) continue;
    const std::string_view oldPath = text.substr(0, at);
    const std::string_view rest = text.substr(at + kFailedTo.size());
    // The same directory, then the variant of the name, then the blank line.
    if (rest.compare(0, slash + 1, oldPath, 0, slash + 1) != 0) continue;
    const std::string_view name = oldPath.substr(slash + 1);
    const std::size_t length = VariantLength(
        name, dot == std::string_view::npos ? dot : dot - slash - 1, rest.substr(slash + 1));
    if (length == 0 || rest.substr(slash + 1 + length, kFailedEnd.size()) != kFailedEnd) continue;
    directory = oldPath.substr(0, slash);
    old = name;
    return at + kFailedTo.size() + slash + 1 + length + kFailedEnd.size();
  }
  return 0;
}

// The length of a whole summary at the start of `text`, or 0.
std::size_t SummaryLength(std::string_view text) {
  std::size_t at = StartsWith(text, kDoneStart)         ? kDoneStart.size()
                   : StartsWith(text, kFailedDoneStart) ? kFailedDoneStart.size()
                                                        : 0;
  if (at == 0) return 0;
  const auto number = [&] {
    const std::size_t from = at;
    if (at < text.size() && text[at] == '-') ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > from;
  };
  if (!number() || text.substr(at, kSkippedPart.size()) != kSkippedPart) return 0;
  at += kSkippedPart.size();
  if (!number() || text.substr(at, kSummaryEnd.size()) != kSummaryEnd) return 0;
  return at + kSummaryEnd.size();
}

// Whether `text` is the start of a line of a run, cut short.
bool CutShort(std::string_view text) {
  for (const std::string_view start :
       {kRenamedStart, kFailedStart, kScanningStart, kDoneStart, kFailedDoneStart}) {
    if (text.size() < start.size() && StartsWith(start, text)) return true;
  }
  return false;
}

// Turns a report written in another encoding back into the bytes printed.
void Decode(std::string raw, ReadReport& report) {
  const auto utf16 = [&](bool bigEndian) {
    std::u16string units;
    units.reserve(raw.size() / 2);
    for (std::size_t k = 2; k + 1 < raw.size(); k += 2) {
      const auto a = static_cast<unsigned char>(raw[k]);
      const auto b = static_cast<unsigned char>(raw[k + 1]);
      units.push_back(static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a)));
    }
    report.text = Utf16ToWtf8(units);
  };
  if (StartsWith(raw, "\xef\xbb\xbf")) {
    report.encoding = "UTF-8 with a byte-order mark";
    raw.erase(0, 3);
    report.text = std::move(raw);
  } else if (StartsWith(raw, "\xff\xfe")) {
    report.encoding = "UTF-16LE with a byte-order mark";
    utf16(false);
  } else if (StartsWith(raw, "\xfe\xff")) {
    report.encoding = "UTF-16BE with a byte-order mark";
    utf16(true);
  } else {
    report.text = std::move(raw);
    report.asPrinted = true;
  }
  // CR LF line ends, where every line ends so.
  std::string& text = report.text;
  const std::size_t lineFeeds =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  std::size_t crlf = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos;
       at = text.find("\r\n", at + 2)) {
    ++crlf;
  }
  if (lineFeeds > 0 && crlf == lineFeeds) {
    report.asPrinted = false;
    std::size_t to = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
      text[to++] = text[k];
    }
    text.resize(to);
  }
}

// Takes the blocks of renames back that failed out of `report.text`, into
// `report.renamesBackFailed`. A block is "DIR/NEW\n to DIR/OLD\n\n" behind
// its start, split where both paths share their directory and NEW is a
// variant of OLD; a block that splits no way, or more than one, is left in
// the text, where the undo's proof then fails on it.
void LiftRenamesBackFailed(ReadReport& report) {
  std::string& text = report.text;
  if (text.find(kBackFailedStart) == std::string::npos) return;
  const char separator = ListingPattern("")[0];
  std::string kept;
  std::size_t from = 0;
  for (std::size_t at = text.find(kBackFailedStart); at != std::string::npos;
       at = text.find(kBackFailedStart, at + 1)) {
    if (at < from) continue;
    const std::string_view rest = std::string_view(text).substr(at + kBackFailedStart.size());
    std::size_t length = 0;
    std::size_t fits = 0;
    RenameBackFailed found;
    for (std::size_t to = rest.find(kFailedTo); to != std::string_view::npos;
         to = rest.find(kFailedTo, to + 1)) {
      const std::string_view fresh = rest.substr(0, to);
      const std::string_view stood = rest.substr(to + kFailedTo.size());
      const std::size_t cut = fresh.rfind(separator);
      if (cut == std::string_view::npos) continue;
      const std::string_view directory = fresh.substr(0, cut + 1);
      if (!StartsWith(stood, directory)) continue;
      const std::string_view freshName = fresh.substr(cut + 1);
      const std::size_t end = stood.find(kFailedEnd, directory.size());
      if (end == std::string_view::npos) continue;
      const std::string_view oldName = stood.substr(directory.size(), end - directory.size());
      std::size_t dot = oldName.rfind('.');
      if (VariantLength(oldName, dot, freshName) != freshName.size()) continue;
      ++fits;
      length = kBackFailedStart.size() + to + kFailedTo.size() + end + kFailedEnd.size();
      found.directory = std::string(directory.substr(0, cut));
      found.oldName = std::string(oldName);
      found.newName = std::string(freshName);
    }
    if (fits != 1) continue;
    found.line = LineAt(text, at) + 2;
    report.renamesBackFailed.push_back(std::move(found));
    kept.append(text, from, at - from);
    from = at + length;
  }
  if (report.renamesBackFailed.empty()) return;
  report.asPrinted = false;
  kept.append(text, from, std::string::npos);
  text = std::move(kept);
}

// Finds the runs of `report.text`, and their events where `events`; a
// line that is none of a run's is the report's problem.
void DelimitRuns(ReadReport& report, bool events);

}  // namespace

ReadReport ReadRunReport(std::string raw, bool events) {
  ReadReport report;
  Decode(std::move(raw), report);
  LiftRenamesBackFailed(report);
  DelimitRuns(report, events);
  return report;
}

void ReadEvents(ReadReport& report) { DelimitRuns(report, true); }

namespace {

void DelimitRuns(ReadReport& report, bool events) {
  report.runs.clear();
  const std::string_view all = report.text;
  const std::string suffix = ListingPattern("");  // "/*", or "\*.*"
  std::size_t line = 1;
  std::size_t at = 0;
  const auto advance = [&](std::size_t length) {
    line += static_cast<std::size_t>(std::count(all.begin() + at, all.begin() + at + length, '\n'));
    at += length;
  };
  // A report refused keeps no runs: their views are of this text.
  const auto refuse = [&](std::string problem, std::size_t where) {
    report.problem = std::move(problem);
    report.problemLine = where;
    report.runs.clear();
  };
  const std::string tooLong = "a line whose names are longer than the undo reads (" +
                              std::to_string((ReportEvent::kLongest + 1) >> 20) + " MiB)";
  // The events keep where their names stand as 32-bit offsets.
  if (static_cast<std::uint64_t>(all.size()) > std::numeric_limits<std::uint32_t>::max()) {
    refuse("the report is larger than 4 GiB, more than the undo reads", 0);
    return;
  }
  ReportRun* run = nullptr;
  while (at < all.size()) {
    const std::string_view text = all.substr(at);
    if (run == nullptr) {
      report.runs.emplace_back();
      run = &report.runs.back();
      run->begin = at;
    }
    std::string_view old;
    std::string_view fresh;
    if (StartsWith(text, kRenamedStart)) {
      const std::size_t length = RenamedLength(text.substr(kRenamedStart.size()), old, fresh);
      if (length == 0) {
        if (text.find('\n') == std::string_view::npos) break;  // cut short
        return refuse("a rename line whose new name is no variant of the old", line);
      }
      if (!ReportEvent::Fits(ReportEvent::kRenamed, old, fresh)) return refuse(tooLong, line);
      if (events) run->events.push_back(ReportEvent::Of(ReportEvent::kRenamed, all, old, fresh));
      advance(kRenamedStart.size() + length);
    } else if (StartsWith(text, kFailedStart)) {
      std::string_view directory;
      const std::size_t length = SplitFailure(text.substr(kFailedStart.size()), directory, old);
      if (length == 0) {
        if (text.find(kFailedEnd, kFailedStart.size()) == std::string_view::npos) break;
        return refuse("a failure line that is not the run's", line + 2);
      }
      if (!ReportEvent::Fits(ReportEvent::kRenameFailed, directory, old)) {
        return refuse(tooLong, line + 2);
      }
      if (events) {
        run->events.push_back(ReportEvent::Of(ReportEvent::kRenameFailed, all, directory, old));
      }
      advance(kFailedStart.size() + length);
    } else if (StartsWith(text, kScanningStart)) {
      // The pattern's end; the path may hold line feeds.
      const std::size_t end = text.find(suffix + "\n", kScanningStart.size());
      if (end == std::string_view::npos) {
        if (text.find('\n') == std::string_view::npos) break;
        return refuse("a scanning line that is not the run's", line);
      }
      const std::string_view directory =
          text.substr(kScanningStart.size(), end - kScanningStart.size());
      if (!ReportEvent::Fits(ReportEvent::kListingFailed, directory)) return refuse(tooLong, line);
      if (events)
        run->events.push_back(ReportEvent::Of(ReportEvent::kListingFailed, all, directory));
      advance(end + suffix.size() + 1);
    } else if (const std::size_t length = SummaryLength(text); length != 0) {
      run->summary = true;
      advance(length);
      run->end = at;
      run = nullptr;
    } else if (CutShort(text) ||
               ((StartsWith(text, kDoneStart) || StartsWith(text, kFailedDoneStart)) &&
                text.find(kSummaryEnd) == std::string_view::npos)) {
      break;  // a last line cut short
    } else {
      if (run->begin == at) report.runs.pop_back();
      std::string problem = "a line that is none of the run's";
      if (!report.encoding.empty()) problem += " (the report was read as " + report.encoding + ")";
      return refuse(std::move(problem), line + (StartsWith(text, "\n\n") ? 2 : 0));
    }
  }
  if (run != nullptr) run->end = all.size();
  for (ReportRun& each : report.runs) each.events.shrink_to_fit();
}

}  // namespace

}  // namespace unclash
