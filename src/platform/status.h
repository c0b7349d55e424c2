// The outcome of a call that can fail, with the failure's cause kept: what
// was being done, to which path, and the system's own code for it.
#ifndef UNCLASH_PLATFORM_STATUS_H_
#define UNCLASH_PLATFORM_STATUS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace unclash {

// What a failed call was doing.
enum class Operation : unsigned char {
  kNone,               // nothing failed
  kOpenDirectory,      // opening a directory to list it
  kListDirectory,      // reading its entries
  kIdentifyDirectory,  // telling which directory it is
  kRename,
  kReadFile,  // reading a file (a report)
  kAllocate,  // memory ran out
};

// errno on Linux, GetLastError() on Windows; 0 where no system call
// failed (memory that ran out, a name the system could not be given).
using SystemCode = std::int64_t;

class Status {
 public:
  // Success.
  Status() = default;
  // A failure of `operation` on `path` (as the walk names it), with the
  // system's `code`. Never throws: where even the path cannot be kept,
  // the failure is kept without it.
  static Status Failed(Operation operation, std::string_view path, SystemCode code) noexcept {
    Status status;
    status.operation_ = operation;
    status.code_ = code;
    try {
      status.path_.assign(path.data(), path.size());
    } catch (...) {
      status.path_.clear();
    }
    return status;
  }
  static Status OutOfMemory(std::string_view path) noexcept {
    return Failed(Operation::kAllocate, path, 0);
  }

  // The same failure with what is known beyond the system's code, in
  // plain words ("a directory has that name"). Never throws.
  Status WithReason(std::string_view reason) && noexcept {
    try {
      reason_.assign(reason.data(), reason.size());
    } catch (...) {
      reason_.clear();
    }
    return std::move(*this);
  }

  bool ok() const { return operation_ == Operation::kNone; }
  Operation operation() const { return operation_; }
  const std::string& path() const { return path_; }
  SystemCode code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  Operation operation_ = Operation::kNone;
  SystemCode code_ = 0;
  std::string path_;
  std::string reason_;
};

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_STATUS_H_
