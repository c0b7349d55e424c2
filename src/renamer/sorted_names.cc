#include "renamer/sorted_names.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace unclash {

namespace {

// The 8 bytes of `name` from `depth` on as a big-endian number, zeros
// after the end: ordered as numbers, such keys order the names by those
// bytes, a shorter name first.
std::uint64_t KeyAt(std::string_view name, std::size_t depth) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (name.size() >= depth + 8) {
    // Eight whole bytes: one load, turned big-endian.
    std::uint64_t word;
    std::memcpy(&word, name.data() + depth, sizeof word);
    return __builtin_bswap64(word);
  }
#endif
  std::uint64_t key = 0;
  const std::size_t end = name.size() < depth + 8 ? name.size() : depth + 8;
  for (std::size_t i = depth; i < end; ++i) {
    key |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[i]))
           << (56 - 8 * (i - depth));
  }
  return key;
}

}  // namespace

void SortedNames::SortByKey() {
  const std::size_t count = entries_.size();
  Entry* entries = entries_.data();
  GrowingArray<Entry> spare;
  if (count < kRadixFrom || !spare.Append(entries, count)) {
    // Small, or no memory for the faster way.
    std::sort(entries, entries + count,
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return;
  }
  // Least significant byte first, each pass stable, a pass skipped where
  // every key has the same byte there: 8 reads and writes of each entry at
  // most, where a comparison sort reads each some 20 times out of order.
  std::size_t counts[8][256] = {};
  for (std::size_t i = 0; i < count; ++i) {
    for (int digit = 0; digit < 8; ++digit) ++counts[digit][entries[i].key >> (8 * digit) & 0xff];
  }
  Entry* from = entries;
  Entry* to = spare.data();
  for (int digit = 0; digit < 8; ++digit) {
    std::size_t* const bucket = counts[digit];
    if (bucket[from[0].key >> (8 * digit) & 0xff] == count) continue;
    std::size_t start = 0;
    for (int b = 0; b < 256; ++b) start += std::exchange(bucket[b], start);
    for (std::size_t i = 0; i < count; ++i)
      to[bucket[from[i].key >> (8 * digit) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != entries) std::memcpy(entries, from, count * sizeof(Entry));
}

SortedNames::Entry SortedNames::MakeEntry(std::string_view name, std::uint32_t offset) {
  return Entry{KeyAt(name, 0), offset, static_cast<std::uint32_t>(name.size())};
}

void SortedNames::SortRuns(const char* base, Entry* first, Entry* last, std::size_t depth) {
  // Each run of entries with one key shares its first `depth` bytes: it is
  // ordered by a key of the next 8, then the runs that share those too by
  // the 8 after, and so on. Of two names with the same key, the shorter is
  // a prefix of the longer (what the longer has past the shorter's end
  // equals the key's zeros), so it goes first; names that share a key and
  // end within it are ordered then. Each run's own key is put back after.
  for (Entry* run = first; run != last;) {
    Entry* end = run + 1;
    while (end != last && end->key == run->key) ++end;
    if (end - run > 1) {
      const std::uint64_t key = run->key;
      bool longer = false;
      for (Entry* entry = run; entry != end; ++entry) {
        entry->key = KeyAt(std::string_view(base + entry->offset, entry->length), depth);
        longer = longer || entry->length > depth + 8;
      }
      std::sort(run, end, [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.length < b.length;
      });
      if (longer) SortRuns(base, run, end, depth + 8);
      for (Entry* entry = run; entry != end; ++entry) entry->key = key;
    }
    run = end;
  }
}

int SortedNames::Order(std::uint64_t keyA, std::string_view a, std::uint64_t keyB,
                       std::string_view b) {
  if (keyA != keyB) return keyA < keyB ? -1 : 1;
  // Names hold no NUL, so equal keys mean equal first min(8, length) bytes
  // and, for names of up to 8 bytes, equal names.
  return a.compare(b);
}

int SortedNames::Compare(const char* base, const Entry& a, const Entry& b) {
  return Order(a.key, std::string_view(base + a.offset, a.length), b.key,
               std::string_view(base + b.offset, b.length));
}

void SortedNames::Add(std::string_view name) {
  if (incomplete_) return;
  if (bytes_.size() + name.size() + 1 > std::numeric_limits<std::uint32_t>::max()) {
    incomplete_ = true;
    return;
  }
  const Entry entry = MakeEntry(name, static_cast<std::uint32_t>(bytes_.size()));
  const char end = '\0';
  if (!entries_.Append(&entry, 1) || !bytes_.Append(name.data(), name.size()) ||
      !bytes_.Append(&end, 1)) {
    incomplete_ = true;
  }
}

void SortedNames::Sort() {
  // First by the keys alone, which touches no name; then each run of equal
  // keys by keys made from the bytes that follow, which reads each name
  // once per 8 bytes rather than once per comparison.
  SortByKey();
  SortRuns(bytes_.data(), entries_.data(), entries_.data() + entries_.size(), 8);
  next_ = 0;
}

void SortedNames::RemoveSmallest() {
  // Repeats stand together once sorted; they go with the first. Comparing
  // here, where both names are wanted soon anyway, costs no extra pass.
  const Entry& removed = entries_[next_++];
  while (next_ < entries_.size() && Compare(bytes_.data(), removed, entries_[next_]) == 0) {
    ++next_;
  }
}

void SortedNames::PrefetchAhead(std::size_t ahead) const {
#if defined(__GNUC__)
  __builtin_prefetch(bytes_.data() + entries_[next_ + ahead].offset);
#else
  (void)ahead;
#endif
}

bool SortedNames::Contains(std::string_view name) const {
  if (Empty()) return false;
  const std::uint64_t key = MakeEntry(name, 0).key;
  const auto compare = [&](std::size_t i) { return Order(key, name, entries_[i].key, At(i)); };
  // Most questions are about names below the smallest or above the largest
  // remaining one: answer those without a search.
  const int low = compare(next_);
  if (low <= 0) return low == 0;
  const int high = compare(entries_.size() - 1);
  if (high >= 0) return high == 0;
  // Strictly between the first and the last remaining name.
  std::size_t first = next_ + 1;
  std::size_t last = entries_.size() - 1;
  while (first < last) {
    const std::size_t middle = first + (last - first) / 2;
    const int order = compare(middle);
    if (order == 0) return true;
    if (order < 0) {
      last = middle;
    } else {
      first = middle + 1;
    }
  }
  return false;
}

void SortedNames::Release() {
  bytes_.Release();
  entries_.Release();
  next_ = 0;
}

}  // namespace unclash
