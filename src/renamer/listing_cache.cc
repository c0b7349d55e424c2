/*
 * Serves directory listings from memory in place of another Platform. OpenDirectory and
 * OpenSubdirectory hand out CachedDirectory objects. When a listing is kept for the path, they
 * list and identify from it without touching the system. Otherwise they list natively, copy each
 * entry as it passes and hand the copy to Keep once listing and identifying both succeed. Renames
 * and lookups open the real directory lazily through Native(), which checks it against the kept
 * identity. Kept listings stay at stable addresses until Forget. ListingsWait times root listings,
 * and ReadTree fills the cache by a walk that reports nothing.
 */
#include "renamer/listing_cache.h"

#include <cstdint>

#include "renamer/directory_walk.h"
#include "renamer/preview_platform.h"
#include "renamer/undo_plan.h"

namespace unclash {

class CachedDirectory final : public Directory {
 public:
  CachedDirectory(ListingCache& cache, std::string path, std::unique_ptr<Directory> native,
                  const ListingCache::Kept* kept)
      : cache_(cache), path_(std::move(path)), native_(std::move(native)), kept_(kept) {}

  Status List(EntrySink& sink) override {
    // A kept listing is replayed whole and always succeeds, with no system call made.
    if (kept_ != nullptr) {
      for (const auto& [name, isDirectory] : kept_->entries) sink.AddEntry(name, isDirectory);
      return Status();
    }
    Status status = Native();
    if (!status.ok()) return status;
    // Passed on as read, and kept once the whole listing is read.
    class Keeping : public EntrySink {
     public:
      Keeping(EntrySink& sink, std::vector<std::pair<std::string, bool>>& entries)
          : sink_(sink), entries_(entries) {}
      void AddEntry(std::string_view name, bool isDirectory) override {
        if (!failed) {
          try {
            entries_.emplace_back(name, isDirectory);
          } catch (...) {
            failed = true;
          }
        }
        sink_.AddEntry(name, isDirectory);
      }
      bool failed = false;

     private:
      EntrySink& sink_;
      std::vector<std::pair<std::string, bool>>& entries_;
    };
    ListingCache::Kept kept;
    Keeping keeping(sink, kept.entries);
    status = native_->List(keeping);
    // The listing is kept only when it was read fully, copied fully and identified. A failed
    // Identify here still returns the listing's own status, so List does not fail for it.
    if (!status.ok() || keeping.failed || !native_->Identify(kept.id).ok()) return status;
    cache_.Keep(path_, std::move(kept));
    return status;
  }

  Status Identify(DirectoryId& id) override {
    if (kept_ != nullptr) {
      id = kept_->id;
      return Status();
    }
    const Status status = Native();
    return status.ok() ? native_->Identify(id) : status;
  }

  Status OpenSubdirectory(std::string_view name, const std::string& path,
                          std::unique_ptr<Directory>& opened) override {
    opened.reset();
    try {
      // A kept subdirectory is served even when this directory has no system handle yet, so a
      // replay over a fully kept tree opens nothing.
      const ListingCache::Kept* kept = cache_.Find(path);
      if (kept != nullptr) {
        opened = std::make_unique<CachedDirectory>(cache_, path, nullptr, kept);
        return Status();
      }
      Status status = Native();
      if (!status.ok()) return status;
      std::unique_ptr<Directory> native;
      status = native_->OpenSubdirectory(name, path, native);
      if (!status.ok()) return status;
      opened = std::make_unique<CachedDirectory>(cache_, path, std::move(native), nullptr);
      return Status();
    } catch (...) {
      opened.reset();
      return Status::OutOfMemory(path);
    }
  }

  Status Rename(std::string_view oldName, std::string_view newName) override {
    const Status status = Native();
    return status.ok() ? native_->Rename(oldName, newName) : status;
  }
  EntryLookup LookUp(std::string_view name) override {
    return Native().ok() ? native_->LookUp(name) : EntryLookup::kUnknown;
  }
  Status MayRename(std::string_view name) override {
    const Status status = Native();
    return status.ok() ? native_->MayRename(name) : status;
  }

