// The name each file stands under after the run. The first file met keeps its
// name; a later file whose name is taken gets the first numbered variant of
// it that is neither claimed in the run nor the name of a file of its own
// directory still waiting for its turn.
#ifndef UNCLASH_RENAMER_UNIQUE_NAME_H_
#define UNCLASH_RENAMER_UNIQUE_NAME_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "renamer/name_registry.h"
#include "renamer/sorted_names.h"

namespace unclash {

// Settles the final name of the file `oldName` and claims it in `registry`,
// where it stays claimed whatever becomes of the rename. Returns false when
// the file keeps its name (`finalName` is then left as it was), true when it
// must be renamed to the name now in `finalName`. `pendingFiles` holds the
// files of the same directory not yet processed, `oldName` no longer among
// them.
//
// The search for a free variant starts where earlier files of the same name
// left off: the registry keeps with `oldName` how many of its variants, from
// counter 0 on, are known to be claimed. That shortcut gives the same names as
// trying every counter from 0 because the registry only grows, and because
// of what BuildCandidate() promises: a variant depends only on the old name
// and the counter, differs for every counter, and never equals the old name.
bool ChooseUniqueName(std::string_view oldName, const SortedNames& pendingFiles,
                      NameRegistry& registry, std::string& finalName);
// The same, given `oldHash`, the registry's Hash() of `oldName`.
bool ChooseUniqueName(std::string_view oldName, std::uint32_t oldHash,
                      const SortedNames& pendingFiles, NameRegistry& registry,
                      std::string& finalName);

}  // namespace unclash

#endif  // UNCLASH_RENAMER_UNIQUE_NAME_H_
