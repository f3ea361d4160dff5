#include "sys/process.h"

#include <windows.h>
// After <windows.h>, which they need.
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>

#include "sys/instance.h"
#include "sys/windows/win.h"

namespace qv::sys {
namespace {

bool SameName(std::wstring_view a, std::wstring_view b) {
  return std::ranges::equal(a, b, [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

std::wstring_view BaseName(std::wstring_view path) {
  size_t cut = path.find_last_of(L"/\\");
  return cut == std::wstring_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

bool ProcessRunning(std::string_view name) {
  if (name.empty()) return false;
  std::wstring want = win::Wide(name);
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    if (SameName(e.szExeFile, want)) return true;
  }
  return false;
}

std::vector<std::string> ProgramArgs(int, char**) {
  // The runtime's argv is in the legacy code page; the wide command line holds every character.
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return out;
  for (int i = 1; i < n; ++i) out.push_back(win::Narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

int64_t SelfPid() { return ::GetCurrentProcessId(); }

bool ProcessIs(int64_t pid, std::string_view name) {
  if (pid <= 0 || name.empty()) return false;
  auto path = processPath(pid);
  return path && SameName(BaseName(win::Wide(*path)), win::Wide(name));
}

}  // namespace qv::sys
