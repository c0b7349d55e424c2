#include "renamer/merge_check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

namespace unclash {

namespace {

// The part of `name` before its last dot, for a name with a dot after its
// first byte; empty for the others (".DS_Store", "Makefile"), which have
// no stem to share.
std::string_view Stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(0, dot);
}

bool Ascii(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

MergeCheck::MergeCheck(const UnicodeKeys* keys, const HashKey& key) : keys_(keys), key_(key) {}

MergeCheck::~MergeCheck() { Close(); }

void MergeCheck::Entered(const std::string& directory) {
  // The first batch (the others are given their size as they are taken).
  if (batch_.text.capacity() < kBatchBytes) batch_.text.reserve(kBatchCapacity);
  batch_.text.append(directory);
  batch_.events.emplace_back(kDirectory, static_cast<std::uint32_t>(directory.size()));
  if (batch_.text.size() >= kBatchBytes) HandOver();
}

void MergeCheck::Settled(std::string_view oldName, std::string_view finalName) {
  batch_.text.append(oldName);
  // Most files keep their names (the walk gives the same text twice).
  const bool same = (finalName.data() == oldName.data() && finalName.size() == oldName.size()) ||
                    finalName == oldName;
  if (!same) batch_.text.append(finalName);
  batch_.events.emplace_back(static_cast<std::uint32_t>(oldName.size()),
                             same ? kSameName : static_cast<std::uint32_t>(finalName.size()));
  if (batch_.text.size() >= kBatchBytes) HandOver();
}

void MergeCheck::HandOver() {
  if (!started_) {
    started_ = true;
    {
      // Each list can hold every batch, so that moving one never allocates.
      MutexLock lock(mutex_);
      full_.reserve(kBatches);
      empty_.reserve(kBatches);
      empty_.resize(kBatches - 1);
    }
    try {
      checker_ = std::thread([this] { CheckBatches(); });
    } catch (const std::system_error&) {
      // Checked here, a batch at a time.
    }
  }
  if (!checker_.joinable()) {
    CheckBatch(batch_);
    batch_.text.clear();
    batch_.events.clear();
    return;
  }
  {
    MutexLock lock(mutex_);
    full_.push_back(std::move(batch_));
    handedOver_.Signal();
    while (empty_.empty()) returned_.Wait(mutex_);
    batch_ = std::move(empty_.back());
    empty_.pop_back();
  }
  if (batch_.text.capacity() < kBatchBytes) batch_.text.reserve(kBatchCapacity);
}

void MergeCheck::CheckBatches() {
  for (;;) {
    Batch batch;
    {
      MutexLock lock(mutex_);
      while (full_.empty() && !closed_) handedOver_.Wait(mutex_);
      if (full_.empty()) return;
      batch = std::move(full_.front());
      full_.erase(full_.begin());
    }
    if (!outOfMemory_) {
      try {
        CheckBatch(batch);
      } catch (const std::bad_alloc&) {
        outOfMemory_ = true;
      }
    }
    batch.text.clear();
    batch.events.clear();
    {
      MutexLock lock(mutex_);
      empty_.push_back(std::move(batch));
    }
    returned_.Signal();
  }
}

void MergeCheck::Close() {
  if (!checker_.joinable()) return;
  {
    MutexLock lock(mutex_);
    closed_ = true;
  }
  handedOver_.Signal();
  checker_.join();
}

void MergeCheck::CheckBatch(const Batch& batch) {
  const std::string_view text = batch.text;
  std::size_t at = 0;
  for (const auto& [first, second] : batch.events) {
    if (first == kDirectory) {
      EnterDirectory(text.substr(at, second));
      at += second;
    } else {
      const std::string_view oldName = text.substr(at, first);
      at += first;
      if (second == kSameName) {
        SettleFile(oldName, oldName);
      } else {
        SettleFile(oldName, text.substr(at, second));
        at += second;
      }
    }
  }
  KeepNames();
}

void MergeCheck::KeepNames() {
  const std::size_t count = stemFiles_.size() - toldInBatch_;
  if (count == 0) return;
  std::size_t size = 0;
  for (std::size_t k = toldInBatch_; k < stemFiles_.size(); ++k) {
    const StemFile& f = stemFiles_[k];
    size += f.oldLength + (f.finalName == f.oldName ? 0 : f.finalLength);
  }
  auto piece = std::make_unique<char[]>(size);
  char* at = piece.get();
  for (std::size_t k = toldInBatch_; k < stemFiles_.size(); ++k) {
    StemFile& f = stemFiles_[k];
    const bool same = f.finalName == f.oldName;
    std::memcpy(at, f.oldName, f.oldLength);
    f.oldName = at;
    at += f.oldLength;
    if (same) {
      f.finalName = f.oldName;
    } else {
      std::memcpy(at, f.finalName, f.finalLength);
      f.finalName = at;
      at += f.finalLength;
    }
  }
  keptText_.push_back(std::move(piece));
  toldInBatch_ = stemFiles_.size();
}

namespace {

// `word`'s eight bytes with the ASCII capitals made small, each byte on its
// own: a byte at or past 'A' carries into its top bit when 0x80 - 'A' is
// added, one past 'Z' when 0x7f - 'Z' is (an ASCII byte never carries into
// the next). False, `word` unchanged, where a byte is not ASCII.
bool FoldAsciiWord(std::uint64_t& word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kTops = kOnes * 0x80;
  if ((word & kTops) != 0) return false;
  const std::uint64_t fromA = word + kOnes * (0x80 - 'A');
  const std::uint64_t pastZ = word + kOnes * (0x7f - 'Z');
  word ^= (fromA & ~pastZ & kTops) >> 2;  // 0x20 on each capital
  return true;
}

}  // namespace

std::uint64_t MergeCheck::KeyHash(std::string_view name, bool foldCase) {
  // ASCII is its own decomposition, and folds to lower case: folded and
  // hashed a word at a time.
  if (foldCase) {
    std::uint64_t hash;
    if (SipHashMapped<1, 3>(key_, name, FoldAsciiWord, hash)) return hash;
  } else if (Ascii(name)) {
    return NameHash(key_, name);
  }
  if (keys_ != nullptr && keys_->Key(name, foldCase, folded_)) return NameHash(key_, folded_);
  // Compared as bytes: not UTF-8, never the key of a name that is.
  return NameHash(key_, name);
}

namespace {

// What a slot holds for `hash`: its top 32 bits (never 0) above the next 16.
std::uint64_t SlotValue(std::uint64_t hash) {
  const std::uint64_t value = hash >> 16;
  return value >> 16 == 0 ? value | std::uint64_t{1} << 16 : value;
}

// The segment `value` is placed in, of 2^`segmentBits`.
std::size_t SegmentOf(std::uint64_t value, int segmentBits) {
  return static_cast<std::size_t>(value >> (48 - segmentBits));
}

// The slot `value` is placed in first, in a segment of 2^`bits` slots.
std::size_t Home(std::uint64_t value, int segmentBits, std::size_t bits) {
  return static_cast<std::size_t>(value >> (48 - segmentBits - bits)) &
         ((std::size_t{1} << bits) - 1);
}

constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << 48) - 1;

std::uint64_t ReadSlot(const unsigned char* slot) {
  return sip_hash_detail::LoadLittleEndian<std::uint64_t>(slot) & kSlotMask;
}

void WriteSlot(unsigned char* slot, std::uint64_t value) {
  for (int k = 0; k < 6; ++k) slot[k] = static_cast<unsigned char>(value >> (8 * k));
}

// Slots this far ahead in the batch are fetched while one is entered.
constexpr std::size_t kFetchAhead = 8;

void FetchAhead(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address, 1);
#else
  (void)address;
#endif
}

}  // namespace

