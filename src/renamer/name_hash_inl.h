// SipHash, after the reference description by Aumasson and Bernstein.
#ifndef UNCLASH_RENAMER_NAME_HASH_INL_H_
#define UNCLASH_RENAMER_NAME_HASH_INL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace unclash {

namespace sip_hash_detail {

inline std::uint64_t RotateLeft(std::uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

inline void Round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = RotateLeft(v1, 13);
  v1 ^= v0;
  v0 = RotateLeft(v0, 32);
  v2 += v3;
  v3 = RotateLeft(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = RotateLeft(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = RotateLeft(v1, 17);
  v1 ^= v2;
  v2 = RotateLeft(v2, 32);
}

// The bytes of a `Word` at `p` as a little-endian number, on any host: one load
// where the host is little-endian.
template <typename Word>
inline Word LoadLittleEndian(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
#else
  Word word = 0;
  for (int i = static_cast<int>(sizeof(Word)) - 1; i >= 0; --i) word = (word << 8) | p[i];
  return word;
#endif
}

// The last `left` bytes (0 to 7) at `p`, as a little-endian number with
// zeros above them, read without a loop: two loads that overlap, or three
// single bytes.
inline std::uint64_t LoadTail(const unsigned char* p, std::size_t left) {
  if (left >= 4) {
    const std::uint64_t low = LoadLittleEndian<std::uint32_t>(p);
    const std::uint64_t high = LoadLittleEndian<std::uint32_t>(p + left - 4);
    return low | high << (8 * (left - 4));
  }
  if (left == 0) return 0;
  return std::uint64_t{p[0]} | std::uint64_t{p[left / 2]} << (8 * (left / 2)) |
         std::uint64_t{p[left - 1]} << (8 * (left - 1));
}

}  // namespace sip_hash_detail

template <int compressionRounds, int finalizationRounds, typename MapWord>
bool SipHashMapped(const HashKey& key, std::string_view name, MapWord map, std::uint64_t& hash) {
  using sip_hash_detail::Round;
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  std::size_t left = name.size();
  const auto compress = [&](std::uint64_t word) {
    v3 ^= word;
    for (int r = 0; r < compressionRounds; ++r) Round(v0, v1, v2, v3);
    v0 ^= word;
  };
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word = sip_hash_detail::LoadLittleEndian<std::uint64_t>(p);
    if (!map(word)) return false;
    compress(word);
  }
  // The last bytes, zero-padded, with the length's low byte on top.
  std::uint64_t tail = sip_hash_detail::LoadTail(p, left);
  if (!map(tail)) return false;
  compress(tail | (static_cast<std::uint64_t>(name.size() & 0xff) << 56));
  v2 ^= 0xff;
  for (int r = 0; r < finalizationRounds; ++r) Round(v0, v1, v2, v3);
  hash = v0 ^ v1 ^ v2 ^ v3;
  return true;
}

template <int compressionRounds, int finalizationRounds>
std::uint64_t SipHash(const HashKey& key, std::string_view name) {
  std::uint64_t hash = 0;
  SipHashMapped<compressionRounds, finalizationRounds>(
      key, name, [](std::uint64_t&) { return true; }, hash);
  return hash;
}

}  // namespace unclash

#endif  // UNCLASH_RENAMER_NAME_HASH_INL_H_
