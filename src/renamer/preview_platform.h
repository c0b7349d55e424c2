// The platform of unclash-preview: opens and lists through the native
// platform, but renames nothing. A rename is predicted, from what stands in
// the directory and from what the preview has predicted there so far,
// which each directory remembers for as long as the walk holds it.
#ifndef UNCLASH_RENAMER_PREVIEW_PLATFORM_H_
#define UNCLASH_RENAMER_PREVIEW_PLATFORM_H_

#include <cstddef>
#include <memory>
#include <string>

#include "platform/mutex.h"
#include "platform/platform.h"
#include "renamer/listing_prefetcher.h"
#include "renamer/walk_events.h"

namespace unclash {

class PreviewPlatform : public Platform {
 public:
  explicit PreviewPlatform(Platform& native) : native_(native) {}

  // Every directory opened, through it or below it, predicts its renames
  // without making them: a rename fails when the directory's entries may
  // not be renamed (or, on Windows, another program holds the file open
  // without letting it be renamed), when anything stands at the new name
  // (on disk, or by an earlier predicted rename there), or when the new
  // name is longer than the file system takes, counted as it counts. A predicted success is
  // remembered: the old name counts as free from then on, the new one as
  // taken, as after a real rename.
  Status OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) override;
  bool Write(std::string_view text) override { return native_.Write(text); }

  // Where the system could not tell all a rename meets: the directories in
  // which a rename was foreseen although the file system does not tell
  // whether the directory is append-only or immutable (how many, and the
  // path of the first).
  std::size_t UntoldDirectories() EXCLUDES(mutex_);
  std::string FirstUntoldDirectory() EXCLUDES(mutex_);
  // Called by a directory once, at the first rename it foresees there.
  void Untold(const std::string& directory) EXCLUDES(mutex_);

 private:
  Platform& native_;
  Mutex mutex_;
  std::size_t untold_ GUARDED_BY(mutex_) = 0;
  std::string firstUntold_ GUARDED_BY(mutex_);
};

// Walks the tree `root` as a run would, through a PreviewPlatform over
// `platform` (renaming nothing), telling `events`; listings read ahead as
// `prefetch` allows.
void WalkWithoutRenaming(Platform& platform, const std::string& root, WalkEvents& events,
                         const PrefetchLimits& prefetch);

}  // namespace unclash

#endif  // UNCLASH_RENAMER_PREVIEW_PLATFORM_H_
