// The Win32 host, on the wide-character functions: the directory search
// FindFirstFileW / FindNextFileW / FindClose, and MoveFileW, which never
// replaces an entry. Names reach the walk as WTF-8, so every name the file
// system holds (any script, emoji, lone surrogates) is listed and renamed
// as it is. A directory is held as its full path in the \\?\ form: the
// walk's root made absolute once by the usual Windows rules (or taken as
// given, where it is a \\?\ or \\.\ path already), each
// subdirectory its parent's path and its name appended verbatim, so
// trailing dots and spaces are kept and paths reach the system's limit of
// 32,767 characters. Nothing is held open between calls.
#ifndef UNCLASH_PLATFORM_WINDOWS_PLATFORM_H_
#define UNCLASH_PLATFORM_WINDOWS_PLATFORM_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace unclash {

// A directory's identity from the file identifiers the system reports:
// the 128-bit one (`id128`, little-endian, with its volume) where `has128`,
// else the 64-bit one. Neither is taken where it is 0 (the file system has
// none) or all ones (none could be established for this directory): false
// then, where neither gives one.
bool DirectoryIdFromFileIds(bool has128, std::uint64_t volume128, const unsigned char* id128,
                            bool has64, std::uint64_t volume64, std::uint64_t index64,
                            DirectoryId& id);

class WindowsPlatform : public Platform {
 public:
  WindowsPlatform();

  // A \\?\ or \\.\ path is used as it is; any other is made absolute as
  // the listing pattern "path\*.*" would be read ("D:" is the root of D).
  // The empty path names no directory: it fails.
  Status OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) override;
  // To a console as UTF-16 (every name readable whatever the code page);
  // redirected, the WTF-8 bytes with each line feed as CR LF.
  bool Write(std::string_view text) override;

  // An identity that matches no directory, for a directory whose own the
  // system does not tell.
  DirectoryId UnknownDirectory() {
    return {~std::uint64_t{0}, unknownDirectories_++, ~std::uint64_t{0}};
  }

 private:
  bool console_ = false;
  std::atomic<std::uint64_t> unknownDirectories_{0};
};

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_WINDOWS_PLATFORM_H_
