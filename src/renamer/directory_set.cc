#include "renamer/directory_set.h"

#include <utility>

namespace unclash {

namespace {

// Where `index` is placed first in a table whose slots `mask` numbers:
// indexes are often numbered one after another, so they are mixed first
// (the finalizer of splitmix64).
std::size_t Home(std::uint64_t index, std::size_t mask) {
  std::uint64_t x = index;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<std::size_t>(x) & mask;
}

constexpr std::size_t kFirstSlots = 16;

}  // namespace

DirectorySet::Table* DirectorySet::Find(const DirectoryId& id) {
  return const_cast<Table*>(static_cast<const DirectorySet*>(this)->Find(id));
}

const DirectorySet::Table* DirectorySet::Find(const DirectoryId& id) const {
  for (const Table& table : tables_) {
    if (table.volume == id.volume && table.indexHigh == id.indexHigh) return &table;
  }
  return nullptr;
}

std::size_t DirectorySet::Place(const Table& table, std::uint64_t index) {
  const std::size_t mask = table.slots.size() - 1;
  std::size_t i = Home(index, mask);
  while (table.slots[i] != 0 && table.slots[i] != index) i = (i + 1) & mask;
  return i;
}

void DirectorySet::Grow(Table& table) {
  Table grown;
  grown.slots.assign(table.slots.empty() ? kFirstSlots : table.slots.size() * 2, 0);
  for (const std::uint64_t index : table.slots) {
    if (index != 0) grown.slots[Place(grown, index)] = index;
  }
  table.slots = std::move(grown.slots);
}

bool DirectorySet::Insert(const DirectoryId& id) {
  Table* table = Find(id);
  if (table == nullptr && tables_.size() == kTables) {
    if (!others_.insert(id).second) return false;
    ++size_;
    return true;
  }
  if (table == nullptr) {
    Table added;
    added.volume = id.volume;
    added.indexHigh = id.indexHigh;
    tables_.push_back(std::move(added));
    table = &tables_.back();
  }
  if (id.index == 0) {
    if (table->holdsZero) return false;
    table->holdsZero = true;
    ++size_;
    return true;
  }
  if (!table->slots.empty() && table->slots[Place(*table, id.index)] == id.index) return false;
  // At most three quarters full.
  if ((table->used + 1) * 4 > table->slots.size() * 3) Grow(*table);
  table->slots[Place(*table, id.index)] = id.index;
  ++table->used;
  ++size_;
  return true;
}

void DirectorySet::Erase(const DirectoryId& id) {
  Table* table = Find(id);
  if (table == nullptr) {
    size_ -= others_.erase(id);
    return;
  }
  if (id.index == 0) {
    if (table->holdsZero) --size_;
    table->holdsZero = false;
    return;
  }
  if (table->slots.empty()) return;
  std::size_t hole = Place(*table, id.index);
  if (table->slots[hole] == 0) return;
  // Each index further along the run of full slots that could have been
  // placed at the hole moves into it, leaving a hole where it was.
  const std::size_t mask = table->slots.size() - 1;
  for (std::size_t j = (hole + 1) & mask; table->slots[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = Home(table->slots[j], mask);
    // Whether `home` lies cyclically in (hole, j]: then it stays.
    const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    table->slots[hole] = table->slots[j];
    hole = j;
  }
  table->slots[hole] = 0;
  --table->used;
  --size_;
}

bool DirectorySet::Contains(const DirectoryId& id) const {
  const Table* table = Find(id);
  if (table == nullptr) return others_.count(id) != 0;
  if (id.index == 0) return table->holdsZero;
  return !table->slots.empty() && table->slots[Place(*table, id.index)] == id.index;
}

}  // namespace unclash
