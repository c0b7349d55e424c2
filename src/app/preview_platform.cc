/*
 * Wraps each directory opened through the native platform so that listings and lookups pass
 * straight through while renames are only predicted. Wrap swaps a freshly opened native directory
 * for a PreviewDirectory, and subdirectories opened through one are wrapped too, so the whole walk
 * sees predictions. Each PreviewDirectory keeps its own predicted state.
 */
#include "app/preview_platform.h"

#include <set>
#include <utility>

namespace unclash {

namespace {

class PreviewDirectory final : public Directory {
 public:
  explicit PreviewDirectory(std::unique_ptr<Directory> native) : native_(std::move(native)) {}

  Status List(EntrySink& sink) override { return native_->List(sink); }
  Status Identify(DirectoryId& id) override { return native_->Identify(id); }
  Status OpenSubdirectory(std::string_view name, const std::string& path,
                          std::unique_ptr<Directory>& opened) override;
  Status Rename(std::string_view oldName, std::string_view newName) override;
  EntryLookup LookUp(std::string_view name) override { return native_->LookUp(name); }
  bool MayRename() override { return native_->MayRename(); }

 private:
  std::unique_ptr<Directory> native_;
  // Asked at the first predicted rename.
  enum class May { kUnknown, kYes, kNo } mayRename_ = May::kUnknown;
  // Names that predicted renames moved onto, and names they moved away from; freed names still
  // stand on disk but count as free.
  std::set<std::string> taken_;
  std::set<std::string> freed_;
};

// A failed status passes through untouched; if the wrapper cannot be allocated, the native
// directory is dropped and out of memory is returned.
Status Wrap(Status status, std::unique_ptr<Directory>& opened) {
  if (!status.ok()) return status;
  try {
    opened = std::make_unique<PreviewDirectory>(std::move(opened));
    return Status();
  } catch (...) {
    opened.reset();
    return Status::OutOfMemory("");
  }
}

Status PreviewDirectory::OpenSubdirectory(std::string_view name, const std::string& path,
                                          std::unique_ptr<Directory>& opened) {
  return Wrap(native_->OpenSubdirectory(name, path, opened), opened);
}

Status PreviewDirectory::Rename(std::string_view oldName, std::string_view newName) {
  // Fails as a refused rename would; no cause is known.
  const Status refused = Status::Failed(Operation::kRename, oldName, 0);
  try {
    // Asked once per directory, at its first predicted rename, and cached.
    if (mayRename_ == May::kUnknown) mayRename_ = native_->MayRename() ? May::kYes : May::kNo;
    const std::string from(oldName);
    const std::string to(newName);
    if (mayRename_ == May::kNo || taken_.count(to) != 0) return refused;
    // After a→b, c→a succeeds: "a" is in freed_, so the disk lookup is skipped; a later rename
    // onto "b" fails through taken_.
    if (freed_.count(to) == 0 && native_->LookUp(to) != EntryLookup::kAbsent) return refused;
    freed_.erase(to);
    taken_.insert(to);
    taken_.erase(from);
    freed_.insert(from);
    return Status();
  } catch (...) {
    return Status::OutOfMemory(oldName);
  }
}

}  // namespace

Status PreviewPlatform::OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) {
  return Wrap(native_.OpenDirectory(path, opened), opened);
}

}  // namespace unclash
