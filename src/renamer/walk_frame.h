// The directories on a walk's way down, from its root to where it is: the
// walk keeps them on the heap rather than on the stack. Here is how it
// goes on from one to the next.
#ifndef UNCLASH_RENAMER_WALK_FRAME_H_
#define UNCLASH_RENAMER_WALK_FRAME_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "renamer/sorted_names.h"

namespace unclash {

struct WalkFrame {
  // Its path is the walk's path cut to this length: each directory's path
  // is its parent's, the separator and its name.
  std::size_t pathLength = 0;
  // Empty once let go, far above where the walk is.
  std::shared_ptr<Directory> directory;
  DirectoryId id;
  std::shared_ptr<const SortedNames> subdirectories;
  // The subdirectory being walked, or the one to walk next.
  std::size_t next = 0;
  bool result = true;
};

// The walk of `frame`'s current subdirectory is over, with `result`: the
// walk goes on with the next one, or, after a failure, with none, and the
// failure is `frame`'s too.
inline void EndSubdirectory(WalkFrame& frame, bool result) {
  if (result) {
    ++frame.next;
  } else {
    frame.result = false;
    frame.next = frame.subdirectories->Size();
  }
}

// Leaves the deepest directory, whose walk is over, for its parent, and
// cuts `path` back to the parent's. Returns false when that was the root;
// `result` is then the walk's.
inline bool LeaveDeepest(std::vector<WalkFrame>& frames, std::string& path, bool& result) {
  result = frames.back().result;
  frames.pop_back();
  if (frames.empty()) return false;
  path.resize(frames.back().pathLength);
  EndSubdirectory(frames.back(), result);
  return true;
}

}  // namespace unclash

#endif  // UNCLASH_RENAMER_WALK_FRAME_H_
