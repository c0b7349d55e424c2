// The platform of unclash-preview: lists through the native platform, but
// renames nothing. A rename is predicted, from what stands in the directory
// and from what the preview has predicted there so far.
#ifndef UNCLASH_APP_PREVIEW_PLATFORM_H_
#define UNCLASH_APP_PREVIEW_PLATFORM_H_

#include <set>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace unclash {

class PreviewPlatform : public Platform {
 public:
  explicit PreviewPlatform(Platform& native) : native_(native) {}

  bool ListDirectory(const std::string& directory, DirectoryId& id, EntrySink& sink) override;
  // Predicts the rename without making it: it fails when the directory's
  // entries may not be renamed, or when anything stands at `newName` (on
  // disk, or by an earlier predicted rename in this directory). A predicted
  // success is remembered: `oldName` counts as free from then on, `newName`
  // as taken, as after a real rename.
  bool RenameNoReplace(const std::string& directory, std::string_view oldName,
                       std::string_view newName) override;
  EntryLookup LookUpEntry(const std::string& directory, std::string_view name) override {
    return native_.LookUpEntry(directory, name);
  }
  bool MayRenameIn(const std::string& directory) override { return native_.MayRenameIn(directory); }
  bool Write(std::string_view text) override { return native_.Write(text); }

 private:
  Platform& native_;
  // The directory the predictions below are about, and what they changed.
  std::string directory_;
  bool mayRename_ = false;
  std::set<std::string> taken_;
  std::set<std::string> freed_;
};

}  // namespace unclash

#endif  // UNCLASH_APP_PREVIEW_PLATFORM_H_
