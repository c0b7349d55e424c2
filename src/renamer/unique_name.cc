#include "renamer/unique_name.h"

#include <limits>

#include "renamer/candidate_name.h"

namespace unclash {

bool ChooseUniqueName(std::string_view oldName, const SortedNames& pendingFiles,
                      NameRegistry& registry, std::string& finalName) {
  return ChooseUniqueName(oldName, registry.Hash(oldName), pendingFiles, registry, finalName);
}

bool ChooseUniqueName(std::string_view oldName, std::uint32_t oldHash,
                      const SortedNames& pendingFiles, NameRegistry& registry,
                      std::string& finalName) {
  // oldName is never pending itself: it was taken out of pendingFiles.
  if (registry.Claim(oldName, oldHash)) return false;

  // The registry only grows, so once every variant below some counter has
  // been found claimed, each later file of this name can start there: the
  // variants it skips would all be rejected again. A variant rejected only
  // for being a pending file here may be free for the next directory, so the
  // known-claimed run ends at the first such variant that is not claimed
  // too; one that is pending and claimed (a copy of a folder processed
  // before) keeps the run going.
  std::uint64_t counter = registry.ClaimedVariants(oldName, oldHash);
  std::uint64_t claimedBelow = counter;
  bool unbroken = true;
  for (;; ++counter) {
    BuildCandidate(oldName, counter, finalName);
    // Each candidate meets the registry once at most, so it is hashed there.
    if (pendingFiles.Contains(finalName)) {
      if (unbroken && !registry.Contains(finalName)) unbroken = false;
    } else if (registry.Claim(finalName)) {
      break;
    }
    if (unbroken) claimedBelow = counter + 1;
  }
  if (unbroken) claimedBelow = counter + 1;
  if (claimedBelow <= std::numeric_limits<std::uint32_t>::max()) {
    registry.SetClaimedVariants(oldName, oldHash, static_cast<std::uint32_t>(claimedBelow));
  }
  return true;
}

}  // namespace unclash
