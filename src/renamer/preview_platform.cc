/*
 * Predicts renames instead of making them. Each directory the native platform opens is wrapped so
 * that listing, identifying, lookups and limits pass straight through, while Rename consults the
 * native lookup and a per-directory record of earlier predictions, then updates that record.
 * Subdirectories opened through a wrapper are wrapped too, so the whole walk stays a preview. Each
 * wrapper tells the shared PreviewPlatform, under its mutex, at most once whether its file system
 * cannot report attributes. WalkWithoutRenaming runs the ordinary tree walk over this platform.
 */
#include "renamer/preview_platform.h"

#include <cstdint>
#include <set>
#include <utility>

#include "platform/wtf8.h"
#include "renamer/directory_walk.h"

namespace unclash {

namespace {

// Whether `a` and `b` are the same name but for the letter case of A to Z.
bool SameButForCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    // Only 'A' to 'Z' are lowered, by adding 32 ('Q', 81, becomes 'q', 113), so every other byte,
    // UTF-8 included, must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

// The length of `name` as `limit` counts it. Bytes that are not WTF-8 count
// one each: never less than a file system may count them.
std::size_t LengthOf(std::string_view name, const NameLimit& limit) {
  std::u16string units;
  // The byte count is used when the limit counts bytes or the name does not convert; "é" is 2
  // bytes but 1 UTF-16 unit.
  if (!limit.inUtf16Units || !Wtf8ToUtf16(name, units)) return name.size();
  return units.size();
}

// Finds, in a listing, the entry a name is taken by.
class TakenBy : public EntrySink {
 public:
  explicit TakenBy(std::string_view name) : name_(name) {}
  void AddEntry(std::string_view name, bool isDirectory) override {
    if (name == name_) {
      exact = true;
      directory = isDirectory;
    } else if (other.empty() && SameButForCase(name, name_)) {
      try {
        other.assign(name.data(), name.size());
      } catch (...) {
      }
    }
  }
  bool exact = false;
  bool directory = false;
  std::string other;  // differing from the name in letter case only

 private:
  std::string_view name_;
};

class PreviewDirectory final : public Directory {
 public:
  PreviewDirectory(PreviewPlatform& preview, std::unique_ptr<Directory> native, std::string path)
      : preview_(preview), native_(std::move(native)), path_(std::move(path)) {}

  Status List(EntrySink& sink) override { return native_->List(sink); }
  Status Identify(DirectoryId& id) override { return native_->Identify(id); }
  Status OpenSubdirectory(std::string_view name, const std::string& path,
                          std::unique_ptr<Directory>& opened) override;
  Status Rename(std::string_view oldName, std::string_view newName) override;
  EntryLookup LookUp(std::string_view name) override { return native_->LookUp(name); }
  Status MayRename(std::string_view name) override { return native_->MayRename(name); }
  bool AttributesTold() override { return native_->AttributesTold(); }
  NameLimit LongestName() override { return native_->LongestName(); }

 private:
  // Why a rename to `newName`, which something stands at, would fail.
  Status Taken(std::string_view oldName, std::string_view newName);

