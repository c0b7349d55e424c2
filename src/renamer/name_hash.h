// The keyed hash of names that places them in the registry. With a key
// chosen at random for each run, nobody can pick names that pile up in one
// part of the table.
#ifndef UNCLASH_RENAMER_NAME_HASH_H_
#define UNCLASH_RENAMER_NAME_HASH_H_

#include <cstdint>
#include <string_view>

namespace unclash {

struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash with `compressionRounds` rounds per 8-byte block and
// `finalizationRounds` at the end, over the bytes of `name`.
template <int compressionRounds, int finalizationRounds>
std::uint64_t SipHash(const HashKey& key, std::string_view name);

// SipHash of the bytes `name` has once `map` has changed each of its
// 8-byte words, read as little-endian numbers (the last one zero-padded:
// `map` must leave zero bytes zero), in one pass with no copy. `map(word)`
// changes `word` in place and returns false to give up: then this returns
// false, `hash` unspecified.
template <int compressionRounds, int finalizationRounds, typename MapWord>
bool SipHashMapped(const HashKey& key, std::string_view name, MapWord map, std::uint64_t& hash);

// SipHash-1-3: the registry's hash.
inline std::uint64_t NameHash(const HashKey& key, std::string_view name) {
  return SipHash<1, 3>(key, name);
}

}  // namespace unclash

#include "renamer/name_hash_inl.h"

#endif  // UNCLASH_RENAMER_NAME_HASH_H_
