#include "renamer/merge_check.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "platform/platform.h"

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

MergeCheck::~MergeCheck() = default;

std::uint64_t MergeCheck::KeyHash(std::string_view name, bool foldCase) {
  std::string_view key = name;
  if (Ascii(name)) {
    // ASCII is its own decomposition, and folds to lower case.
    if (foldCase) {
      folded_.assign(name.data(), name.size());
      for (char& c : folded_) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      }
      key = folded_;
    }
  } else if (keys_ != nullptr && keys_->Key(name, foldCase, folded_)) {
    key = folded_;
  }
  // Otherwise compared as bytes: not UTF-8, never the key of a name that is.
  return NameHash(key_, key);
}

namespace {

// A slot holds the top 32 bits of a hash (never 0), which also place it,
// and beside it, the next 16.
std::uint32_t Fingerprint(std::uint64_t hash) {
  const auto top = static_cast<std::uint32_t>(hash >> 32);
  return top == 0 ? 1 : top;
}

std::uint16_t Check(std::uint64_t hash) { return static_cast<std::uint16_t>(hash >> 16); }

}  // namespace

void MergeCheck::InsertOldest() {
  const Pending oldest = pending_[pendingFrom_];
  pendingFrom_ = (pendingFrom_ + 1) % kAhead;
  --pendingCount_;
  // Final names are unique as bytes: one met before may fold the same way.
  // Confirmed, by the whole hash, at the end.
  if (!InsertHash(oldest.hash)) hits_.push_back({oldest.hash, oldest.ordinal});
}

bool MergeCheck::InsertHash(std::uint64_t hash) {
  // Grown beforehand, when the hash was made pending.
  const std::uint32_t fingerprint = Fingerprint(hash);
  const std::uint16_t check = Check(hash);
  const std::size_t mask = (std::size_t{1} << tableBits_) - 1;
  for (std::size_t i = fingerprint >> (32 - tableBits_);; i = (i + 1) & mask) {
    if (table_[i] == fingerprint && checks_[i] == check) return false;
    if (table_[i] == 0) {
      table_[i] = fingerprint;
      checks_[i] = check;
      ++tableUsed_;
      return true;
    }
  }
}

void MergeCheck::Grow() {
  // Past 2^32 slots a fingerprint places nothing more: the table stays
  // fuller then.
  if (table_ && tableBits_ == 32) return;
  const std::size_t bits = table_ ? tableBits_ + 1 : 10;
  auto grown = std::make_unique<std::uint32_t[]>(std::size_t{1} << bits);
  auto grownChecks = std::make_unique<std::uint16_t[]>(std::size_t{1} << bits);
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  if (table_) {
    for (std::size_t k = 0; k < (std::size_t{1} << tableBits_); ++k) {
      const std::uint32_t fingerprint = table_[k];
      if (fingerprint == 0) continue;
      std::size_t i = fingerprint >> (32 - bits);
      while (grown[i] != 0) i = (i + 1) & mask;
      grown[i] = fingerprint;
      grownChecks[i] = checks_[k];
    }
  }
  table_ = std::move(grown);
  checks_ = std::move(grownChecks);
  tableBits_ = bits;
}

void MergeCheck::Entered(const std::string& directory) {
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

void MergeCheck::Settled(std::string_view oldName, std::string_view finalName) {
  if (pendingCount_ == kAhead) InsertOldest();
  if (!table_ || (tableUsed_ + kAhead + 1) * 4 > (std::size_t{1} << tableBits_) * 3) Grow();
  const std::uint64_t hash = KeyHash(finalName, true);
#if defined(__GNUC__)
  const std::size_t home = Fingerprint(hash) >> (32 - tableBits_);
  __builtin_prefetch(&table_[home]);
  __builtin_prefetch(&checks_[home]);
#endif
  pending_[(pendingFrom_ + pendingCount_++) % kAhead] = {hash, ordinal_++};
  const std::string_view stem = Stem(oldName);
  if (stem.empty()) return;
  stemFiles_.push_back({std::hash<std::string_view>()(stem),
                        static_cast<std::uint32_t>(stemText_.size()),
                        static_cast<std::uint32_t>(oldName.size()), 0,
                        static_cast<std::uint32_t>(finalName.size())});
  stemText_.append(oldName.data(), oldName.size());
  stemFiles_.back().finalAt = static_cast<std::uint32_t>(stemText_.size());
  stemText_.append(finalName.data(), finalName.size());
}

void MergeCheck::CloseDirectory() {
  if (stemFiles_.size() > 1) {
    const auto text = [&](std::uint32_t at, std::uint32_t length) {
      return std::string_view(stemText_).substr(at, length);
    };
    const auto oldStem = [&](const StemFile& f) { return Stem(text(f.oldAt, f.oldLength)); };
    const auto finalStem = [&](const StemFile& f) { return Stem(text(f.finalAt, f.finalLength)); };
    // The files of a stem together, in the walk's order (their names' place
    // in stemText_).
    std::sort(stemFiles_.begin(), stemFiles_.end(), [&](const StemFile& a, const StemFile& b) {
      if (a.stemHash != b.stemHash) return a.stemHash < b.stemHash;
      const std::string_view stemA = oldStem(a);
      const std::string_view stemB = oldStem(b);
      if (stemA != stemB) return stemA < stemB;
      return a.oldAt < b.oldAt;
    });
    for (std::size_t begin = 0; begin < stemFiles_.size();) {
      std::size_t end = begin + 1;
      bool parted = false;
      while (end < stemFiles_.size() && stemFiles_[end].stemHash == stemFiles_[begin].stemHash &&
             oldStem(stemFiles_[end]) == oldStem(stemFiles_[begin])) {
        if (finalStem(stemFiles_[end]) != finalStem(stemFiles_[begin])) parted = true;
        ++end;
      }
      if (parted) {
        ++partedStems_;
        if (shownStems_.size() < kShown) {
          PartedStem shown;
          shown.directory = directory_;
          for (std::size_t k = begin; k < end; ++k) {
            const StemFile& f = stemFiles_[k];
            shown.files.emplace_back(text(f.oldAt, f.oldLength), text(f.finalAt, f.finalLength));
          }
          shownStems_.push_back(std::move(shown));
        }
      }
      begin = end;
    }
  }
  stemFiles_.clear();
  stemText_.clear();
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
  CloseDirectory();
  while (pendingCount_ > 0) InsertOldest();
  if (hits_.empty()) return;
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