  PreviewPlatform& preview_;
  std::unique_ptr<Directory> native_;
  const std::string path_;
  // Makes sure this directory tells the platform's Untold at most once.
  bool untoldSaid_ = false;
  // Names produced by this directory's predicted renames (taken_) and names moved away from
  // (freed_); they last only as long as this object, so a directory opened again starts with no
  // predictions.
  std::set<std::string> taken_;
  std::set<std::string> freed_;
};

Status Wrap(PreviewPlatform& preview, Status status, const std::string& path,
            std::unique_ptr<Directory>& opened) {
  if (!status.ok()) return status;
  try {
    // If allocation throws, `opened` still owns the native directory, which the reset below
    // releases; the caller then gets no directory.
    opened = std::make_unique<PreviewDirectory>(preview, std::move(opened), path);
    return Status();
  } catch (...) {
    opened.reset();
    return Status::OutOfMemory("");
  }
}

Status PreviewDirectory::OpenSubdirectory(std::string_view name, const std::string& path,
                                          std::unique_ptr<Directory>& opened) {
  return Wrap(preview_, native_->OpenSubdirectory(name, path, opened), path, opened);
}

Status PreviewDirectory::Taken(std::string_view oldName, std::string_view newName) {
  const Status exists = Status::Failed(Operation::kRename, oldName, CodeOf(Refusal::kExists));
  TakenBy taken(newName);
  // A failed listing still yields the kExists refusal, only without a reason.
  if (!native_->List(taken).ok()) return Status(exists);
  if (taken.exact) {
    return Status(exists).WithReason(taken.directory ? "a directory has that name"
                                                     : "a file has that name");
  }
  if (!taken.other.empty()) {
    return Status(exists).WithReason("the name differs only in letter case from " + taken.other +
                                     ", which this file system treats as the same");
  }
  // The lookup reported the name present, yet the listing shows neither it nor a case variant.
  return Status(exists).WithReason(
      "an entry the listing does not show by that name: one this file system takes for the same "
      "name, or one made since");
}

Status PreviewDirectory::Rename(std::string_view oldName, std::string_view newName) {
  try {
    Status may = native_->MayRename(oldName);
    if (!may.ok()) return may;
    const std::string from(oldName);
    const std::string to(newName);
    // Checked before asking the system: the disk still shows a name free that an earlier
    // prediction took.
    if (taken_.count(to) != 0) {
      return Status::Failed(Operation::kRename, oldName, CodeOf(Refusal::kExists))
          .WithReason("a rename before in this directory gives that name");
    }
    // A name freed by an earlier prediction still exists on disk, so the lookup is skipped; after
    // predicting b to c, a later a to b is allowed although LookUp would say b is present.
    if (freed_.count(to) == 0) {
      switch (native_->LookUp(to)) {
        case EntryLookup::kAbsent:
          break;
        case EntryLookup::kPresent:
          return Taken(oldName, newName);
        // When presence cannot be told, the length limit is the one refusal still knowable: with a
        // 255-byte limit, a 256-byte name fails with kNameTooLong; any other name fails with code
        // 0.
        case EntryLookup::kUnknown: {
          const NameLimit limit = native_->LongestName();
          if (limit.longest > 0 && LengthOf(newName, limit) > limit.longest) {
            return Status::Failed(Operation::kRename, oldName, CodeOf(Refusal::kNameTooLong))
                .WithReason(limit.inUtf16Units ? "longer than this file system's limit of " +
                                                     std::to_string(limit.longest) + " UTF-16 units"
                                               : "longer than this file system's " +
                                                     std::to_string(limit.longest) + "-byte limit");
          }
          return Status::Failed(Operation::kRename, oldName, 0)
              .WithReason("the system cannot tell whether the name is free");
        }
      }
    }
    if (!untoldSaid_ && !native_->AttributesTold()) {
      untoldSaid_ = true;
      preview_.Untold(path_);
    }
    // The new name moves from freed to taken and the old one from taken to freed, so after a to b,
    // a later rename to a sees a free.
    freed_.erase(to);
    taken_.insert(to);
    taken_.erase(from);
    freed_.insert(from);
    return Status();
  } catch (...) {
    // Any exception here, from copying names or growing the sets, is reported as out of memory for
    // `oldName`.
    return Status::OutOfMemory(oldName);
  }
}

}  // namespace

Status PreviewPlatform::OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) {
  return Wrap(*this, native_.OpenDirectory(path, opened), path, opened);
}

std::size_t PreviewPlatform::UntoldDirectories() {
  MutexLock lock(mutex_);
  return untold_;
}

std::string PreviewPlatform::FirstUntoldDirectory() {
  MutexLock lock(mutex_);
  return firstUntold_;
}

void PreviewPlatform::Untold(const std::string& directory) {
  MutexLock lock(mutex_);
  // The count covers every directory that reported; only the first one's path is kept.
  if (untold_++ == 0) firstUntold_ = directory;
}

void WalkWithoutRenaming(Platform& platform, const std::string& root, WalkEvents& events,
                         const PrefetchLimits& prefetch) {
  // The preview's counts last only for this walk.
  PreviewPlatform preview(platform);
  WalkWholeTree(preview, root, events, prefetch);
}

}  // namespace unclash
