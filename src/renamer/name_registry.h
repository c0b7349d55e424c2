// The names claimed during one run: every name a file kept and every name
// chosen for a rename. A name is claimed once and stays claimed, but for
// what a journal takes back (a walk that ran ahead of its renames and must
// go back to a failed one). Equality is exact byte equality (letter case
// counts).
#ifndef UNCLASH_RENAMER_NAME_REGISTRY_H_
#define UNCLASH_RENAMER_NAME_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "renamer/name_hash.h"

namespace unclash {

class NameRegistry {
 public:
  // `key` keys the hash that places names in the table. A run takes one at
  // random, so that no choice of names can make the table slow; any key
  // gives the same results.
  explicit NameRegistry(const HashKey& key = HashKey{});
  ~NameRegistry();
  NameRegistry(const NameRegistry&) = delete;
  NameRegistry& operator=(const NameRegistry&) = delete;

  // The hash that places `name`. Each call below that takes a `hash` must
  // be given the one of its `name`; the others work it out themselves.
  std::uint32_t Hash(std::string_view name) const;

  // Claims `name`. Returns true when it was free and is now claimed, false
  // when it had been claimed before (the registry is then unchanged).
  // Throws std::bad_alloc when memory runs out; the registry may then only
  // be destroyed. The walk catches it and stops: no exception leaves the
  // renamer.
  bool Claim(std::string_view name, std::uint32_t hash);
  bool Claim(std::string_view name) { return Claim(name, Hash(name)); }
  bool Contains(std::string_view name, std::uint32_t hash) const;
  bool Contains(std::string_view name) const { return Contains(name, Hash(name)); }
  std::size_t Size() const { return count_; }

  // How many of the numbered variants of the claimed name `name`, from
  // counter 0 on, are known to be claimed: 0 until set. The name selection
  // keeps it (see unique_name.h for what that assumes). Setting it on a
  // name that is not claimed does nothing; setting it may throw as Claim().
  std::uint32_t ClaimedVariants(std::string_view name, std::uint32_t hash) const;
  std::uint32_t ClaimedVariants(std::string_view name) const {
    return ClaimedVariants(name, Hash(name));
  }
  void SetClaimedVariants(std::string_view name, std::uint32_t hash, std::uint32_t count);
  void SetClaimedVariants(std::string_view name, std::uint32_t count) {
    SetClaimedVariants(name, Hash(name), count);
  }

  // Calls `visit` with each claimed name, in the order the names were
  // claimed, until it returns false.
  void ForEachClaimed(const std::function<bool(std::string_view)>& visit) const;

  // Starts loading the part of the table where the name of `hash` would
  // be, so that a Claim() of it soon after does not wait for memory.
  void Prefetch(std::uint32_t hash) const;

  // The journal. Once started, every claim and every count of variants set
  // is written in it, so that the registry can be taken back to any mark
  // still kept: its names and counts then are what they were at the mark
  // (the table's layout may differ; no result depends on it). Marks only
  // grow; Mark() is the present one. Writing the journal may throw as
  // Claim() does, before the registry is changed.
  void StartJournal() { journaling_ = true; }
  std::size_t Mark() const { return journalStart_ + journal_.size(); }
  // Takes back everything written since `mark`, which must be kept.
  void RollBack(std::size_t mark);
  // Lets go of what was written before `mark`: it can no longer be taken
  // back.
  void Keep(std::size_t mark);

 private:
  // Names are stored once, in an arena of chunks that never move, as
  // records of 2-byte units: the length in one byte (kLongName, then four
  // bytes, for a name of 255 bytes or more), then the bytes. A slot of the
  // open-addressing table holds a record's unit number + 1 (high 32 bits)
  // and the top 32 bits of the name's hash (low 32 bits); 0 is empty. The
  // table is kept in segments, so that growing it frees the old segments
  // one by one as their slots move, rather than holding both tables whole.
  // The counts of claimed variants, which only names that collided have,
  // are kept apart, by unit number.
  static constexpr std::size_t kUnit = 2;
  static constexpr unsigned char kLongName = 0xff;
  static constexpr std::size_t kChunkUnits = std::size_t{1} << 20;  // 2 MiB
  static constexpr int kInitialBits = 10;
  static constexpr int kSegmentBits = 15;  // 256 KiB

  using Slots = std::vector<std::unique_ptr<std::uint64_t[]>>;

  // The slot holding `name`, or the empty slot where it would go.
  std::size_t FindSlot(std::string_view name, std::uint32_t hash) const;
  std::size_t Home(std::uint32_t hash) const { return hash >> (32 - bits_); }
  std::uint64_t& Slot(std::size_t i) const {
    return slots_[i >> segmentBits_][i & ((std::size_t{1} << segmentBits_) - 1)];
  }
  // The name a slot's record holds.
  std::string_view Record(std::uint64_t slot) const;
  // The record number a slot, or an entry of the counts, holds in its high
  // 32 bits (plus one, so that 0 stays empty).
  static std::uint32_t Unit(std::uint64_t slot) {
    return static_cast<std::uint32_t>(slot >> 32) - 1;
  }
  std::uint64_t AppendRecord(std::string_view name);
  void Grow();
  // The slot of the count kept for record number `unit`, or the empty one
  // where it would go.
  std::size_t FindCount(std::uint32_t unit) const;
  void GrowCounts();

  std::size_t SlotCount() const { return std::size_t{1} << bits_; }

  HashKey key_;
  Slots slots_;
  int bits_ = kInitialBits;
  int segmentBits_ = kInitialBits;  // of each segment, at most kSegmentBits
  std::size_t count_ = 0;
  // A block spanning several chunks is at its first; the others are null.
  std::vector<std::unique_ptr<std::uint16_t[]>> chunks_;
  std::size_t chunkUsed_ = 0;  // units used in the last chunk
  // Units used in each block, by its first chunk's number.
  std::vector<std::uint32_t> blockUsed_;
  // Open addressing by record: (unit number + 1) << 32 | count; 0 is empty.
  std::vector<std::uint64_t> counts_;
  std::size_t countsUsed_ = 0;

  // A claim (the record `unit`, the name's `hash`), or a count of variants
  // set on the record `unit` (what it was before: `count`).
  struct Written {
    bool isCount = false;
    std::uint32_t unit = 0;
    std::uint32_t hash = 0;
    std::uint32_t count = 0;
  };
  // Removes the claim of record `unit`, whose hash is `hash`.
  void Erase(std::uint32_t unit, std::uint32_t hash);
  bool journaling_ = false;
  std::deque<Written> journal_;
  std::size_t journalStart_ = 0;  // the mark of journal_.front()
};

}  // namespace unclash

#endif  // UNCLASH_RENAMER_NAME_REGISTRY_H_
