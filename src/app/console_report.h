// Every message the tool prints, formatted printf-style and written through
// the platform the moment it happens. A name is always an argument, never
// part of a format.
#ifndef UNCLASH_APP_CONSOLE_REPORT_H_
#define UNCLASH_APP_CONSOLE_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "renamer/walk_events.h"

namespace unclash {

class ConsoleReport : public WalkEvents {
 public:
  explicit ConsoleReport(Platform& platform) : platform_(platform) {}

  bool Renamed(std::string_view oldName, std::string_view newName) override;
  bool RenameFailed(const std::string& oldPath, const std::string& newPath) override;
  bool ListingFailed(const std::string& listingPattern) override;

  // Each returns false when the line could not be written.
  bool Usage();
  bool Summary(bool succeeded, std::int32_t done, std::int32_t skipped);

 private:
  Platform& platform_;
};

}  // namespace unclash

#endif  // UNCLASH_APP_CONSOLE_REPORT_H_
