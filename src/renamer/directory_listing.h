// One directory as the walk works on it: held open, listed, identified, and
// its entries split into files and subdirectories, each in byte order.
#ifndef UNCLASH_RENAMER_DIRECTORY_LISTING_H_
#define UNCLASH_RENAMER_DIRECTORY_LISTING_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "renamer/sorted_names.h"

namespace unclash {

// A directory's place in the walk: the rank of each directory on the way
// down from the walk's root among its parent's subdirectories in byte
// order (the root's is empty). Compared element by element, a shorter
// prefix first, places follow the order the walk enters directories in.
using WalkPosition = std::vector<std::uint32_t>;

struct DirectoryListing {
  // Shared with those that open its subdirectories ahead of the walk.
  std::shared_ptr<Directory> directory;
  DirectoryId id;
  SortedNames files;
  // Never "." or "..". Read, never changed, once made: shared likewise.
  std::shared_ptr<const SortedNames> subdirectories;
  std::size_t entries = 0;  // as the system listed them
};

// Opens `name` in `parent` as a directory (or, where `parent` is null, the
// directory `path`), lists it, identifies it and sorts its names. On
// success fills `listing`; on failure returns it, `listing` then to be
// disregarded. Any thread; never throws.
Status ReadListing(Platform& platform, Directory* parent, std::string_view name,
                   const std::string& path, DirectoryListing& listing) noexcept;

}  // namespace unclash

#endif  // UNCLASH_RENAMER_DIRECTORY_LISTING_H_
