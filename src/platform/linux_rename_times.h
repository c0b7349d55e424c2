// A renamed file keeps its times. Some file systems (fusefat) give a file
// they rename the time of the rename as its modification and access times,
// as a plain mv meets there too. Around a rename on a file system not yet
// shown to keep them, the file's times are read before and after, from the
// file system itself (a FUSE mount's kernel cache shows the old ones for a
// second or so); where they moved and the new name holds the same file,
// of the same size, they are set back to what they were.
//
// A file system is shown to keep times by a rename that leaves them as
// they were, of a file whose modification time holds a fraction of a
// second or is far enough from the time of the rename that a stamp would
// show (FAT counts in 2 seconds). From then on nothing is read around its
// renames. A rename of a file changed in whole seconds just before cannot
// tell: the times are read around the renames after it, which, once a few
// seconds have passed, tell.
//
// A file of which one time moved and the other did not was written (a save
// in place) or read in the meantime, not stamped: its times are left as
// they are. Left to chance: a file read and written during the rename, or
// written between its times read after the rename and set back, which then
// shows its old time; on fusefat, which shows one time as both, a write
// during the rename, which cannot be told from a stamp there. Where
// the file system refuses the times set back (the file is another user's),
// the file keeps the time of the rename.
#ifndef UNCLASH_PLATFORM_LINUX_RENAME_TIMES_H_
#define UNCLASH_PLATFORM_LINUX_RENAME_TIMES_H_

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/linux_calls.h"

namespace unclash {

// What a file system's renames were seen to do with a file's times.
enum class RenameTimes : signed char { kUnknown, kKept, kStamped };

// What one rename showed.
enum class TimesSeen : signed char { kNothing, kUnsure, kKept, kStamped };

// What is known of a file system's times once a rename showed `seen`,
// where `known` was known before: a stamp seen once is believed over any
// rename that showed none.
RenameTimes Learnt(RenameTimes known, TimesSeen seen);

// Reads the times of `name` in the open `directory` before it is renamed:
// false where they cannot be read (nothing is then done after the rename).
bool TimesBeforeRename(LinuxCalls& calls, int directory, const char* name, struct statx& before);

// After the file read as `before` was renamed to `name` in `directory`:
// sets its times back where the rename moved them, and tells what was seen.
TimesSeen KeepTimesAfterRename(LinuxCalls& calls, int directory, const char* name,
                               const struct statx& before);

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_LINUX_RENAME_TIMES_H_