 private:
  // Opens the directory on the system where it was found kept: from the
  // root by its way down, proven the one kept.
  Status Native() {
    if (native_ != nullptr) return Status();
    const std::string& root = cache_.root_;
    const std::string start = ChildPath(root, "");
    // Only paths that begin with the root's child prefix are reopened from the root by WayDown.
    // Any other path is opened directly.
    const bool below = path_.size() > start.size() && path_.compare(0, start.size(), start) == 0;
    Status status = cache_.native_.OpenDirectory(below ? root : path_, native_);
    if (below) {
      try {
        std::string here = root;
        for (const std::string& name : WayDown(root, path_)) {
          // The check at the top ends the descent after the first failed open, before the next
          // name is tried.
          if (!status.ok()) break;
          here = ChildPath(here, name);
          std::unique_ptr<Directory> child;
          status = native_->OpenSubdirectory(name, here, child);
          native_ = std::move(child);
        }
      } catch (...) {
        status = Status::OutOfMemory(path_);
      }
    }
    DirectoryId id;
    if (status.ok()) status = native_->Identify(id);
    // The directory reached must carry the kept identity. If it does not, the kept listing
    // described some other directory, and opening is reported as failed.
    if (status.ok() && !(id == kept_->id)) {
      status = Status::Failed(Operation::kOpenDirectory, path_, 0);
    }
    // Dropping the handle on failure makes the next call retry the whole descent.
    if (!status.ok()) native_.reset();
    return status;
  }

  ListingCache& cache_;
  const std::string path_;
  std::unique_ptr<Directory> native_;
  const ListingCache::Kept* const kept_;
};

Status ListingCache::OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) {
  opened.reset();
  try {
    const Kept* kept = Find(path);
    if (kept != nullptr) {
      opened = std::make_unique<CachedDirectory>(*this, path, nullptr, kept);
      return Status();
    }
    std::unique_ptr<Directory> native;
    const Status status = native_.OpenDirectory(path, native);
    if (!status.ok()) return status;
    opened = std::make_unique<CachedDirectory>(*this, path, std::move(native), nullptr);
    return Status();
  } catch (...) {
    opened.reset();
    return Status::OutOfMemory(path);
  }
}

void ListingCache::Forget() {
  MutexLock lock(mutex_);
  kept_.clear();
  used_ = 0;
}

const ListingCache::Kept* ListingCache::Find(const std::string& path) {
  MutexLock lock(mutex_);
  const auto found = kept_.find(path);
  return found == kept_.end() ? nullptr : found->second.get();
}

void ListingCache::Keep(const std::string& path, Kept kept) {
  // Estimated cost: path length, plus the record, plus 64, plus each name's length and 40. For
  // example, a 10-byte path with names of 3 and 5 bytes costs sizeof(Kept) + 162.
  std::size_t size = path.size() + sizeof(Kept) + 64;
  for (const auto& [name, isDirectory] : kept.entries) size += name.size() + 40;
  MutexLock lock(mutex_);
  // A second listing for a path is dropped, so a pointer returned by Find is never replaced. A
  // failed insert is ignored because keeping is optional.
  if (used_ + size > budget_ || kept_.count(path) != 0) return;
  try {
    kept_.emplace(path, std::make_unique<const Kept>(std::move(kept)));
    used_ += size;
  } catch (...) {
  }
}

bool ListingWaited(std::chrono::steady_clock::duration took, std::size_t entries,
                   std::chrono::microseconds slow) {
  // For example, with `slow` at 1000µs and 500 entries, a listing waited only if it took over
  // 1500µs.
  return took > slow + std::chrono::microseconds(1) * entries;
}

bool ListingsWait(Platform& platform, const std::string& root, std::chrono::microseconds slow) {
  class Counted : public EntrySink {
   public:
    void AddEntry(std::string_view, bool) override { ++entries; }
    std::size_t entries = 0;
  };
  // All three attempts must wait. Any failure, or any single fast attempt, gives false.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Counted counted;
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Directory> opened;
    DirectoryId id;
    if (!platform.OpenDirectory(root, opened).ok() || !opened->List(counted).ok() ||
        !opened->Identify(id).ok()) {
      return false;
    }
    if (!ListingWaited(std::chrono::steady_clock::now() - start, counted.entries, slow)) {
      return false;
    }
  }
  return true;
}

void ReadTree(ListingCache& cache, const std::string& root) {
  // Told nothing: the walk is run for its listings.
  class Untold : public WalkEvents {
   public:
    // Every event returns true, so the walk never stops early.
    bool Renamed(const std::string&, std::string_view, std::string_view) override { return true; }
    bool RenameFailed(const std::string&, const std::string&, const Status&) override {
      return true;
    }
    bool RenameBackFailed(const std::string&, const std::string&, const Status&) override {
      return true;
    }
    bool ListingFailed(const std::string&, const Status&) override { return true; }
    bool Stopped(const Status&) override { return true; }
  } untold;
  WalkWithoutRenaming(cache, root, untold, kToolPrefetch);
}

}  // namespace unclash
