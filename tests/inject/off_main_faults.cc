// Preloaded into the tool (LD_PRELOAD) by the end-to-end suite, to make
// faults no real machine makes on demand:
//   UNCLASH_FAIL_OFF_MAIN=N  every allocation made on a thread other than
//                            the main one fails, from that thread's N-th
//                            (counted from 0) on: counted per thread, so
//                            which allocation fails first does not depend
//                            on how the threads interleave;
//   UNCLASH_SLOW_OPEN_US=T   every directory opened waits T microseconds
//                            first, as on a slow disk, so that the tool
//                            starts its listers;
//   UNCLASH_FAULT_REPORT=F   at exit, "ATTEMPTED FAILED" (allocations off
//                            the main thread) is written to the file F.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

long failFrom = -1;
long slowOpen = 0;
std::atomic<long> attempted{0};
// This thread's allocations so far; trivially destroyed, so that counting
// allocates nothing itself.
__thread long allocations = 0;
std::atomic<long> failed{0};
using OpenAt = int (*)(int, const char*, int, ...);
OpenAt realOpenAt = nullptr;

long FromEnvironment(const char* name, long otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : otherwise;
}

__attribute__((constructor)) void Start() {
  failFrom = FromEnvironment("UNCLASH_FAIL_OFF_MAIN", -1);
  slowOpen = FromEnvironment("UNCLASH_SLOW_OPEN_US", 0);
  realOpenAt = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, "openat"));
}

__attribute__((destructor)) void Report() {
  const char* path = std::getenv("UNCLASH_FAULT_REPORT");
  if (path == nullptr) return;
  const int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return;
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%ld %ld\n", attempted.load(), failed.load());
  if (length > 0 && write(out, line, static_cast<std::size_t>(length)) < 0) {
  }
  close(out);
}

// Whether this allocation is to fail.
bool Fails() {
  if (failFrom < 0 || syscall(SYS_gettid) == getpid()) return false;
  attempted.fetch_add(1);
  if (allocations++ < failFrom) return false;
  failed.fetch_add(1);
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return Fails() ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) {
  return Fails() ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
  return Fails() ? nullptr : __libc_realloc(block, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  return Fails() ? nullptr : __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return Fails() ? nullptr : __libc_memalign(alignment, size);
}
int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
  if (Fails()) return ENOMEM;
  void* made = __libc_memalign(alignment, size);
  if (made == nullptr) return ENOMEM;
  *block = made;
  return 0;
}

}  // extern "C"

namespace {

int SlowOpenAt(int directory, const char* name, int flags, mode_t mode) {
  if (slowOpen > 0 && (flags & O_DIRECTORY) != 0) {
    const timespec wait{slowOpen / 1000000, slowOpen % 1000000 * 1000};
    nanosleep(&wait, nullptr);
  }
  if (realOpenAt == nullptr) {
    return static_cast<int>(syscall(SYS_openat, directory, name, flags, mode));
  }
  return realOpenAt(directory, name, flags, mode);
}

}  // namespace

// Directories opened by path or relative to another: both wait.
#define UNCLASH_MODE(flags, mode)                       \
  mode_t mode = 0;                                      \
  if (((flags)&O_CREAT) != 0) {                         \
    va_list arguments;                                  \
    va_start(arguments, flags);                         \
    mode = static_cast<mode_t>(va_arg(arguments, int)); \
    va_end(arguments);                                  \
  }

extern "C" {

int openat(int directory, const char* name, int flags, ...) {
  UNCLASH_MODE(flags, mode)
  return SlowOpenAt(directory, name, flags, mode);
}
int openat64(int directory, const char* name, int flags, ...) {
  UNCLASH_MODE(flags, mode)
  return SlowOpenAt(directory, name, flags, mode);
}
int open(const char* name, int flags, ...) {
  UNCLASH_MODE(flags, mode)
  return SlowOpenAt(AT_FDCWD, name, flags, mode);
}
int open64(const char* name, int flags, ...) {
  UNCLASH_MODE(flags, mode)
  return SlowOpenAt(AT_FDCWD, name, flags, mode);
}

}  // extern "C"
