#include "sys/game_places.h"

#include <cstdlib>

#include "sys/folders.h"

namespace qv::sys {

namespace fs = std::filesystem;

// Linux keeps no install records for Windows programs outside their Wine prefix.
std::string GameInstallLocation() { return {}; }

std::vector<fs::path> SteamRoots() {
  fs::path home = HomeDir();
  if (home.empty()) return {};
  return {home / ".steam" / "steam", home / ".local" / "share" / "Steam"};
}

// The launcher's default "C:\Battlestate Games\..." folders, inside the Wine prefix.
std::vector<fs::path> DefaultGameFolders() {
  fs::path prefix;
  if (const char* p = std::getenv("WINEPREFIX"); p && *p == '/') {
    prefix = p;
  } else if (fs::path home = HomeDir(); !home.empty()) {
    prefix = home / ".wine";
  } else {
    return {};
  }
  fs::path base = prefix / "drive_c" / "Battlestate Games";
  return {base / "Escape from Tarkov", base / "EFT"};
}

}  // namespace qv::sys
