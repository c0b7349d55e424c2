#include "renamer/name_registry.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "renamer/name_hash.h"

namespace unclash {

namespace {

constexpr std::uint64_t kHashMask = 0xffffffffULL;

}  // namespace

std::uint32_t NameRegistry::Hash(std::string_view name) const {
  return static_cast<std::uint32_t>(NameHash(key_, name) >> 32);
}

NameRegistry::NameRegistry(const HashKey& key) : key_(key) {
  slots_.push_back(std::make_unique<std::uint64_t[]>(SlotCount()));
}

NameRegistry::~NameRegistry() = default;

std::string_view NameRegistry::Record(std::uint64_t slot) const {
  const std::uint32_t unit = Unit(slot);
  const auto* record = reinterpret_cast<const unsigned char*>(chunks_[unit / kChunkUnits].get() +
                                                              unit % kChunkUnits);
  std::uint32_t length = record[0];
  if (length != kLongName)
    return std::string_view(reinterpret_cast<const char*>(record + 1), length);
  std::memcpy(&length, record + 1, sizeof length);
  return std::string_view(reinterpret_cast<const char*>(record + 1 + sizeof length), length);
}

std::size_t NameRegistry::FindSlot(std::string_view name, std::uint32_t hash) const {
  const std::size_t mask = SlotCount() - 1;
  for (std::size_t i = Home(hash);; i = (i + 1) & mask) {
    const std::uint64_t slot = Slot(i);
    if (slot == 0) return i;
    if ((slot & kHashMask) != hash) continue;
    if (Record(slot) == name) return i;
  }
}

bool NameRegistry::Contains(std::string_view name, std::uint32_t hash) const {
  return Slot(FindSlot(name, hash)) != 0;
}

bool NameRegistry::Claim(std::string_view name, std::uint32_t hash) {
  const std::size_t i = FindSlot(name, hash);
  if (Slot(i) != 0) return false;
  if (journaling_) journal_.emplace_back();
  std::uint64_t unit = 0;
  try {
    unit = AppendRecord(name);
  } catch (...) {
    if (journaling_) journal_.pop_back();
    throw;
  }
  if (journaling_) {
    journal_.back().unit = static_cast<std::uint32_t>(unit);
    journal_.back().hash = hash;
  }
  Slot(i) = ((unit + 1) << 32) | hash;
  ++count_;
  if (count_ * 10 > SlotCount() * 7) Grow();
  return true;
}

std::size_t NameRegistry::FindCount(std::uint32_t unit) const {
  const std::size_t mask = counts_.size() - 1;
  const std::uint64_t tag = std::uint64_t{unit} + 1;
  // Fibonacci hashing spreads the record numbers, which come in steps; its
  // upper half gives places for any table this size can reach.
  for (std::size_t i = static_cast<std::size_t>((tag * 0x9e3779b97f4a7c15ULL) >> 32) & mask;;
       i = (i + 1) & mask) {
    if (counts_[i] == 0 || counts_[i] >> 32 == tag) return i;
  }
}

std::uint32_t NameRegistry::ClaimedVariants(std::string_view name, std::uint32_t hash) const {
  const std::uint64_t slot = Slot(FindSlot(name, hash));
  if (slot == 0 || counts_.empty()) return 0;
  return static_cast<std::uint32_t>(counts_[FindCount(Unit(slot))]);
}

void NameRegistry::SetClaimedVariants(std::string_view name, std::uint32_t hash,
                                      std::uint32_t count) {
  const std::uint64_t slot = Slot(FindSlot(name, hash));
  if (slot == 0) return;
  if ((countsUsed_ + 1) * 10 > counts_.size() * 7) GrowCounts();
  const std::uint32_t unit = Unit(slot);
  std::uint64_t& entry = counts_[FindCount(unit)];
  if (journaling_) {
    Written written;
    written.isCount = true;
    written.unit = unit;
    written.count = static_cast<std::uint32_t>(entry);
    journal_.push_back(written);
  }
  if (entry == 0) ++countsUsed_;
  entry = (std::uint64_t{unit} + 1) << 32 | count;
}

void NameRegistry::Erase(std::uint32_t unit, std::uint32_t hash) {
  const std::size_t mask = SlotCount() - 1;
  std::size_t i = Home(hash);
  while (Slot(i) == 0 || Unit(Slot(i)) != unit) i = (i + 1) & mask;
  Slot(i) = 0;
  --count_;
  // Open addressing: each slot after the hole that would no longer be
  // found from its home moves into the hole.
  for (std::size_t j = (i + 1) & mask; Slot(j) != 0; j = (j + 1) & mask) {
    const std::size_t home = Home(static_cast<std::uint32_t>(Slot(j) & kHashMask));
    const bool reachable = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (reachable) continue;
    Slot(i) = Slot(j);
    Slot(j) = 0;
    i = j;
  }
}

void NameRegistry::RollBack(std::size_t mark) {
  while (Mark() > mark) {
    const Written written = journal_.back();
    journal_.pop_back();
    if (written.isCount) {
      // The entry stays, with the count it had (0 where it had none).
      counts_[FindCount(written.unit)] = (std::uint64_t{written.unit} + 1) << 32 | written.count;
    } else {
      Erase(written.unit, written.hash);
    }
  }
}

void NameRegistry::Keep(std::size_t mark) {
  while (journalStart_ < mark && !journal_.empty()) {
    journal_.pop_front();
    ++journalStart_;
  }
}

void NameRegistry::GrowCounts() {
  std::vector<std::uint64_t> old(counts_.empty() ? 64 : counts_.size() * 2);
  old.swap(counts_);
  for (const std::uint64_t entry : old) {
    if (entry != 0) counts_[FindCount(Unit(entry))] = entry;
  }
}

void NameRegistry::Prefetch(std::uint32_t hash) const {
#if defined(__GNUC__)
  __builtin_prefetch(&Slot(Home(hash)));
#else
  (void)hash;
#endif
}

std::uint64_t NameRegistry::AppendRecord(std::string_view name) {
  const std::size_t header = name.size() < kLongName ? 1 : 1 + sizeof(std::uint32_t);
  const std::size_t units = (header + name.size() + kUnit - 1) / kUnit;
  // A record longer than a chunk (never a real file name) gets a block of
  // its own that takes up the numbers of as many chunks as it spans.
  const std::size_t spans = (units + kChunkUnits - 1) / kChunkUnits;
  if (chunks_.empty() || chunkUsed_ + units > kChunkUnits) {
    if ((chunks_.size() + spans) * kChunkUnits >= std::numeric_limits<std::uint32_t>::max()) {
      throw std::bad_alloc();  // 8 GiB of names: no unit number left for more
    }
    // Every record is written whole before it is read: no zeroing needed.
    std::unique_ptr<std::uint16_t[]> block(new std::uint16_t[spans * kChunkUnits]);
    chunks_.reserve(chunks_.size() + spans);
    chunks_.push_back(std::move(block));
    chunks_.resize(chunks_.size() + spans - 1);
    blockUsed_.resize(chunks_.size());
    chunkUsed_ = 0;
  }
  const std::size_t block = chunks_.size() - spans;
  auto* record = reinterpret_cast<unsigned char*>(chunks_[block].get() + chunkUsed_);
  if (header == 1) {
    record[0] = static_cast<unsigned char>(name.size());
  } else {
    record[0] = kLongName;
    const auto length = static_cast<std::uint32_t>(name.size());
    std::memcpy(record + 1, &length, sizeof length);
  }
  std::memcpy(record + header, name.data(), name.size());
  const std::uint64_t unit = block * kChunkUnits + chunkUsed_;
  blockUsed_[block] = static_cast<std::uint32_t>(spans > 1 ? units : chunkUsed_ + units);
  chunkUsed_ = spans > 1 ? kChunkUnits : chunkUsed_ + units;
  return unit;
}

void NameRegistry::ForEachClaimed(const std::function<bool(std::string_view)>& visit) const {
  for (std::size_t block = 0; block < chunks_.size(); ++block) {
    if (!chunks_[block]) continue;  // spanned by the block before
    for (std::uint32_t used = 0; used < blockUsed_[block];) {
      const std::string_view name =
          Record((static_cast<std::uint64_t>(block * kChunkUnits + used) + 1) << 32);
      const std::size_t header = name.size() < kLongName ? 1 : 1 + sizeof(std::uint32_t);
      used += static_cast<std::uint32_t>((header + name.size() + kUnit - 1) / kUnit);
      if (!visit(name)) return;
    }
  }
}

void NameRegistry::Grow() {
  // Slots are placed by the top bits of the hash they hold, so the new
  // place of each follows from the slot alone, and a scan of the old table
  // in order fills the new one almost in order: each new segment is made
  // when the first slot reaches it, and each old segment is given back as
  // soon as its slots have moved, so the two tables are never whole at
  // once.
  const int newBits = bits_ + 1;
  const int newSegmentBits = newBits < kSegmentBits ? newBits : kSegmentBits;
  const std::size_t newSegmentSize = std::size_t{1} << newSegmentBits;
  Slots grown(std::size_t{1} << (newBits - newSegmentBits));
  const std::size_t mask = (std::size_t{1} << newBits) - 1;
  const auto place = [&](std::size_t i) -> std::uint64_t& {
    std::unique_ptr<std::uint64_t[]>& segment = grown[i >> newSegmentBits];
    if (!segment) segment = std::make_unique<std::uint64_t[]>(newSegmentSize);
    return segment[i & (newSegmentSize - 1)];
  };
  const std::size_t oldSegmentSize = std::size_t{1} << segmentBits_;
  for (std::unique_ptr<std::uint64_t[]>& segment : slots_) {
    for (std::size_t o = 0; o < oldSegmentSize; ++o) {
      const std::uint64_t slot = segment[o];
      if (slot == 0) continue;
      std::size_t i = static_cast<std::uint32_t>(slot & kHashMask) >> (32 - newBits);
      while (place(i) != 0) i = (i + 1) & mask;
      place(i) = slot;
    }
    segment.reset();
  }
  for (std::unique_ptr<std::uint64_t[]>& segment : grown) {
    if (!segment) segment = std::make_unique<std::uint64_t[]>(newSegmentSize);
  }
  slots_ = std::move(grown);
  bits_ = newBits;
  segmentBits_ = newSegmentBits;
}

}  // namespace unclash
