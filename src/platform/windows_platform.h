// The Win32 host, on the wide-character functions: the directory search
// FindFirstFileW / FindNextFileW / FindClose, and MoveFileW, which never
// replaces an entry. Names reach the walk as WTF-8, so every name the file
// system holds (any script, emoji, lone surrogates) is listed and renamed
// as it is. Every call addresses entries by a full path in the \\?\ form:
// the walk's root made absolute once by the usual Windows rules, then the
// names below it appended verbatim, so trailing dots and spaces are kept
// and paths reach the system's limit of 32,767 characters.
#ifndef UNCLASH_PLATFORM_WINDOWS_PLATFORM_H_
#define UNCLASH_PLATFORM_WINDOWS_PLATFORM_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace unclash {

class WindowsPlatform : public Platform {
 public:
  WindowsPlatform();

  // The first directory listed is taken for the walk's root: the paths of
  // the directories listed after it are expected below it, as the walk
  // makes them (the root as given, "\", the names).
  bool ListDirectory(const std::string& directory, DirectoryId& id, EntrySink& sink) override;
  // Renames go by path, so nothing is kept. A listing ahead waits for the
  // root: until one is listed, it fails and the walk lists for itself.
  bool ListsAhead() const override { return true; }
  bool ListAhead(const std::string& directory, DirectoryId& id, EntrySink& sink,
                 std::unique_ptr<ListedDirectory>& kept) override;
  bool RenameNoReplace(const std::string& directory, std::string_view oldName,
                       std::string_view newName) override;
  EntryLookup LookUpEntry(const std::string& directory, std::string_view name) override;
  // Access control lists are not evaluated: a directory whose entries may
  // not be renamed shows up only when the run meets it.
  bool MayRenameIn(const std::string& directory) override;
  // To a console as UTF-16 (every name readable whatever the code page);
  // redirected, the WTF-8 bytes with each line feed as CR LF.
  bool Write(std::string_view text) override;

 private:
  // The \\?\ path the system is given for `directory` (a path as the walk
  // prints it), without a trailing "\"; false when it has none.
  bool SystemPath(const std::string& directory, std::wstring& path);
  bool ListSystemPath(const std::wstring& path, DirectoryId& id, EntrySink& sink);

  bool haveRoot_ = false;
  std::string rootPrinted_;
  std::wstring rootSystem_;
  bool console_ = false;
  // Gives out identities that match no directory, for directories whose
  // own identity the system does not tell.
  std::atomic<std::uint64_t> unknownDirectories_{0};
};

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_WINDOWS_PLATFORM_H_
