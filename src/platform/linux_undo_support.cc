// Linux: what unclash-undo asks of the system besides the platform's
// directories: whether standard input is a terminal, and the placeholder
// a killed undo may have left.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"

namespace unclash {

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

Status RemovePlaceholder(const std::string& directory, std::string_view name, bool remove) {
  try {
    const std::string path = ChildPath(directory, name);
    struct stat status;
    if (fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return Status::Failed(Operation::kRename, path, errno);
    }
    if (!S_ISREG(status.st_mode) || (status.st_mode & 07777) != 0 || status.st_size != 0) {
      return Status::Failed(Operation::kRename, path, 0).WithReason("not a placeholder");
    }
    if (remove && unlink(path.c_str()) != 0) return Status::Failed(Operation::kRename, path, errno);
    return Status();
  } catch (...) {
    return Status::OutOfMemory(name);
  }
}

}  // namespace unclash
