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
  if (!Wtf8ToUtf16(text, utf16) || utf16.size() > 0x7fffffff) return false;
  if (utf16.empty()) return false;
  const auto* wide = reinterpret_cast<const wchar_t*>(utf16.data());
  const int length = static_cast<int>(utf16.size());
  BOOL lost = FALSE;
  const int size =
      WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide, length, nullptr, 0, nullptr, &lost);
  if (size <= 0 || lost) return false;
  try {
    bytes.assign(static_cast<std::size_t>(size), '\0');
    name = "code page " + std::to_string(page);
  } catch (...) {
    return false;
  }
  return WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide, length, bytes.data(), size, nullptr,
                             &lost) == size &&
         !lost;
}

}  // namespace unclash
