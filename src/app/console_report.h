// Every message the tool and its preview print, formatted printf-style and
// written through the platform the moment it happens. A name is always an argument, never
// part of a format.
#ifndef UNCLASH_APP_CONSOLE_REPORT_H_
#define UNCLASH_APP_CONSOLE_REPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "renamer/merge_check.h"
#include "renamer/name_registry.h"
#include "renamer/walk_events.h"

namespace unclash {

// Writes `format` filled with the arguments (printf's) through `platform`.
// Returns false when it could not be written.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
bool Say(Platform& platform, const char* format, ...);

// Everything a program that runs the walk says, besides what the walk
// tells it. Each returns false when the line could not be written.
class RunReport : public WalkEvents {
 public:
  virtual bool Usage() = 0;
  virtual bool Summary(bool succeeded, std::int32_t done, std::int32_t skipped) = 0;
  // The walk is over (before the summary); `finalNames` holds the name it
  // claimed for each file it settled, in the walk's order.
  virtual void WalkEnded(const NameRegistry& /*finalNames*/) {}
};

// What unclash prints.
class ConsoleReport : public RunReport {
 public:
  explicit ConsoleReport(Platform& platform) : platform_(platform) {}

  bool Renamed(const std::string& directory, std::string_view oldName,
               std::string_view newName) override;
  bool RenameFailed(const std::string& oldPath, const std::string& newPath,
                    const Status& cause) override;
  bool RenameBackFailed(const std::string& newPath, const std::string& oldPath,
                        const Status& cause) override;
  bool ListingFailed(const std::string& listingPattern, const Status& cause) override;
  // Says nothing: the failure summary that follows tells it.
  bool Stopped(const Status& cause) override;
  bool Usage() override;
  bool Summary(bool succeeded, std::int32_t done, std::int32_t skipped) override;

 protected:
  Platform& platform_;
};

// What unclash-preview prints: the run's own messages, but each rename as
// "Would rename PATH to NEW" (the old file's full path, the new bare name),
// each failure followed by a line "Why: ..." (the system's own words for
// its cause, and what the preview knows beyond them), and the summary after
// "Preview: ". Where `showProgress`, a line of progress on standard error,
// redrawn at most ten times a second and cleared before the summary; where
// `sharesTerminal` (standard output is that terminal too), cleared before
// each line of the report as well. Given a `check`, after the summary, on
// standard error, what merging the tree into one folder would meet.
class PreviewReport : public ConsoleReport {
 public:
  PreviewReport(Platform& platform, bool showProgress, bool sharesTerminal = false,
                MergeCheck* check = nullptr)
      : ConsoleReport(platform),
        showProgress_(showProgress),
        sharesTerminal_(sharesTerminal),
        check_(check) {}

  void Entered(const std::string& directory, const DirectoryListing& listing) override;
  void Settled(const std::string& directory, std::string_view oldName,
               std::string_view finalName) override;
  bool Renamed(const std::string& directory, std::string_view oldName,
               std::string_view newName) override;
  bool RenameFailed(const std::string& oldPath, const std::string& newPath,
                    const Status& cause) override;
  bool ListingFailed(const std::string& listingPattern, const Status& cause) override;
  bool Summary(bool succeeded, std::int32_t done, std::int32_t skipped) override;
  void WalkEnded(const NameRegistry& finalNames) override;

 private:
  void ShowProgress();
  void ClearProgress();
  bool Why(const Status& cause);
  void WarnOfMerging();

  const bool showProgress_;
  const bool sharesTerminal_;
  MergeCheck* check_;  // null once it has run out of memory
  std::size_t directories_ = 0;
  std::size_t files_ = 0;
  std::size_t renames_ = 0;
  std::size_t failures_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point shown_;
  bool drawn_ = false;           // once
  std::size_t shownLength_ = 0;  // of the progress line on the terminal now
};

// What unclash-preview says on standard error where it foresaw renames in
// `count` directories (the first at `first`) whose file system does not
// tell whether they are append-only or immutable.
std::string UntoldAttributesNote(std::size_t count, const std::string& first);

// What merging into one folder would meet, as the preview warns of it after
// its summary (nothing when it would meet nothing). Paths are `check`'s
// directories joined to the names.
std::string MergeWarnings(const MergeCheck& check);

// The words of a "Why: " line for `cause`.
std::string WhyItFailed(const Status& cause);

}  // namespace unclash

#endif  // UNCLASH_APP_CONSOLE_REPORT_H_