void MergeCheck::Flush() {
  // By the top 11 bits of the hash, keeping the walk's order among equal
  // ones (one stable pass): the table is then met segment by segment, each
  // in the order of its memory.
  constexpr int kSortBits = 11;
  static_assert(kSortBits >= kSegmentBits, "a segment's hashes are sorted together");
  const std::size_t count = pending_.size();
  constexpr std::uint64_t kPlaceMask = (std::uint64_t{1} << kPlaceBits) - 1;
  sortKeys_.resize(count);
  std::uint32_t starts[(1 << kSortBits) + 1] = {};
  for (const std::uint64_t hash : pending_) ++starts[(hash >> (64 - kSortBits)) + 1];
  for (std::size_t k = 1; k <= (1 << kSortBits); ++k) starts[k] += starts[k - 1];
  // Each segment grown beforehand to take its hashes.
  if (segments_.empty()) segments_.resize(std::size_t{1} << kSegmentBits);
  constexpr int kSortsPerSegment = 1 << (kSortBits - kSegmentBits);
  for (std::size_t k = 0; k < segments_.size(); ++k) {
    Segment& segment = segments_[k];
    const std::size_t coming = starts[(k + 1) * kSortsPerSegment] - starts[k * kSortsPerSegment];
    while (!segment.slots || (segment.used + coming) * 4 > (std::size_t{1} << segment.bits) * 3) {
      if (!Grow(segment)) break;
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t hash = pending_[k];
    sortKeys_[starts[hash >> (64 - kSortBits)]++] = (hash & ~kPlaceMask) | k;
  }
  // Final names are unique as bytes: one met before may fold the same way.
  // Confirmed, by the whole hash, at the end.
  const std::size_t first = ordinal_ - count;
  for (std::size_t k = 0; k < count; ++k) {
    if (k + kFetchAhead < count) {
      const std::uint64_t ahead = SlotValue(sortKeys_[k + kFetchAhead]);
      const Segment& segment = segments_[SegmentOf(ahead, kSegmentBits)];
      FetchAhead(segment.slots.get() + Home(ahead, kSegmentBits, segment.bits) * kSlotBytes);
    }
    const std::uint64_t key = sortKeys_[k];
    const std::uint64_t value = SlotValue(key);
    if (!Insert(segments_[SegmentOf(value, kSegmentBits)], value)) {
      const std::size_t place = key & kPlaceMask;
      hits_.push_back({pending_[place], first + place});
    }
  }
  pending_.clear();
}

bool MergeCheck::Insert(Segment& segment, std::uint64_t value) {
  const std::size_t mask = (std::size_t{1} << segment.bits) - 1;
  unsigned char* const slots = segment.slots.get();
  for (std::size_t i = Home(value, kSegmentBits, segment.bits);; i = (i + 1) & mask) {
    const std::uint64_t there = ReadSlot(slots + i * kSlotBytes);
    if (there == value) return false;
    if (there == 0) {
      WriteSlot(slots + i * kSlotBytes, value);
      ++segment.used;
      return true;
    }
  }
}

bool MergeCheck::Grow(Segment& segment) {
  // Past 2^32 slots in all a fingerprint places nothing more (and a 32-bit
  // address space holds far fewer): the segments stay fuller then.
  constexpr std::size_t kMostBits = (sizeof(std::size_t) >= 8 ? 32 : 28) - kSegmentBits;
  if (segment.slots && segment.bits == kMostBits) return false;
  const std::size_t bits = segment.slots ? segment.bits + 1 : 4;
  // Zeroed by writing: memory the system zeroes itself would be met first
  // by the reads of the probing, and each page faulted twice, the second
  // time flushing the other threads' address translations.
  auto grown = std::make_unique<unsigned char[]>((std::size_t{1} << bits) * kSlotBytes + 2);
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  if (segment.slots) {
    for (std::size_t k = 0; k < (std::size_t{1} << segment.bits); ++k) {
      const std::uint64_t value = ReadSlot(segment.slots.get() + k * kSlotBytes);
      if (value == 0) continue;
      std::size_t i = Home(value, kSegmentBits, bits);
      while (ReadSlot(grown.get() + i * kSlotBytes) != 0) i = (i + 1) & mask;
      WriteSlot(grown.get() + i * kSlotBytes, value);
    }
  }
  segment.slots = std::move(grown);
  segment.bits = bits;
  return true;
}

void MergeCheck::EnterDirectory(std::string_view directory) {
  CloseDirectory();
  // Each path kept as what it shares with the one before, and the rest.
  std::size_t shared = 0;
  while (shared < directory.size() && shared < directory_.size() &&
         directory[shared] == directory_[shared]) {
    ++shared;
  }
  directories_.push_back({ordinal_, static_cast<std::uint32_t>(shared),
                          static_cast<std::uint32_t>(directoryText_.size()),
                          static_cast<std::uint32_t>(directory.size() - shared)});
  directoryText_.append(directory, shared, std::string::npos);
  directory_ = directory;
}

void MergeCheck::SettleFile(std::string_view oldName, std::string_view finalName) {
  if (pending_.capacity() < kBatch) pending_.reserve(kBatch);
  pending_.push_back(KeyHash(finalName, true));
  ++ordinal_;
  if (pending_.size() == kBatch) Flush();
  // Stems are compared when the directory is closed, and only where one
  // of them moves.
  const std::size_t stemLength = Stem(oldName).size();
  if (stemLength == 0) return;
  bool moved = false;
  if (finalName.data() != oldName.data()) {
    moved = Stem(finalName) != oldName.substr(0, stemLength);
    stemMoved_ = stemMoved_ || moved;
  }
  stemFiles_.push_back({oldName.data(), finalName.data(),
                        static_cast<std::uint32_t>(oldName.size()),
                        static_cast<std::uint32_t>(finalName.size()),
                        static_cast<std::uint32_t>(stemLength), moved});
}

namespace {

// A quick 64-bit summary of `stem`, from its length and its first and last
// eight bytes: equal stems have equal ones.
std::uint64_t StemSignature(std::string_view stem) {
  const auto* p = reinterpret_cast<const unsigned char*>(stem.data());
  const std::size_t n = stem.size();
  std::uint64_t first, last;
  if (n >= 8) {
    first = sip_hash_detail::LoadLittleEndian<std::uint64_t>(p);
    last = sip_hash_detail::LoadLittleEndian<std::uint64_t>(p + n - 8);
  } else {
    first = sip_hash_detail::LoadTail(p, n);
    last = 0;
  }
  std::uint64_t x = (first ^ n) * 0x9e3779b97f4a7c15ULL;
  x ^= x >> 29;
  x = (x ^ last) * 0xbf58476d1ce4e5b9ULL;
  return x ^ (x >> 32);
}

}  // namespace

void MergeCheck::CloseDirectory() {
  // Only a stem one of whose files moves can part: those stems, each with
  // the stem after the run of its first file, and whether another differs.
  if (stemMoved_ && stemFiles_.size() > 1) {
    const auto stemOf = [](const StemFile& f) { return std::string_view(f.oldName, f.stemLength); };
    const auto finalStemOf = [](const StemFile& f) {
      return Stem(std::string_view(f.finalName, f.finalLength));
    };
    std::vector<MovedStem>& moved = moved_;
    moved.clear();
    for (const StemFile& f : stemFiles_) {
      if (f.moved) moved.push_back({StemSignature(stemOf(f)), stemOf(f), {}, 0, false});
    }
    const auto before = [](const MovedStem& a, const MovedStem& b) {
      return a.signature != b.signature ? a.signature < b.signature : a.stem < b.stem;
    };
    std::sort(moved.begin(), moved.end(), before);
    moved.erase(std::unique(moved.begin(), moved.end(),
                            [](const MovedStem& a, const MovedStem& b) {
                              return a.signature == b.signature && a.stem == b.stem;
                            }),
                moved.end());
    // One bit of 256 for each moved stem passes over most of the others.
    std::uint64_t bits[4] = {};
    for (const MovedStem& m : moved) {
      bits[m.signature >> 62] |= std::uint64_t{1} << (m.signature & 63);
    }
    const auto find = [&](std::string_view stem) -> MovedStem* {
      const std::uint64_t signature = StemSignature(stem);
      if ((bits[signature >> 62] >> (signature & 63) & 1) == 0) return nullptr;
      auto m =
          std::lower_bound(moved.begin(), moved.end(), signature,
                           [](const MovedStem& a, std::uint64_t s) { return a.signature < s; });
      for (; m != moved.end() && m->signature == signature; ++m) {
        if (m->stem == stem) return &*m;
      }
      return nullptr;
    };
    bool parted = false;
    for (const StemFile& f : stemFiles_) {
      MovedStem* m = find(stemOf(f));
      if (m == nullptr) continue;
      if (m->files++ == 0) {
        m->firstFinal = finalStemOf(f);
      } else if (!m->parted && finalStemOf(f) != m->firstFinal) {
        m->parted = true;
        parted = true;
      }
    }
    // In the order of their first files, for the details.
    if (parted) {
      for (const StemFile& f : stemFiles_) {
        MovedStem* m = find(stemOf(f));
        if (m == nullptr || !m->parted) continue;
        m->parted = false;  // counted
        ++partedStems_;
        if (shownStems_.size() == kShown) continue;
        PartedStem shown;
        shown.directory = directory_;
        for (const StemFile& g : stemFiles_) {
          if (stemOf(g) != m->stem) continue;
          shown.files.emplace_back(std::string_view(g.oldName, g.oldLength),
                                   std::string_view(g.finalName, g.finalLength));
        }
        shownStems_.push_back(std::move(shown));
      }
    }
  }
  stemFiles_.clear();
  toldInBatch_ = 0;
  keptText_.clear();
  stemMoved_ = false;
}

std::string MergeCheck::DirectoryOf(std::size_t ordinal) const {
  // The last directory entered before the file: its path rebuilt from the
  // first directory on.
  const auto after =
      std::upper_bound(directories_.begin(), directories_.end(), ordinal,
                       [](std::size_t o, const DirectoryStart& d) { return o < d.ordinal; });
  std::string path;
  for (auto d = directories_.begin(); d != after; ++d) {
    path.resize(d->shared);
    path.append(directoryText_, d->at, d->length);
  }
  return path;
}

void MergeCheck::Finish(const NameRegistry& finalNames) {
  if (checker_.joinable()) {
    {
      MutexLock lock(mutex_);
      if (!batch_.events.empty()) full_.push_back(std::move(batch_));
    }
    Close();
  } else {
    CheckBatch(batch_);
  }
  batch_ = Batch();
  if (outOfMemory_) throw std::bad_alloc();
  CloseDirectory();
  Flush();
  if (hits_.empty()) return;
  std::sort(hits_.begin(), hits_.end(),
            [](const Hit& a, const Hit& b) { return a.ordinal < b.ordinal; });
  // The first name of each hash met again, from the registry's names in
  // the walk's order: a hit is a pair when a name before it had its hash.
  std::vector<Found> found;
  for (const Hit& hit : hits_) found.push_back({hit.hash, SIZE_MAX});
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.hash < b.hash; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const Found& a, const Found& b) { return a.hash == b.hash; }),
              found.end());
  const auto find = [&](std::uint64_t hash) {
    return std::lower_bound(found.begin(), found.end(), hash,
                            [](const Found& f, std::uint64_t h) { return f.hash < h; });
  };
  // The names of the first pairs' first files, by ordinal.
  std::vector<std::pair<std::size_t, std::string>> firstNames;
  const std::size_t last = hits_.back().ordinal;
  std::size_t ordinal = 0;
  finalNames.ForEachClaimed([&](std::string_view name) {
    const std::uint64_t hash = KeyHash(name, true);
    const auto f = find(hash);
    if (f != found.end() && f->hash == hash && f->ordinal == SIZE_MAX) f->ordinal = ordinal;
    return ++ordinal < last;
  });
  // The first pairs: the names of both, from the registry once more (the
  // second's as told, where it is kept), and their directories.
  std::vector<std::pair<std::size_t, std::size_t>> shown;  // first, second
  for (const Hit& hit : hits_) {
    const auto f = find(hit.hash);
    if (f->ordinal >= hit.ordinal) continue;  // another hash with that fingerprint
    ++pairs_;
    if (shown.size() < kShown) shown.emplace_back(f->ordinal, hit.ordinal);
  }
  if (shown.empty()) return;
  shownPairs_.resize(shown.size());
  const std::size_t lastShown = shown.back().second;
  ordinal = 0;
  finalNames.ForEachClaimed([&](std::string_view name) {
    for (std::size_t k = 0; k < shown.size(); ++k) {
      if (shown[k].first == ordinal) shownPairs_[k].firstName.assign(name);
      if (shown[k].second == ordinal) shownPairs_[k].secondName.assign(name);
    }
    return ++ordinal <= lastShown;
  });
  for (std::size_t k = 0; k < shown.size(); ++k) {
    NamePair& pair = shownPairs_[k];
    pair.firstDirectory = DirectoryOf(shown[k].first);
    pair.secondDirectory = DirectoryOf(shown[k].second);
    pair.letterCase = KeyHash(pair.firstName, false) != KeyHash(pair.secondName, false);
  }
}

}  // namespace unclash
