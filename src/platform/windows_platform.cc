#include "platform/windows_platform.h"

#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <shellapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/c_runtime_output.h"
#include "platform/wtf8.h"

namespace unclash {

namespace {

std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

bool ToWide(std::string_view wtf8, std::wstring& wide) {
  std::u16string utf16;
  if (!Wtf8ToUtf16(wtf8, utf16)) return false;
  wide = Wide(utf16);
  return true;
}

std::string FromWide(const wchar_t* wide) {
  std::u16string utf16;
  for (; *wide != 0; ++wide) utf16 += static_cast<char16_t>(*wide);
  return Utf16ToWtf8(utf16);
}

// The \\?\ form of `printed` made absolute by the usual Windows rules, as
// the listing pattern "printed\*.*" would be read: "D:" is the root of D,
// ".\x" is below the current directory. Without a trailing "\".
bool AbsoluteSystemPath(const std::string& printed, std::wstring& path) {
  std::wstring wide;
  if (!ToWide(printed, wide)) return false;
  wide += L'\\';
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring full(needed, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return false;
  full.resize(written);
  while (!full.empty() && full.back() == L'\\') full.pop_back();
  if (full.rfind(L"\\\\?\\", 0) == 0) {
    path = full;
  } else if (full.rfind(L"\\\\", 0) == 0) {
    path = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    path = L"\\\\?\\" + full;
  }
  return true;
}

// The 128-bit file identifier, where the system has it (Windows 8 and
// later); looked up at run time so that older systems still start.
struct FileId128 {
  ULONGLONG volumeSerialNumber;
  BYTE identifier[16];
};
using GetInformationByHandleEx = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
constexpr int kFileIdInfo = 18;

// The identity of the directory at `path` (\\?\ form, trailing "\"). False
// when the system does not tell one, or tells a zero index, which cannot
// tell directories apart.
bool IdentifyDirectory(const std::wstring& path, DirectoryId& id) {
  const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool known = false;
  static const auto getEx = reinterpret_cast<GetInformationByHandleEx>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFileInformationByHandleEx")));
  FileId128 wide;
  if (getEx != nullptr && getEx(handle, kFileIdInfo, &wide, sizeof wide) != 0) {
    std::memcpy(&id.index, wide.identifier, 8);
    std::memcpy(&id.indexHigh, wide.identifier + 8, 8);
    id.volume = wide.volumeSerialNumber;
    known = id.index != 0 || id.indexHigh != 0;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (!known && GetFileInformationByHandle(handle, &information) != 0) {
    id.volume = information.dwVolumeSerialNumber;
    id.index =
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    id.indexHigh = 0;
    known = id.index != 0;
  }
  CloseHandle(handle);
  return known;
}

}  // namespace

WindowsPlatform::WindowsPlatform() {
  DWORD mode;
  console_ = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool WindowsPlatform::SystemPath(const std::string& directory, std::wstring& path) {
  if (!haveRoot_) {
    if (!AbsoluteSystemPath(directory, rootSystem_)) return false;
    rootPrinted_ = directory;
    haveRoot_ = true;
  }
  if (directory == rootPrinted_) {
    path = rootSystem_;
    return true;
  }
  const std::string below = rootPrinted_ + '\\';
  if (directory.compare(0, below.size(), below) != 0) return AbsoluteSystemPath(directory, path);
  std::wstring rest;
  if (!ToWide(std::string_view(directory).substr(below.size()), rest)) return false;
  path = rootSystem_ + L'\\' + rest;
  return true;
}

bool WindowsPlatform::ListDirectory(const std::string& directory, DirectoryId& id,
                                    EntrySink& sink) {
  std::wstring path;
  return SystemPath(directory, path) && ListSystemPath(path, id, sink);
}

bool WindowsPlatform::ListAhead(const std::string& directory, DirectoryId& id, EntrySink& sink,
                                std::unique_ptr<ListedDirectory>& kept) {
  // Only once the root is known does a path's system form depend on
  // nothing that changes.
  std::wstring path;
  kept.reset();
  return haveRoot_ && SystemPath(directory, path) && ListSystemPath(path, id, sink);
}

bool WindowsPlatform::ListSystemPath(const std::wstring& path, DirectoryId& id, EntrySink& sink) {
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool complete = true;
  for (;;) {
    // A link or junction to a directory carries the directory bit too.
    sink.AddEntry(FromWide(entry.cFileName),
                  (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    if (FindNextFileW(search, &entry) == 0) {
      // The end of the listing, or a step that failed.
      complete = GetLastError() == ERROR_NO_MORE_FILES;
      break;
    }
  }
  FindClose(search);
  if (!complete) return false;
  // Identified through the very path that was listed.
  if (!IdentifyDirectory(path + L'\\', id)) {
    // Walked like any directory, never taken for one met before.
    id.volume = ~std::uint64_t{0};
    id.indexHigh = ~std::uint64_t{0};
    id.index = unknownDirectories_++;
  }
  return true;
}

bool WindowsPlatform::RenameNoReplace(const std::string& directory, std::string_view oldName,
                                      std::string_view newName) {
  std::wstring path;
  std::wstring from;
  std::wstring to;
  if (!SystemPath(directory, path) || !ToWide(oldName, from) || !ToWide(newName, to)) return false;
  // Without MOVEFILE_REPLACE_EXISTING it fails on any existing entry.
  return MoveFileW((path + L'\\' + from).c_str(), (path + L'\\' + to).c_str()) != 0;
}

EntryLookup WindowsPlatform::LookUpEntry(const std::string& directory, std::string_view name) {
  std::wstring path;
  std::wstring wide;
  if (!SystemPath(directory, path) || !ToWide(name, wide)) return EntryLookup::kUnknown;
  if (GetFileAttributesW((path + L'\\' + wide).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return EntryLookup::kPresent;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryLookup::kAbsent
                                                                        : EntryLookup::kUnknown;
}

bool WindowsPlatform::MayRenameIn(const std::string&) { return true; }

bool WindowsPlatform::Write(std::string_view text) {
  std::u16string utf16;
  if (!console_ || !Wtf8ToUtf16(text, utf16)) return WriteToStandardOutput(text);
  std::wstring lines;
  for (const char16_t unit : utf16) {
    if (unit == u'\n') lines += L'\r';
    lines += static_cast<wchar_t>(unit);
  }
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  for (std::size_t at = 0; at < lines.size();) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(lines.size() - at < 16384 ? lines.size() - at : 16384);
    if (WriteConsoleW(output, lines.data() + at, chunk, &written, nullptr) == 0 || written == 0) {
      return false;
    }
    at += written;
  }
  return true;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(FromWide(wide[i]));
  LocalFree(wide);
  return arguments;
}

std::string ListingPattern(const std::string& directory) { return directory + "\\*.*"; }

std::string ChildPath(const std::string& directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  return path.append(directory).append(1, '\\').append(name);
}

// Standard output stays in text mode: each line feed reaches a file or a
// pipe as CR LF.
void PrepareProcess() {}

bool FillWithRandomBytes(void* buffer, std::size_t size) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

bool WriteToStandardOutput(std::string_view text) { return WriteThroughCRuntime(text); }

std::unique_ptr<Platform> NewNativePlatform() { return std::make_unique<WindowsPlatform>(); }

}  // namespace unclash
