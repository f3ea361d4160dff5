// The game's launcher records its folder under the machine's uninstall entries; Steam keeps its own
// folder under the user's hive.
#include "sys/game_places.h"

#include <algorithm>

#include "sys/windows/win.h"

namespace qv::sys {

namespace fs = std::filesystem;

std::string GameInstallLocation() {
  return win::ReadString(
             HKEY_LOCAL_MACHINE,
             L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\EscapeFromTarkov",
             L"InstallLocation")
      .value_or("");
}

std::vector<fs::path> SteamRoots() {
  auto steam = win::ReadString(HKEY_CURRENT_USER, L"Software\\Valve\\Steam", L"SteamPath");
  if (!steam || steam->empty()) return {};
  std::ranges::replace(*steam, '/', '\\');
  return {fs::path(win::Wide(*steam))};
}

std::vector<fs::path> DefaultGameFolders() {
  return {fs::path(L"C:\\Battlestate Games\\Escape from Tarkov"), fs::path(L"C:\\Battlestate Games\\EFT")};
}

}  // namespace qv::sys
