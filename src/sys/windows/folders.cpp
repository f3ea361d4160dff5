// Known folders from the shell; the user's profile from the environment when the shell cannot say.
#include "sys/folders.h"

#include <windows.h>
// After <windows.h>, which they need.
#include <shlobj.h>

#include <cstdlib>

#include "sys/windows/win.h"

namespace qv::sys {
namespace {

namespace fs = std::filesystem;

fs::path Known(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  fs::path out;
  if (::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK && path) out = fs::path(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

fs::path HomeDir() {
  if (auto p = Known(FOLDERID_Profile); !p.empty()) return p;
  const wchar_t* home = _wgetenv(L"USERPROFILE");
  return home && *home ? fs::path(home) : fs::path();
}
fs::path ConfigDir() { return Known(FOLDERID_RoamingAppData); }
fs::path CacheDir() { return Known(FOLDERID_LocalAppData); }
fs::path DataDir() { return Known(FOLDERID_LocalAppData); }
fs::path DocumentsDir() {
  if (auto p = Known(FOLDERID_Documents); !p.empty()) return p;
  fs::path home = HomeDir();
  return home.empty() ? fs::path() : home / "Documents";
}

}  // namespace qv::sys
