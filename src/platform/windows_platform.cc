#include "platform/windows_platform.h"

#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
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

// The path the system is given for the directory the walk names `printed`,
// without a trailing "\". A \\?\ or \\.\ path is used as it is (but
// for its trailing separators), since that is what those prefixes ask for;
// any other is made absolute by the usual Windows rules, as the listing
// pattern "printed\*.*" would be read ("D:" is the root of D, ".\x" is
// below the current directory), and given the \\?\ prefix. False, with
// the system's code set, for the empty path: it names no directory (made
// absolute, it would be the root of the current drive).
bool SystemPathOf(const std::string& printed, std::wstring& path) {
  if (printed.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::wstring wide;
  if (!ToWide(printed, wide)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) {
    while (wide.size() > 4 && wide.back() == L'\\') wide.pop_back();
    path = wide;
    return true;
  }
  wide += L'\\';
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring full(needed, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return false;
  full.resize(written);
  while (!full.empty() && full.back() == L'\\') full.pop_back();
  if (full.rfind(L"\\\\", 0) == 0) {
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
// when the system does not tell one, or tells one that cannot tell
// directories apart.
bool IdentifyDirectory(const std::wstring& path, DirectoryId& id) {
  const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  static const auto getEx = reinterpret_cast<GetInformationByHandleEx>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFileInformationByHandleEx")));
  FileId128 wide{};
  const bool has128 = getEx != nullptr && getEx(handle, kFileIdInfo, &wide, sizeof wide) != 0;
  bool known =
      DirectoryIdFromFileIds(has128, wide.volumeSerialNumber, wide.identifier, false, 0, 0, id);
  // The 64-bit one, where the 128-bit one gives none.
  BY_HANDLE_FILE_INFORMATION information{};
  if (!known && GetFileInformationByHandle(handle, &information) != 0) {
    known = DirectoryIdFromFileIds(
        false, 0, nullptr, true, information.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow,
        id);
  }
  CloseHandle(handle);
  return known;
}

// The longest name, in UTF-16 units, of the file systems Windows has
// (NTFS, FAT, exFAT, ReFS, UDF), and of a path's component.
constexpr std::size_t kLongestName = 255;

// A directory held as its \\?\ path, without a trailing "\".
class WindowsDirectory final : public Directory {
 public:
  WindowsDirectory(WindowsPlatform& host, std::wstring systemPath, std::string path)
      : host_(host), systemPath_(std::move(systemPath)), path_(std::move(path)) {}

  Status List(EntrySink& sink) override;
  // Identified through the very path that was listed; a directory whose
  // index is zero or unknown is never taken for another.
  Status Identify(DirectoryId& id) override;
  Status OpenSubdirectory(std::string_view name, const std::string& path,
                          std::unique_ptr<Directory>& opened) override;
  Status Rename(std::string_view oldName, std::string_view newName) override;
  // kUnknown for a name longer than any Windows file system takes (some
  // answer "not found" for it).
  EntryLookup LookUp(std::string_view name) override;
  // Opens the file for DELETE access, as a rename does, letting others read,
  // write and delete it meanwhile, and closes it at once: a sharing
  // violation means that another program holds it open without delete
  // sharing, and the rename would fail. Access control lists are not
  // evaluated: a directory whose entries may not be renamed shows up only
  // when the run meets it.
  Status MayRename(std::string_view name) override;
  // Every Windows file system names an entry in at most 255 UTF-16 units.
  NameLimit LongestName() override { return {kLongestName, true}; }

 private:
  WindowsPlatform& host_;
  const std::wstring systemPath_;
  const std::string path_;
};

}  // namespace

WindowsPlatform::WindowsPlatform() {
  DWORD mode;
  console_ = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

Status WindowsPlatform::OpenDirectory(const std::string& path, std::unique_ptr<Directory>& opened) {
  opened.reset();
  try {
    std::wstring systemPath;
    if (!SystemPathOf(path, systemPath)) {
      return Status::Failed(Operation::kOpenDirectory, path, GetLastError());
    }
    opened = std::make_unique<WindowsDirectory>(*this, std::move(systemPath), path);
    return Status();
  } catch (...) {
    return Status::OutOfMemory(path);
  }
}

Status WindowsDirectory::OpenSubdirectory(std::string_view name, const std::string& path,
                                          std::unique_ptr<Directory>& opened) {
  opened.reset();
  try {
    std::wstring wide;
    if (!ToWide(name, wide)) {
      return Status::Failed(Operation::kOpenDirectory, path, ERROR_INVALID_NAME);
    }
    opened = std::make_unique<WindowsDirectory>(host_, systemPath_ + L'\\' + wide, path);
    return Status();
  } catch (...) {
    return Status::OutOfMemory(path);
  }
}

Status WindowsDirectory::List(EntrySink& sink) {
  try {
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW((systemPath_ + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
      return Status::Failed(Operation::kOpenDirectory, path_, GetLastError());
    }
    DWORD error = ERROR_NO_MORE_FILES;
    try {
      for (;;) {
        // A link or junction to a directory carries the directory bit too.
        sink.AddEntry(FromWide(entry.cFileName),
                      (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
        if (FindNextFileW(search, &entry) == 0) {
          // The end of the listing, or a step that failed.
          error = GetLastError();
          break;
        }
      }
    } catch (...) {
      FindClose(search);
      throw;
    }
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
      return Status::Failed(Operation::kListDirectory, path_, error);
    }
    return Status();
  } catch (...) {
    return Status::OutOfMemory(path_);
  }
}

Status WindowsDirectory::Identify(DirectoryId& id) {
  try {
    if (!IdentifyDirectory(systemPath_ + L'\\', id)) id = host_.UnknownDirectory();
    return Status();
  } catch (...) {
    return Status::OutOfMemory(path_);
  }
}

Status WindowsDirectory::Rename(std::string_view oldName, std::string_view newName) {
  try {
    std::wstring from;
    std::wstring to;
    if (!ToWide(oldName, from) || !ToWide(newName, to)) {
      return Status::Failed(Operation::kRename, ChildPath(path_, oldName), ERROR_INVALID_NAME);
    }
    // Without MOVEFILE_REPLACE_EXISTING it fails on any existing entry.
    if (MoveFileW((systemPath_ + L'\\' + from).c_str(), (systemPath_ + L'\\' + to).c_str()) != 0) {
      return Status();
    }
    const DWORD error = GetLastError();
    return Status::Failed(Operation::kRename, ChildPath(path_, oldName), error);
  } catch (...) {
    return Status::OutOfMemory(path_);
  }
}

EntryLookup WindowsDirectory::LookUp(std::string_view name) {
  try {
    std::wstring wide;
    if (!ToWide(name, wide) || wide.size() > kLongestName) return EntryLookup::kUnknown;
    if (GetFileAttributesW((systemPath_ + L'\\' + wide).c_str()) != INVALID_FILE_ATTRIBUTES) {
      return EntryLookup::kPresent;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryLookup::kAbsent
                                                                          : EntryLookup::kUnknown;
  } catch (...) {
    return EntryLookup::kUnknown;
  }
}

Status WindowsDirectory::MayRename(std::string_view name) {
  try {
    std::wstring wide;
    if (!ToWide(name, wide)) return Status();
    // Not following a link: the rename moves the link itself.
    const HANDLE file = CreateFileW((systemPath_ + L'\\' + wide).c_str(), DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      return Status();
    }
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION) return Status();
    return Status::Failed(Operation::kRename, ChildPath(path_, name), error)
        .WithReason(
            "another program has the file open and lets nobody rename it; close that program "
            "first");
  } catch (...) {
    return Status::OutOfMemory(path_);
  }
}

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

std::string SystemMessage(SystemCode code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return "error " + std::to_string(code);
  std::wstring message(text, length);
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  return FromWide(message.c_str());
}

SystemCode CodeOf(Refusal refusal) {
  switch (refusal) {
    case Refusal::kExists:
      return ERROR_ALREADY_EXISTS;
    case Refusal::kNameTooLong:
      return ERROR_FILENAME_EXCED_RANGE;
    case Refusal::kAccessDenied:
    case Refusal::kNotPermitted:
      break;
  }
  return ERROR_ACCESS_DENIED;
}

// Standard output stays in text mode: each line feed reaches a file or a
// pipe as CR LF.
void PrepareProcess() {}

bool FillWithRandomBytes(void* buffer, std::size_t size) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

bool WriteToStandardOutput(std::string_view text) { return WriteThroughCRuntime(text); }

namespace {

// Reads the open `file` (named `path`) to its end into `bytes`.
Status ReadToEnd(HANDLE file, const std::string& path, std::string& bytes) {
  try {
    char buffer[1 << 16];
    for (;;) {
      DWORD got = 0;
      if (ReadFile(file, buffer, sizeof buffer, &got, nullptr) == 0) {
        const DWORD error = GetLastError();
        // A pipe whose writer is done ends so.
        if (error != ERROR_BROKEN_PIPE) return Status::Failed(Operation::kReadFile, path, error);
        return Status();
      }
      if (got == 0) return Status();
      bytes.append(buffer, got);
    }
  } catch (...) {
    return Status::OutOfMemory(path);
  }
}

// Opens the file at `path` to read it.
Status OpenToRead(const std::string& path, HANDLE& file) {
  try {
    std::wstring wide;
    if (!ToWide(path, wide)) return Status::Failed(Operation::kReadFile, path, ERROR_INVALID_NAME);
    file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  } catch (...) {
    return Status::OutOfMemory(path);
  }
  if (file == INVALID_HANDLE_VALUE)
    return Status::Failed(Operation::kReadFile, path, GetLastError());
  return Status();
}

}  // namespace

Status ReadWholeFile(const std::string& path, std::string& bytes) {
  HANDLE file = GetStdHandle(STD_INPUT_HANDLE);
  if (!path.empty()) {
    const Status opened = OpenToRead(path, file);
    if (!opened.ok()) return opened;
  }
  const Status status = ReadToEnd(file, path, bytes);
  if (!path.empty()) CloseHandle(file);
  return status;
}

Status ReadReportFile(const std::string& path, std::string& bytes,
                      std::unique_ptr<ReportFile>& opened) {
  // Nothing here lets go of a part of a heap block: the text is kept
  // whole, and the file not read again.
  opened.reset();
  return ReadWholeFile(path, bytes);
}

Status RemovePlaceholder(const std::string&, std::string_view name, std::string_view, bool) {
  // MoveFileExW refuses to replace on every file system: no rename here
  // makes a placeholder.
  return Status::Failed(Operation::kRename, name, 0).WithReason("not a placeholder");
}

std::unique_ptr<Platform> NewNativePlatform() { return std::make_unique<WindowsPlatform>(); }

bool DirectoryIdFromFileIds(bool has128, std::uint64_t volume128, const unsigned char* id128,
                            bool has64, std::uint64_t volume64, std::uint64_t index64,
                            DirectoryId& id) {
  if (has128) {
    const bool none = std::all_of(id128, id128 + 16, [](unsigned char b) { return b == 0; });
    const bool unknown = std::all_of(id128, id128 + 16, [](unsigned char b) { return b == 0xff; });
    if (!none && !unknown) {
      std::memcpy(&id.index, id128, 8);
      std::memcpy(&id.indexHigh, id128 + 8, 8);
      id.volume = volume128;
      return true;
    }
  }
  if (has64 && index64 != 0 && index64 != ~std::uint64_t{0}) {
    id.volume = volume64;
    id.index = index64;
    id.indexHigh = 0;
    return true;
  }
  return false;
}

}  // namespace unclash
