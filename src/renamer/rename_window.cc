/*
 * Runs handed-over renames on up to inFlight threads, which are started as needed and share one
 * mutex and two condition variables: renamers wait on work_ for a rename they may start, the walk
 * waits on done_. Renames sit in a deque in the order handed, numbered from first_. Next lets only
 * the earliest unfinished rename of each directory start, so one directory's renames keep their
 * order. Take removes results strictly from the front, and the destructor waits for all renames
 * before stopping and joining the threads.
 */
#include "renamer/rename_window.h"

#include <utility>

namespace unclash {

// A window of 0 becomes 1, so Hand can hold at least one rename.
RenameWindow::RenameWindow(std::size_t inFlight) : inFlight_(inFlight > 0 ? inFlight : 1) {}

RenameWindow::~RenameWindow() {
  std::vector<std::thread> renamers;
  {
    MutexLock lock(mutex_);
    // Renamers still refer to deque elements and directories, so every rename must finish before
    // the threads are stopped.
    for (bool all = false; !all;) {
      all = true;
      for (const Rename& rename : renames_) all = all && rename.done;
      if (!all) done_.Wait(mutex_);
    }
    stop_ = true;
    renamers.swap(renamers_);
  }
  work_.SignalAll();
  for (std::thread& renamer : renamers) renamer.join();
}

RenameWindow::Rename* RenameWindow::Next() {
  for (std::size_t k = 0; k < renames_.size(); ++k) {
    Rename& rename = renames_[k];
    if (rename.started) continue;
    bool first = true;
    for (std::size_t before = 0; before < k && first; ++before) {
      const Rename& earlier = renames_[before];
      // Directories are matched by the shared_ptr's pointer, so renames handed with the same
      // Directory object run one at a time.
      if (!earlier.done && earlier.directory == rename.directory) first = false;
    }
    if (first) return &rename;
  }
  return nullptr;
}

void RenameWindow::Renamer() {
  mutex_.Lock();
  for (;;) {
    Rename* rename = nullptr;
    while (!stop_ && (rename = Next()) == nullptr) {
      ++idle_;
      work_.Wait(mutex_);
      --idle_;
    }
    if (stop_) break;
    rename->started = true;
    ++running_;
    // The deque may grow meanwhile, which keeps its elements in place; none
    // is taken before it is done.
    Directory& directory = *rename->directory;
    const std::string& oldName = rename->oldName;
    const std::string& newName = rename->newName;
    // The mutex is released during the slow rename, so the walk can hand over and take results
    // meanwhile.
    mutex_.Unlock();
    Status result = directory.Rename(oldName, newName);
    mutex_.Lock();
    rename->result = std::move(result);
    rename->done = true;
    --running_;
    done_.SignalAll();
    // Its directory's next rename may go now.
    if (idle_ > 0) work_.Signal();
  }
  mutex_.Unlock();
}

bool RenameWindow::Hand(std::shared_ptr<Directory> directory, std::string oldName,
                        std::string newName, std::uint64_t& number) {
  MutexLock lock(mutex_);
  if (renames_.size() >= inFlight_) return false;
  try {
    // A thread is added only when none is idle and fewer than inFlight exist; the first Hand
    // starts one.
    if (idle_ == 0 && renamers_.size() < inFlight_) {
      renamers_.emplace_back(&RenameWindow::Renamer, this);
    }
    Rename rename;
    rename.directory = std::move(directory);
    rename.oldName = std::move(oldName);
    rename.newName = std::move(newName);
    renames_.push_back(std::move(rename));
  } catch (...) {
    return false;
  }
  // With no renamer thread, the rename would never run, so it is withdrawn.
  if (renamers_.empty()) {
    renames_.pop_back();
    return false;
  }
  // With first_ at 5 and three renames held after the push, this one is number 7.
  number = first_ + renames_.size() - 1;
  work_.Signal();
  return true;
}

bool RenameWindow::Take(std::uint64_t number, bool wait, Status& result) {
  MutexLock lock(mutex_);
  // Numbers are taken in order: the one asked for is the first held.
  if (renames_.empty() || number != first_) return false;
  while (wait && !renames_.front().done) done_.Wait(mutex_);
  // Without `wait`, an unfinished rename stays held and can be asked for again.
  if (!renames_.front().done) return false;
  result = std::move(renames_.front().result);
  renames_.pop_front();
  ++first_;
  return true;
}

void RenameWindow::WaitForAll() {
  MutexLock lock(mutex_);
  for (;;) {
    bool all = true;
    for (const Rename& rename : renames_) all = all && rename.done;
    if (all) return;
    done_.Wait(mutex_);
  }
}

bool RenameWindow::Full() {
  MutexLock lock(mutex_);
  return renames_.size() >= inFlight_;
}

}  // namespace unclash
