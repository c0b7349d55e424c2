#include "renamer/directory_walk.h"

#include <new>

#include "renamer/sorted_names.h"
#include "renamer/unique_name.h"

namespace unclash {

namespace {

// Sorts a listing into the files and the subdirectories of the directory.
class ListingSplitter : public EntrySink {
 public:
  ListingSplitter(SortedNames& files, SortedNames& directories)
      : files_(files), directories_(directories) {}

  void AddEntry(std::string_view name, bool isDirectory) override {
    if (!isDirectory) {
      files_.Add(name);
    } else if (name != "." && name != "..") {
      directories_.Add(name);
    }
  }

 private:
  SortedNames& files_;
  SortedNames& directories_;
};

// Looks ahead in the files phase. The registry is far larger than the
// caches: while one file is settled, the name a few places on is hashed
// and its registry slot fetched, and the bytes of the names after those,
// so that when its turn comes neither its hash nor memory is waited for.
// Changes no result.
class FilesAhead {
 public:
  FilesAhead(const SortedNames& pendingFiles, const NameRegistry& registry)
      : pendingFiles_(pendingFiles), registry_(registry) {
    for (std::size_t k = 0; k < kSlotsAhead && k < pendingFiles_.Size(); ++k) Look(k);
  }

  // Call before taking the smallest pending name: returns its hash.
  std::uint32_t Step() {
    if (pendingFiles_.Size() > kNamesAhead) pendingFiles_.PrefetchAhead(kNamesAhead);
    if (pendingFiles_.Size() > kSlotsAhead) Look(kSlotsAhead);
    const Ahead& smallest = ahead_[taken_++ % kRing];
    const std::string_view name = pendingFiles_.Smallest();
    // A name listed twice is taken once, which puts the ring out of step.
    return smallest.name == name.data() ? smallest.hash : registry_.Hash(name);
  }

 private:
  static constexpr std::size_t kSlotsAhead = 8;
  static constexpr std::size_t kNamesAhead = 16;
  static constexpr std::size_t kRing = 16;
  struct Ahead {
    const char* name = nullptr;
    std::uint32_t hash = 0;
  };

  // Hashes the name `k` places after the smallest, and fetches its slot.
  void Look(std::size_t k) {
    const std::string_view name = pendingFiles_.Ahead(k);
    Ahead& ahead = ahead_[(taken_ + k) % kRing];
    ahead.name = name.data();
    ahead.hash = registry_.Hash(name);
    registry_.Prefetch(ahead.hash);
  }

  const SortedNames& pendingFiles_;
  const NameRegistry& registry_;
  Ahead ahead_[kRing];
  std::size_t taken_ = 0;
};

// Records whether the report of an event was lost.
bool Told(WalkContext& context, bool recorded) {
  if (!recorded) context.outputLost = true;
  return recorded;
}

}  // namespace

bool ProcessDirectory(const std::string& directory, NameRegistry& registry, std::int32_t& skipped,
                      std::int32_t& done, WalkContext& context) try {
  bool result = true;

  // List. The whole listing is read and closed before the first rename here,
  // so a renamed file is never listed again.
  SortedNames pendingFiles;
  SortedNames subdirectories;
  DirectoryId id;
  ListingSplitter splitter(pendingFiles, subdirectories);
  if (!context.platform.ListDirectory(directory, id, splitter) || pendingFiles.Incomplete() ||
      subdirectories.Incomplete()) {
    Told(context, context.events.ListingFailed(ListingPattern(directory)));
    return false;
  }
  if (!context.enteredDirectories.insert(id).second) return true;
  pendingFiles.Sort();
  subdirectories.Sort();

  // Files, in byte order: each settled against everything claimed so far,
  // and renamed when its final name differs.
  FilesAhead filesAhead(pendingFiles, registry);
  std::string finalName;
  while (!pendingFiles.Empty()) {
    const std::uint32_t hash = filesAhead.Step();
    const std::string_view oldName = pendingFiles.Smallest();
    pendingFiles.RemoveSmallest();
    if (!ChooseUniqueName(oldName, hash, pendingFiles, registry, finalName)) {
      ++skipped;
      continue;
    }
    if (context.platform.RenameNoReplace(directory, oldName, finalName)) {
      ++done;
      if (!Told(context, context.events.Renamed(directory, oldName, finalName))) return false;
    } else {
      // The files still pending are left as they are and counted nowhere.
      Told(context, context.events.RenameFailed(ChildPath(directory, oldName),
                                                ChildPath(directory, finalName)));
      result = false;
      break;
    }
  }
  pendingFiles.Release();
  if (context.outputLost) return false;

  // Subdirectories, in byte order. A failed rename above still lets them be
  // walked; a failed subdirectory ends the walk of its siblings.
  for (; !subdirectories.Empty(); subdirectories.RemoveSmallest()) {
    if (!ProcessDirectory(ChildPath(directory, subdirectories.Smallest()), registry, skipped, done,
                          context)) {
      return false;
    }
  }
  return result;
} catch (const std::bad_alloc&) {
  // Out of memory is a failure like any other. Every level above returns
  // at once, so nothing more is renamed.
  return false;
}

}  // namespace unclash
