// hold_open.exe FILE MARKER MILLISECONDS: opens FILE sharing nothing, then
// creates MARKER, and keeps FILE open that long. For the end-to-end suite
// under Wine: a file in use that no rename may move.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cwchar>

int main() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count != 4) return 2;
  const HANDLE file = CreateFileW(arguments[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const HANDLE marker = CreateFileW(arguments[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  Sleep(static_cast<DWORD>(std::wcstoul(arguments[3], nullptr, 10)));
  CloseHandle(file);
  return 0;
}
