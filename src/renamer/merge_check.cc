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

// The word of a filter of 2^`bits` words that `hash` sets bits in.
std::size_t FilterWord(std::uint64_t hash, int bits) {
  return static_cast<std::size_t>(hash >> (64 - bits));
}

// The three bits `hash` sets in its word.
std::uint64_t FilterMask(std::uint64_t hash) {
  return std::uint64_t{1} << (hash & 63) | std::uint64_t{1} << (hash >> 6 & 63) |
         std::uint64_t{1} << (hash >> 12 & 63);
}

// Words this far ahead in the log are fetched while one is set.
constexpr std::size_t kFetchAhead = 16;

void FetchAhead(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address, 1);
#else
  (void)address;
#endif
}

}  // namespace

std::uint64_t MergeCheck::Logged(std::size_t ordinal) const {
  return log_[ordinal >> kLogPieceBits][ordinal & (kLogPiece - 1)];
}

void MergeCheck::Filter() {
  // Kept at kFilterBitsPerFile bits a file or more: grown, where the files
  // outgrow it, by entering every hash logged once more.
  if (!filter_ || (std::size_t{64} << filterBits_) < ordinal_ * kFilterBitsPerFile) {
    int bits = filter_ ? filterBits_ : kFirstFilterBits;
    while ((std::size_t{64} << bits) < ordinal_ * kFilterBitsPerFile) ++bits;
    filter_ = std::make_unique<std::uint64_t[]>(std::size_t{1} << bits);
    filterBits_ = bits;
    for (std::size_t k = 0; k < filtered_; ++k) {
      if (k + kFetchAhead < filtered_) {
        FetchAhead(&filter_[FilterWord(Logged(k + kFetchAhead), bits)]);
      }
      const std::uint64_t hash = Logged(k);
      filter_[FilterWord(hash, bits)] |= FilterMask(hash);
    }
  }
  // A hash whose bits were all set may have been met before: a candidate,
  // looked for among the ones before it at the end.
  for (std::size_t k = filtered_; k < ordinal_; ++k) {
    if (k + kFetchAhead < ordinal_) {
      FetchAhead(&filter_[FilterWord(Logged(k + kFetchAhead), filterBits_)]);
    }
    const std::uint64_t hash = Logged(k);
    const std::uint64_t mask = FilterMask(hash);
    std::uint64_t& word = filter_[FilterWord(hash, filterBits_)];
    if ((word & mask) == mask) candidates_.push_back(hash);
    word |= mask;
  }
  filtered_ = ordinal_;
}

void MergeCheck::FindHits() {
  Filter();
  if (candidates_.empty()) return;
  // The candidates in a table of their own, at most half full, each with
  // whether it was met in the log; and one bit of a map small enough for
  // the nearest cache for each, which passes over most of the others.
  int tableBits = 4;
  while ((std::size_t{1} << tableBits) < candidates_.size() * 2) ++tableBits;
  const int mapBits = tableBits + 4;
  const std::size_t tableMask = (std::size_t{1} << tableBits) - 1;
  const std::size_t mapMask = (std::size_t{1} << mapBits) - 1;
  std::vector<std::uint64_t> table(std::size_t{1} << tableBits);
  std::vector<unsigned char> state(std::size_t{1} << tableBits);  // 0: empty, 1: kept, 2: met
  std::vector<std::uint64_t> map(std::size_t{1} << (mapBits - 6));
  const auto find = [&](std::uint64_t hash) {
    std::size_t i = static_cast<std::size_t>(hash >> 18) & tableMask;
    while (state[i] != 0 && table[i] != hash) i = (i + 1) & tableMask;
    return i;
  };
  for (const std::uint64_t hash : candidates_) {
    const std::size_t i = find(hash);
    table[i] = hash;
    state[i] = 1;
    const std::size_t bit = static_cast<std::size_t>(hash >> 18) & mapMask;
    map[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
  // A hash met again once it was met is a hit.
  for (std::size_t k = 0; k < ordinal_; ++k) {
    const std::uint64_t hash = Logged(k);
    const std::size_t bit = static_cast<std::size_t>(hash >> 18) & mapMask;
    if ((map[bit >> 6] >> (bit & 63) & 1) == 0) continue;
    const std::size_t i = find(hash);
    if (state[i] == 0) continue;
    if (state[i] == 2) hits_.push_back({hash, k});
    state[i] = 2;
  }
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
                          static_cast<std::uint32_t>(directory.size() - shared)});
  directoryText_.append(directory, shared, std::string::npos);
  directory_ = directory;
}

void MergeCheck::SettleFile(std::string_view oldName, std::string_view finalName) {
  const std::uint64_t hash = KeyHash(finalName, true);
  const std::size_t place = ordinal_ & (kLogPiece - 1);
  if (place == 0) log_.push_back(std::unique_ptr<std::uint64_t[]>(new std::uint64_t[kLogPiece]));
  log_.back()[place] = hash;
  if (++ordinal_ - filtered_ == kFilterBatch) Filter();
  // Stems are compared when the directory is closed, and only where one
  // of them moves.
  const std::size_t stemLength = Stem(oldName).size();
  if (stemLength == 0) return;
  bool moved = false;
  if (finalName.data() != oldName.data()) {
    moved = Stem(finalName) != oldName.substr(0, stemLength);
    stemMoved_ = stemMoved_ || moved;
  }
  StemFile& file = stemFiles_.emplace_back();
  file.oldName = oldName.data();
  file.finalName = finalName.data();
  file.oldLength = static_cast<std::uint32_t>(oldName.size());
  file.finalLength = static_cast<std::uint32_t>(finalName.size());
  file.stemLength = static_cast<std::uint32_t>(stemLength);
  file.moved = moved;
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
    // The moved stems in a table of their own, at most a quarter full: in
    // each slot, the place in `moved` of one plus 1 (0: empty).
    std::size_t movedFiles = 0;
    for (const StemFile& f : stemFiles_) movedFiles += f.moved ? 1 : 0;
    std::size_t size = 16;
    while (size < movedFiles * 4) size *= 2;
    std::vector<std::uint32_t>& slots = movedSlots_;
    slots.assign(size, 0);
    // The slot of `stem`, whose signature is `signature`, or the empty one
    // it would take.
    const auto slotOf = [&](std::string_view stem, std::uint64_t signature) {
      std::size_t i = static_cast<std::size_t>(signature) & (size - 1);
      while (slots[i] != 0) {
        const MovedStem& m = moved[slots[i] - 1];
        if (m.signature == signature && m.stem == stem) break;
        i = (i + 1) & (size - 1);
      }
      return i;
    };
    for (const StemFile& f : stemFiles_) {
      if (!f.moved) continue;
      const std::uint64_t signature = StemSignature(stemOf(f));
      const std::size_t i = slotOf(stemOf(f), signature);
      if (slots[i] != 0) continue;
      moved.push_back({signature, stemOf(f), {}, 0, false});
      slots[i] = static_cast<std::uint32_t>(moved.size());
    }
    const auto find = [&](std::string_view stem) -> MovedStem* {
      const std::size_t i = slotOf(stem, StemSignature(stem));
      return slots[i] == 0 ? nullptr : &moved[slots[i] - 1];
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
  std::size_t at = 0;
  for (auto d = directories_.begin(); d != after; ++d) {
    path.resize(d->shared);
    path.append(directoryText_, at, d->length);
    at += d->length;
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
  FindHits();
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
