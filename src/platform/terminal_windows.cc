#include <windows.h>

#include "platform/platform.h"
#include "platform/terminal.h"
#include "platform/wtf8.h"

namespace unclash {

bool StandardInputIsTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool StandardErrorIsTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool StandardOutputSharesTerminal() {
  // A process has one console: two handles that both are one are it.
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 &&
         GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool BytesThroughConsoleCodePage(std::string_view text, std::string& bytes, std::string& name) {
  UINT page = GetConsoleOutputCP();
  if (page == 0) page = GetOEMCP();
  if (page == CP_UTF8 || page == CP_UTF7) return false;
  std::u16string utf16;
  if (!Wtf8ToUtf16(text, utf16) || utf16.empty() || utf16.size() > 0x3fffffff) return false;
  const auto* wide = reinterpret_cast<const wchar_t*>(utf16.data());
  const int length = static_cast<int>(utf16.size());
  // No flags: some code pages take none. Whether a character was lost is
  // told by turning the bytes back.
  const int size = WideCharToMultiByte(page, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  try {
    bytes.assign(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(page, 0, wide, length, bytes.data(), size, nullptr, nullptr) != size) {
      return false;
    }
    std::wstring back(utf16.size(), L'\0');
    if (MultiByteToWideChar(page, 0, bytes.data(), size, back.data(), length) != length ||
        back.compare(0, back.size(), wide, utf16.size()) != 0) {
      return false;
    }
    name = "code page " + std::to_string(page);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace unclash
