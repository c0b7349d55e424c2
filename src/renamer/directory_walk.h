// The walk of a directory tree: in each directory every file first, in byte
// order of the names, each given its final name and renamed when that name
// differs; then each subdirectory with everything below it, in byte order.
#ifndef UNCLASH_RENAMER_DIRECTORY_WALK_H_
#define UNCLASH_RENAMER_DIRECTORY_WALK_H_

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "renamer/directory_set.h"
#include "renamer/listing_prefetcher.h"
#include "renamer/name_registry.h"
#include "renamer/rename_window.h"
#include "renamer/walk_events.h"

namespace unclash {

// What one walk shares besides the registry and the counters.
struct WalkContext {
  WalkContext(ListingPrefetcher& lister, WalkEvents& listener)
      : listings(lister), events(listener) {}

  // Where every listing comes from.
  ListingPrefetcher& listings;
  WalkEvents& events;
  // Every directory entered so far. One reached again, through a link or a
  // second link to it, is passed over in silence.
  DirectorySet enteredDirectories;
  // Set once an event could not be recorded; no rename is made after that.
  bool outputLost = false;
  // When renames are made ahead of the walk's confirmation (see
  // ProcessDirectory()).
  RenameAheadLimits renameAhead = kNoRenameAhead;
};

// Directories a walk holds open at once, besides its root: the deepest
// ones on its way down. One above them that is needed again (to open its
// next subdirectory) is opened again from the nearest one held, name by
// name, and must prove the same directory.
inline constexpr std::size_t kHeldDirectories = 64;

// Processes `directory` and every directory below it. Renames are counted
// in `done`, files that keep their names in `skipped`. Returns true when
// the listing could be read, every rename attempted succeeded and every
// subdirectory walked returned true. Each failure is told to
// `context.events` where it happens; nothing is retried and no rename is
// undone. The depth of the tree is bounded by memory alone.
//
// Where renames turn out slow (`context.renameAhead`), the walk hands
// them to a RenameWindow and goes on as if each had succeeded; it tells
// each event in its order once every rename before it is confirmed. When
// one fails, every rename made after it is renamed back (a rename back
// that fails is told), the registry, the counts and the directories
// entered go back to what they were right after the failed file was
// settled, and the walk goes on from there: what it tells and what it
// leaves are what renaming one at a time gives, renames back that fail
// aside. A run killed meanwhile leaves at most the window's renames made
// and not told.
bool ProcessDirectory(const std::string& directory, NameRegistry& registry, std::int32_t& skipped,
                      std::int32_t& done, WalkContext& context);

// What a walk of a whole tree came to.
struct TreeWalked {
  bool result = false;  // as ProcessDirectory() returns it
  std::int32_t done = 0;
  std::int32_t skipped = 0;
  bool outputLost = false;
};

// Walks the tree `root` through `platform`, with a registry of its own,
// telling `events`: listings read ahead as `prefetch` allows, every rename
// made on the walk's thread. The walk of the programs that rename nothing
// themselves: the preview's, and the undo's plan and replay.
TreeWalked WalkWholeTree(Platform& platform, const std::string& root, WalkEvents& events,
                         const PrefetchLimits& prefetch);

}  // namespace unclash

#endif  // UNCLASH_RENAMER_DIRECTORY_WALK_H_
