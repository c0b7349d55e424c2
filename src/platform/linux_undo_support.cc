// Linux: what unclash-undo asks of the system besides the platform's
// directories: whether standard input is a terminal, and the placeholder
// a killed undo may have left.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"

namespace unclash {

namespace {

// What statfs() says of a FUSE file system.
constexpr long kFuseMagic = 0x65735546;

}  // namespace

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

Status RemovePlaceholder(const std::string& directory, std::string_view name,
                         std::string_view beside, bool remove) {
  try {
    const std::string path = ChildPath(directory, name);
    struct stat status;
    if (fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return Status::Failed(Operation::kRename, path, errno);
    }
    bool modeless = false;
    struct statfs system;
    struct stat other;
    if ((status.st_mode & 07777) != 0 && statfs(path.c_str(), &system) == 0 &&
        system.f_type == kFuseMagic &&
        fstatat(AT_FDCWD, ChildPath(directory, beside).c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0) {
      modeless = S_ISREG(other.st_mode) && (other.st_mode & 07777) == (status.st_mode & 07777);
    }
    if (!S_ISREG(status.st_mode) || ((status.st_mode & 07777) != 0 && !modeless) ||
        status.st_size != 0) {
      return Status::Failed(Operation::kRename, path, 0).WithReason("not a placeholder");
    }
    if (remove && unlink(path.c_str()) != 0) return Status::Failed(Operation::kRename, path, errno);
    return Status();
  } catch (...) {
    return Status::OutOfMemory(name);
  }
}

}  // namespace unclash
