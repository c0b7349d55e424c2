// The Linux host's process-wide functions: paths, the system's words,
// the command line, standard streams, randomness and reading a file.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "platform/c_runtime_output.h"
#include "platform/platform.h"

namespace unclash {

std::string ListingPattern(const std::string& directory) { return directory + "/*"; }

std::string ChildPath(const std::string& directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  return path.append(directory).append(1, '/').append(name);
}

std::string SystemMessage(SystemCode code) {
  char buffer[256];
  // The GNU strerror_r, which returns the message (perhaps not in buffer).
  return strerror_r(static_cast<int>(code), buffer, sizeof buffer);
}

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
  return std::vector<std::string>(argv, argv + argc);
}

void PrepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

bool FillWithRandomBytes(void* buffer, std::size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = getrandom(at, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteToStandardOutput(std::string_view text) { return WriteThroughCRuntime(text); }

Status ReadWholeFile(const std::string& path, std::string& bytes) {
  const int file = path.empty() ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return Status::Failed(Operation::kReadFile, path, errno);
  char buffer[1 << 16];
  Status status;
  try {
    // A file read whole at once takes its size and no more.
    struct stat about;
    if (fstat(file, &about) == 0 && S_ISREG(about.st_mode) && about.st_size > 0) {
      bytes.reserve(bytes.size() + static_cast<std::size_t>(about.st_size) + 1);
    }
    for (;;) {
      const ssize_t got = read(file, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        status = Status::Failed(Operation::kReadFile, path, errno);
        break;
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
  } catch (...) {
    status = Status::OutOfMemory(path);
  }
  if (file != STDIN_FILENO) close(file);
  return status;
}

}  // namespace unclash
