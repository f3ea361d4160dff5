#include <cstdlib>

#include "sys/windows/win.h"
#include "updater/stage.h"

namespace qv::updater {

std::wstring QuoteArg(std::wstring_view arg);

qv::Status Install(const std::filesystem::path& installer) {
  // The command interpreter waits for the silent installer, then starts the program from its usual
  // place. The two paths reach it as variables of its own environment, expanded inside quotes, so
  // no character of a path ("&", "%", "^") is ever read as part of the command.
  std::filesystem::path program = RunningProgram();
  wchar_t system[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail("start installer: " + sys::win::LastErrorText());
  std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  std::wstring line =
      QuoteArg(cmd) + L" /C start \"\" /wait \"%QV_INSTALLER%\" /S & start \"\" \"%QV_PROGRAM%\"";

  // The child's environment: this one's, with the two paths added.
  std::wstring env;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring_view var(p);
    if (var.starts_with(L"QV_INSTALLER=") || var.starts_with(L"QV_PROGRAM=")) continue;
    env.append(var);
    env.push_back(L'\0');
  }
  if (block) ::FreeEnvironmentStringsW(block);
  env += L"QV_INSTALLER=" + installer.wstring();
  env.push_back(L'\0');
  env += L"QV_PROGRAM=" + program.wstring();
  env.push_back(L'\0');
  env.push_back(L'\0');

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si, &pi)) {
    return Fail("start installer: " + sys::win::LastErrorText());
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace qv::updater
