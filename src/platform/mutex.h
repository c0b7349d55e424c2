// A mutex and a condition variable that clang's thread-safety analysis
// understands (-Wthread-safety): data marked GUARDED_BY(mutex) may only be
// touched with that mutex held, and functions marked REQUIRES(mutex) only
// called so. Other compilers see plain std::mutex and
// std::condition_variable.
#ifndef UNCLASH_PLATFORM_MUTEX_H_
#define UNCLASH_PLATFORM_MUTEX_H_

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define UNCLASH_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define UNCLASH_THREAD_ANNOTATION(x)
#endif
#define CAPABILITY(x) UNCLASH_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY UNCLASH_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) UNCLASH_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) UNCLASH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) UNCLASH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) UNCLASH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) UNCLASH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace unclash {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` for its own lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Waits on a condition of data guarded by one Mutex, always the same.
class CondVar {
 public:
  // Releases `mutex`, sleeps until signalled (or woken spuriously: call it
  // in a loop that tests the condition), and takes `mutex` again.
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    condition_.wait(lock);
    lock.release();
  }
  void Signal() { condition_.notify_one(); }
  void SignalAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_MUTEX_H_
