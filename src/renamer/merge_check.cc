#include "renamer/merge_check.h"

#include <algorithm>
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
  const std::uint64_t hash = NameHash(key_, key);
  return hash == 0 ? 1 : hash;
}

bool MergeCheck::InsertHash(std::uint64_t hash) {
  if (!table_ || (tableUsed_ + 1) * 4 > (std::size_t{1} << tableBits_) * 3) Grow();
  const std::size_t mask = (std::size_t{1} << tableBits_) - 1;
  for (std::size_t i = static_cast<std::size_t>(hash >> (64 - tableBits_));; i = (i + 1) & mask) {
    if (table_[i] == hash) return false;
    if (table_[i] == 0) {
      table_[i] = hash;
      ++tableUsed_;
      return true;
    }
  }
}

void MergeCheck::Grow() {
  const std::size_t bits = table_ ? tableBits_ + 1 : 10;
  auto grown = std::make_unique<std::uint64_t[]>(std::size_t{1} << bits);
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  if (table_) {
    for (std::size_t k = 0; k < (std::size_t{1} << tableBits_); ++k) {
      const std::uint64_t hash = table_[k];
      if (hash == 0) continue;
      std::size_t i = static_cast<std::size_t>(hash >> (64 - bits));
      while (grown[i] != 0) i = (i + 1) & mask;
      grown[i] = hash;
    }
  }
  table_ = std::move(grown);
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
  const std::size_t ordinal = ordinal_++;
  const std::uint64_t hash = KeyHash(finalName, true);
  if (!InsertHash(hash)) {
    // Final names are unique as bytes: one met before folds the same way.
    ++pairs_;
    if (shownPairs_.size() < kShown) {
      wanted_.push_back({hash, ordinal, 0, false});
      shownPairs_.push_back({"", "", directory_, std::string(finalName), true});
    }
  }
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
    // Stable: the files of a stem stay in the walk's order.
    std::stable_sort(stemFiles_.begin(), stemFiles_.end(),
                     [&](const StemFile& a, const StemFile& b) {
                       if (a.stemHash != b.stemHash) return a.stemHash < b.stemHash;
                       return oldStem(a) < oldStem(b);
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
  if (wanted_.empty()) return;
  // The first of each pair shown is the first name with its key.
  std::size_t ordinal = 0;
  std::size_t missing = wanted_.size();
  const std::size_t last = wanted_.back().secondOrdinal;
  finalNames.ForEachClaimed([&](std::string_view name) {
    if (ordinal >= last) return false;
    const std::uint64_t hash = KeyHash(name, true);
    for (Wanted& w : wanted_) {
      if (!w.found && w.hash == hash && ordinal < w.secondOrdinal) {
        w.found = true;
        w.firstOrdinal = ordinal;
        shownPairs_[static_cast<std::size_t>(&w - wanted_.data())].firstName.assign(name);
        --missing;
      }
    }
    ++ordinal;
    return missing > 0;
  });
  for (std::size_t k = 0; k < wanted_.size(); ++k) {
    NamePair& pair = shownPairs_[k];
    if (!wanted_[k].found) continue;
    pair.firstDirectory = DirectoryOf(wanted_[k].firstOrdinal);
    pair.letterCase = KeyHash(pair.firstName, false) != KeyHash(pair.secondName, false);
  }
}

}  // namespace unclash
