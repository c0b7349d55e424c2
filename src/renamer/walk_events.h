// What a walk tells the program that runs it, at the moment it happens. The
// walk decides and renames; the program says it in its own words. Each
// failure comes with its cause, for a program that wants to say why.
#ifndef UNCLASH_RENAMER_WALK_EVENTS_H_
#define UNCLASH_RENAMER_WALK_EVENTS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "renamer/directory_listing.h"

namespace unclash {

// Each call returns true when the program has recorded the event, false when
// its report is lost (a full disk, a closed pipe): the walk then makes no
// further rename and ends as a failure.
class WalkEvents {
 public:
  virtual ~WalkEvents() = default;
  // The walk has entered `directory`, listed as `listing`, before it
  // settles any of its files.
  virtual void Entered(const std::string& /*directory*/, const DirectoryListing& /*listing*/) {}
  // The file `oldName` of `directory` is settled: it stands as `finalName`
  // after the walk (its old name when it keeps it or its rename failed),
  // and its final name is claimed. Told of every file the walk settles, in
  // the walk's order, before the file's rename is told.
  virtual void Settled(const std::string& /*directory*/, std::string_view /*oldName*/,
                       std::string_view /*finalName*/) {}
  // The file `oldName` of `directory` now stands as `newName`; both are bare
  // names.
  virtual bool Renamed(const std::string& directory, std::string_view oldName,
                       std::string_view newName) = 0;
  // The rename from `oldPath` to `newPath` (full paths) failed, for `cause`.
  virtual bool RenameFailed(const std::string& oldPath, const std::string& newPath,
                            const Status& cause) = 0;
  // A rename made ahead of the walk, after a rename that then failed, could
  // not be taken back, for `cause`: the file that stood at `oldPath`
  // stands at `newPath` (full paths).
  virtual bool RenameBackFailed(const std::string& newPath, const std::string& oldPath,
                                const Status& cause) = 0;
  // The directory listed under `listingPattern` could not be read, for
  // `cause`.
  virtual bool ListingFailed(const std::string& listingPattern, const Status& cause) = 0;
  // The walk stopped where it was, for `cause` (memory that ran out): it
  // renames nothing more and ends as a failure.
  virtual bool Stopped(const Status& cause) = 0;
};

}  // namespace unclash

#endif  // UNCLASH_RENAMER_WALK_EVENTS_H_
