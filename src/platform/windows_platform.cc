#include "platform/windows_platform.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <string>

#include "platform/c_runtime_output.h"

namespace unclash {

namespace {

// The volume serial number and file index of a directory, through a handle
// opened for its attributes alone (backup semantics let it open a
// directory). False when the system does not tell them.
bool IdentifyDirectory(const std::string& directory, DirectoryId& id) {
  const HANDLE handle = CreateFileA(directory.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  const bool known = GetFileInformationByHandle(handle, &information) != 0;
  CloseHandle(handle);
  if (!known) return false;
  id.volume = information.dwVolumeSerialNumber;
  id.index =
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return true;
}

}  // namespace

bool WindowsPlatform::ListDirectory(const std::string& directory, DirectoryId& id,
                                    EntrySink& sink) {
  const std::string listingPattern = ListingPattern(directory);
  WIN32_FIND_DATAA entry;
  const HANDLE search = FindFirstFileA(listingPattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool complete = true;
  for (;;) {
    // A link or junction to a directory carries the directory bit too.
    sink.AddEntry(entry.cFileName, (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    if (FindNextFileA(search, &entry) == 0) {
      // The end of the listing, or a step that failed.
      complete = GetLastError() == ERROR_NO_MORE_FILES;
      break;
    }
  }
  FindClose(search);
  if (!complete) return false;
  if (!IdentifyDirectory(directory, id)) {
    // Walked like any directory, never taken for one met before.
    id.volume = ~std::uint64_t{0};
    id.index = unknownDirectories_++;
  }
  return true;
}

bool WindowsPlatform::RenameNoReplace(const std::string& directory, std::string_view oldName,
                                      std::string_view newName) {
  return MoveFileA(ChildPath(directory, oldName).c_str(), ChildPath(directory, newName).c_str()) !=
         0;
}

bool WindowsPlatform::Write(std::string_view text) { return WriteToStandardOutput(text); }

std::string ListingPattern(const std::string& directory) { return directory + "\\*.*"; }

std::string ChildPath(const std::string& directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  return path.append(directory).append(1, '\\').append(name);
}

// Standard output stays in text mode: each line feed reaches the console or
// the file as CR LF.
void PrepareProcess() {}

EntryLookup LookUpEntry(const std::string& directory, std::string_view name) {
  if (GetFileAttributesA(ChildPath(directory, name).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return EntryLookup::kPresent;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryLookup::kAbsent
                                                                        : EntryLookup::kUnknown;
}

// Access control lists are not evaluated: a directory whose entries may
// not be renamed shows up only when the run meets it.
bool MayRenameIn(const std::string&) { return true; }

bool FillWithRandomBytes(void* buffer, std::size_t size) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

bool WriteToStandardOutput(std::string_view text) { return WriteThroughCRuntime(text); }

std::unique_ptr<Platform> NewNativePlatform() { return std::make_unique<WindowsPlatform>(); }

}  // namespace unclash
