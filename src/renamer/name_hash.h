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

// SipHash-1-3: the registry's hash.
inline std::uint64_t NameHash(const HashKey& key, std::string_view name) {
  return SipHash<1, 3>(key, name);
}

}  // namespace unclash

#include "renamer/name_hash_inl.h"

#endif  // UNCLASH_RENAMER_NAME_HASH_H_
