// Renames made ahead of the walk's confirmation, where each waits long (a
// network mount): the walk hands each rename to a window of renamer
// threads and goes on choosing names as if it had succeeded. A directory's
// renames are made one after another, in the order they were handed over
// (the system holds a directory's lock through a rename, so they would not
// overlap anyway); renames of different directories overlap, up to the
// window's size. The walk asks for each result in its own order.
#ifndef UNCLASH_RENAMER_RENAME_WINDOW_H_
#define UNCLASH_RENAMER_RENAME_WINDOW_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/platform.h"

namespace unclash {

struct RenameAheadLimits {
  // Renames in flight at most (each on a thread of its own); 0: every
  // rename is made on the walk's thread, when the walk comes to it.
  std::size_t inFlight = 32;
  // Renames go ahead once they turn out slow: a run of renames each taking
  // longer than this, net of quick ones; with `fromStart`, from the first.
  std::chrono::microseconds slowRename{250};
  bool fromStart = false;
};

// What unclash uses: renames on the walk's thread until they turn out slow
// (a local disk renames in a few microseconds, a network mount in a few
// round trips of a millisecond or more), then up to 32 in flight.
inline constexpr RenameAheadLimits kToolRenameAhead{};
// Every rename on the walk's thread.
inline constexpr RenameAheadLimits kNoRenameAhead{0};

class RenameWindow {
 public:
  explicit RenameWindow(std::size_t inFlight);
  // Waits until every rename handed over is made.
  ~RenameWindow();
  RenameWindow(const RenameWindow&) = delete;
  RenameWindow& operator=(const RenameWindow&) = delete;

  // Hands over the rename of `oldName` to `newName` in `directory`, held
  // until it is made, and sets `number` to its number (they count from
  // 0). Returns false where the window is full, no thread could be started
  // or memory ran out: nothing is handed over then.
  bool Hand(std::shared_ptr<Directory> directory, std::string oldName, std::string newName,
            std::uint64_t& number) EXCLUDES(mutex_);
  // Whether rename `number` is made, and its result. With `wait`, waits
  // for it. Each number is asked for once at most, in order; a number once
  // asked for is let go of.
  bool Take(std::uint64_t number, bool wait, Status& result) EXCLUDES(mutex_);
  // Waits until every rename handed over is made.
  void WaitForAll() EXCLUDES(mutex_);
  // Whether as many renames as may be in flight are handed over and not yet
  // taken.
  bool Full() EXCLUDES(mutex_);

 private:
  struct Rename {
    std::shared_ptr<Directory> directory;
    std::string oldName;
    std::string newName;
    Status result;
    bool started = false;
    bool done = false;
  };

  void Renamer() EXCLUDES(mutex_);
  // The first rename not started whose directory has no rename before it
  // still to be made; null when there is none.
  Rename* Next() REQUIRES(mutex_);

  const std::size_t inFlight_;
  Mutex mutex_;
  // Renamers wait on `work_`, the walk on `done_`.
  CondVar work_;
  CondVar done_;
  // From number `first_` on, those not yet taken.
  std::deque<Rename> renames_ GUARDED_BY(mutex_);
  std::uint64_t first_ GUARDED_BY(mutex_) = 0;
  std::size_t running_ GUARDED_BY(mutex_) = 0;  // made now
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> renamers_ GUARDED_BY(mutex_);
};

}  // namespace unclash

#endif  // UNCLASH_RENAMER_RENAME_WINDOW_H_
