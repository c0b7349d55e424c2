#include "platform/linux_rename_times.h"

namespace unclash {

namespace {

// What is read around a rename.
constexpr unsigned kTimesAsked = STATX_ATIME | STATX_MTIME | STATX_INO | STATX_SIZE;

// How far a file's modification time must be from the time of its rename
// for a stamp to show, in seconds.
constexpr long long kStampShows = 3;

bool SameTime(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

struct timespec AsTimespec(const struct statx_timestamp& time) {
  struct timespec converted {};
  converted.tv_sec = static_cast<time_t>(time.tv_sec);
  converted.tv_nsec = static_cast<long>(time.tv_nsec);
  return converted;
}

}  // namespace

RenameTimes Learnt(RenameTimes known, TimesSeen seen) {
  if (known == RenameTimes::kStamped || seen == TimesSeen::kStamped) return RenameTimes::kStamped;
  return seen == TimesSeen::kKept ? RenameTimes::kKept : known;
}

bool TimesBeforeRename(LinuxCalls& calls, int directory, const char* name, struct statx& before) {
  return calls.StatTimes(directory, name, before) == 0 &&
         (before.stx_mask & kTimesAsked) == kTimesAsked;
}

TimesSeen KeepTimesAfterRename(LinuxCalls& calls, int directory, const char* name,
                               const struct statx& before) {
  struct statx after;
  if (calls.StatTimes(directory, name, after) != 0 ||
      (after.stx_mask & kTimesAsked) != kTimesAsked ||
      after.stx_dev_major != before.stx_dev_major || after.stx_dev_minor != before.stx_dev_minor ||
      after.stx_ino != before.stx_ino || after.stx_size != before.stx_size) {
    // Not the file renamed, as far as can be told: its times are its own.
    return TimesSeen::kNothing;
  }
  if (SameTime(after.stx_mtime, before.stx_mtime) && SameTime(after.stx_atime, before.stx_atime)) {
    // A file system that keeps times finer than seconds would have stamped
    // another one.
    if (before.stx_mtime.tv_nsec != 0) return TimesSeen::kKept;
    const struct timespec now = calls.Now();
    const long long apart = static_cast<long long>(now.tv_sec) - before.stx_mtime.tv_sec;
    return apart >= kStampShows || apart <= -kStampShows ? TimesSeen::kKept : TimesSeen::kUnsure;
  }
  if (SameTime(after.stx_mtime, before.stx_mtime) || SameTime(after.stx_atime, before.stx_atime)) {
    // A stamp moves both times (fusefat shows one time as both); one alone
    // moves where the file was written (a save in place) or read meanwhile:
    // its times are its own.
    return TimesSeen::kNothing;
  }
  const struct timespec times[2] = {AsTimespec(before.stx_atime), AsTimespec(before.stx_mtime)};
  calls.SetTimes(directory, name, times);
  return TimesSeen::kStamped;
}

}  // namespace unclash
