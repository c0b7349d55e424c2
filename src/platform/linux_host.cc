// The Linux host's process-wide functions: paths, the system's words,
// the command line, standard streams, randomness and reading a file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/c_runtime_output.h"
#include "platform/platform.h"

namespace unclash {

// Paths are joined with a single slash, so a directory given as "a/" yields "a//b" for child "b".
std::string ListingPattern(const std::string& directory) { return directory + "/*"; }

std::string ChildPath(const std::string& directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  return path.append(directory).append(1, '/').append(name);
}

std::string SystemMessage(SystemCode code) {
  // The message is copied into the returned string before the buffer's storage ends.
  char buffer[256];
  // The GNU strerror_r, which returns the message (perhaps not in buffer).
  return strerror_r(static_cast<int>(code), buffer, sizeof buffer);
}

// kAccessDenied, and any value outside the enum, leaves the switch and maps to EACCES.
SystemCode CodeOf(Refusal refusal) {
  switch (refusal) {
    case Refusal::kExists:
      return EEXIST;
    case Refusal::kNameTooLong:
      return ENAMETOOLONG;
    case Refusal::kNotPermitted:
      return EPERM;
    case Refusal::kAccessDenied:
      break;
  }
  return EACCES;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // argv[0] stays first, as the program's name that UndoFromCommandLine expects.
  return std::vector<std::string>(argv, argv + argc);
}

// With SIGPIPE ignored, writing to a closed pipe becomes a failed write that the output functions
// report, instead of ending the process.
void PrepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

bool FillWithRandomBytes(void* buffer, std::size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // getrandom may fill less than asked, so the loop goes on from where it stopped; an
    // interrupted call is retried, and any other error or a zero return gives false.
    const ssize_t got = getrandom(at, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteToStandardOutput(std::string_view text) { return WriteThroughCRuntime(text); }

namespace {

// Reads the open `file` (named `path`) to its end into `bytes`.
Status ReadToEnd(int file, const std::string& path, std::string& bytes) {
  // Allocation failures while reserving or appending are caught below and become an out-of-memory
  // status.
  char buffer[1 << 16];
  try {
    // A file read whole at once takes its size and no more.
    struct stat about;
    if (fstat(file, &about) == 0 && S_ISREG(about.st_mode) && about.st_size > 0) {
      bytes.reserve(bytes.size() + static_cast<std::size_t>(about.st_size) + 1);
    }
    for (;;) {
      const ssize_t got = read(file, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Status::Failed(Operation::kReadFile, path, errno);
      // A zero read marks the end; the bytes read stay appended after whatever `bytes` held
      // before.
      if (got == 0) return Status();
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
  } catch (...) {
    return Status::OutOfMemory(path);
  }
}

class LinuxReportFile final : public ReportFile {
 public:
  LinuxReportFile(int file, std::string path) : file_(file), path_(std::move(path)) {}
  ~LinuxReportFile() override { close(file_); }

  // pread leaves the descriptor's offset alone, so any piece can be fetched again at any time.
  Status ReadAt(std::size_t offset, char* into, std::size_t length) override {
    while (length > 0) {
      const ssize_t got = pread(file_, into, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Status::Failed(Operation::kReadFile, path_, errno);
      // The end coming before `length` bytes arrive means the file shrank after it was read whole;
      // it fails with code 0 and a reason of its own.
      if (got == 0) {
        return Status::Failed(Operation::kReadFile, path_, 0).WithReason("the file was cut short");
      }
      into += got;
      offset += static_cast<std::size_t>(got);
      length -= static_cast<std::size_t>(got);
    }
    return Status();
  }

  void LetGo(char* copy, std::size_t length) override {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(copy);
    // Only whole pages inside the copy are released: with 4096-byte pages, a copy at 5000 of
    // length 10000 rounds from up to 8192 and to down to 12288, releasing one page.
    const std::uintptr_t from = (start + page - 1) / page * page;
    const std::uintptr_t to = (start + length) / page * page;
    // Private memory let go of reads as zeros.
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }

 private:
  const int file_;
  const std::string path_;
};

}  // namespace

Status ReadWholeFile(const std::string& path, std::string& bytes) {
  // An empty path reads standard input, which is never closed here.
  const int file = path.empty() ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return Status::Failed(Operation::kReadFile, path, errno);
  const Status status = ReadToEnd(file, path, bytes);
  if (file != STDIN_FILENO) close(file);
  return status;
}

Status ReadReportFile(const std::string& path, std::string& bytes,
                      std::unique_ptr<ReportFile>& opened) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return Status::Failed(Operation::kReadFile, path, errno);
  // Only a regular file gives its bytes again where they were: a pipe (a
  // shell's <(...)) or a device is read once, and its text kept whole.
  struct stat about;
  if (fstat(file, &about) != 0 || !S_ISREG(about.st_mode)) {
    const Status status = ReadToEnd(file, path, bytes);
    close(file);
    return status;
  }
  try {
    // From here the LinuxReportFile owns the descriptor and its destructor closes it; only when
    // making it throws is it closed here.
    opened = std::make_unique<LinuxReportFile>(file, path);
  } catch (...) {
    close(file);
    return Status::OutOfMemory(path);
  }
  // The whole text is still read now; the open file lets ReadAt fetch pieces again after LetGo
  // releases them.
  return ReadToEnd(file, path, bytes);
}

}  // namespace unclash
