// The current user's registry: the Run key, the quarryvane:// class and the installer's uninstall
// entry; and this process's children from a process snapshot.
#include "sys/integration.h"

#include <windows.h>
// After <windows.h>, which they need.
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <thread>

#include "sys/instance.h"
#include "sys/windows/win.h"

namespace qv::sys {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"QuarryVane";
constexpr wchar_t kClassKey[] = L"Software\\Classes\\quarryvane";
constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quarry VaneQuarry Vane";

Status Created(std::wstring_view path, win::Key& key) {
  LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, std::wstring(path).c_str(), 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return Fail("registry " + win::Narrow(path) + ": " + win::ErrorText(rc));
  return {};
}

Status SetString(const win::Key& key, const wchar_t* name, std::wstring_view value) {
  std::wstring v(value);
  LONG rc = ::RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                             static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return Fail("registry value: " + win::ErrorText(rc));
  return {};
}

Result<std::wstring> Self() {
  std::string exe = SelfExe();
  if (exe.empty()) return Fail("program file: unknown");
  return win::Wide(exe);
}

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

}  // namespace

Status SetAutostart(bool on) {
  win::Key key;
  if (auto made = Created(kRunKey, key); !made) return Wrap("autostart", made.error());
  if (!on) {
    LONG rc = ::RegDeleteValueW(key.get(), kRunValue);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Fail("autostart: " + win::ErrorText(rc));
    return {};
  }
  auto exe = Self();
  if (!exe) return Wrap("autostart", exe.error());
  if (auto set = SetString(key, kRunValue, L"\"" + *exe + L"\" --minimized"); !set) {
    return Wrap("autostart", set.error());
  }
  return {};
}

bool Autostart() {
  auto value = win::ReadString(HKEY_CURRENT_USER, kRunKey, kRunValue);
  auto exe = Self();
  if (!value || !exe) return false;
  return Lower(win::Wide(*value)).find(Lower(*exe)) != std::wstring::npos;
}

Status RegisterLinks() {
  auto exe = Self();
  if (!exe) return Wrap("links", exe.error());
  const std::wstring quoted = L"\"" + *exe + L"\"";
  {
    win::Key key;
    if (auto made = Created(kClassKey, key); !made) return Wrap("links", made.error());
    (void)SetString(key, nullptr, L"URL:Quarry Vane");
    (void)SetString(key, L"URL Protocol", L"");
  }
  {
    win::Key icon;
    if (Created(std::wstring(kClassKey) + L"\\DefaultIcon", icon))
      (void)SetString(icon, nullptr, quoted + L",0");
  }
  win::Key command;
  if (auto made = Created(std::wstring(kClassKey) + L"\\shell\\open\\command", command); !made) {
    return Wrap("links", made.error());
  }
  if (auto set = SetString(command, nullptr, quoted + L" \"%1\""); !set) return Wrap("links", set.error());
  return {};
}

void SetInstalledVersion(std::string_view version) {
  win::Key key;
  // Opened, never created: a copy that no installer put there has no entry to keep current.
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.out()) !=
      ERROR_SUCCESS) {
    return;
  }
  auto have = win::ReadString(HKEY_CURRENT_USER, kUninstallKey, L"DisplayVersion");
  if (have && *have == version) return;
  (void)SetString(key, L"DisplayVersion", win::Wide(version));
}

namespace {

// When a process started; zero when it cannot be asked.
ULONGLONG Started(DWORD pid) {
  win::Handle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!p || !::GetProcessTimes(p.get(), &created, &exited, &kernel, &user)) return 0;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace

bool hasChildren(int64_t pid) {
  if (pid <= 0 || pid > UINT32_MAX) return false;
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  const ULONGLONG parent_started = Started(static_cast<DWORD>(pid));
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    if (static_cast<int64_t>(e.th32ParentProcessID) != pid || static_cast<int64_t>(e.th32ProcessID) == pid) {
      continue;
    }
    // A snapshot names parents by number only, and numbers are reused: a process started before
    // this one was the child of an earlier holder of the number.
    ULONGLONG started = Started(e.th32ProcessID);
    if (parent_started == 0 || started == 0 || started >= parent_started) return true;
  }
  return false;
}

void WaitChildrenGone(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && hasChildren(::GetCurrentProcessId())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

}  // namespace qv::sys
