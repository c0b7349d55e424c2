#include "app/preview_platform.h"

namespace unclash {

bool PreviewPlatform::ListDirectory(const std::string& directory, DirectoryId& id,
                                    EntrySink& sink) {
  // The walk renames in a directory only right after listing it.
  directory_.clear();
  taken_.clear();
  freed_.clear();
  return native_.ListDirectory(directory, id, sink);
}

bool PreviewPlatform::RenameNoReplace(const std::string& directory, std::string_view oldName,
                                      std::string_view newName) {
  if (directory != directory_) {
    directory_ = directory;
    mayRename_ = native_.MayRenameIn(directory);
    taken_.clear();
    freed_.clear();
  }
  const std::string from(oldName);
  const std::string to(newName);
  if (!mayRename_ || taken_.count(to) != 0) return false;
  if (freed_.count(to) == 0 && native_.LookUpEntry(directory, to) != EntryLookup::kAbsent)
    return false;
  freed_.erase(to);
  taken_.insert(to);
  taken_.erase(from);
  freed_.insert(from);
  return true;
}

}  // namespace unclash
