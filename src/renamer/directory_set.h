// The directories a walk has entered, by identity. A tree of a million
// directories is met often enough (one file a directory) for the set to
// weigh: it keeps about 16 bytes a directory, where a set of nodes kept 64.
// The identities of one volume (and one high half of the index, the same
// for nearly every directory) share a table of their indexes, so that
// each is kept as its index alone; a tree spans one volume or a few.
// Where it spans more (many mounts, or 128-bit indexes whose high halves
// differ from one directory to the next), those past the first few tables
// are kept in a set of nodes: a table each would be searched one after
// another for every directory, and weigh more than a node.
#ifndef UNCLASH_RENAMER_DIRECTORY_SET_H_
#define UNCLASH_RENAMER_DIRECTORY_SET_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "platform/platform.h"

namespace unclash {

class DirectorySet {
 public:
  // Adds `id`: false when it was there already. Throws std::bad_alloc when
  // memory runs out, the set unchanged.
  bool Insert(const DirectoryId& id);
  // Removes `id` where it is there.
  void Erase(const DirectoryId& id);
  bool Contains(const DirectoryId& id) const;
  std::size_t size() const { return size_; }

 private:
  // The indexes of one volume and high half, by open addressing with
  // linear probing: 0 is an empty slot, so that an index of 0 is kept
  // apart.
  struct Table {
    std::uint64_t volume = 0;
    std::uint64_t indexHigh = 0;
    std::vector<std::uint64_t> slots;  // a power of two of them, or none
    std::size_t used = 0;
    bool holdsZero = false;
  };
  Table* Find(const DirectoryId& id);
  const Table* Find(const DirectoryId& id) const;
  // The slot holding `index` in `table`, or the empty slot where it would
  // go; the table has slots.
  static std::size_t Place(const Table& table, std::uint64_t index);
  static void Grow(Table& table);

  // At most kTables of them; the identities of any other volume or high
  // half are in `others_`.
  static constexpr std::size_t kTables = 8;
  std::vector<Table> tables_;
  std::set<DirectoryId> others_;
  std::size_t size_ = 0;
};

}  // namespace unclash

#endif  // UNCLASH_RENAMER_DIRECTORY_SET_H_
