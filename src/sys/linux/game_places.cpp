#include "sys/game_places.h"

#include <cstdlib>

namespace qv::sys {
namespace {

namespace fs = std::filesystem;

fs::path Home() {
  const char* home = std::getenv("HOME");
  return home && *home ? fs::path(home) : fs::path();
}

}  // namespace

// Linux keeps no install records for Windows programs outside their Wine prefix.
std::string GameInstallLocation() { return {}; }

std::vector<fs::path> SteamRoots() {
  fs::path home = Home();
  if (home.empty()) return {};
  return {home / ".steam" / "steam", home / ".local" / "share" / "Steam"};
}

// The launcher's default "C:\Battlestate Games\..." folders, inside the Wine prefix.
std::vector<fs::path> DefaultGameFolders() {
  fs::path prefix;
  if (const char* p = std::getenv("WINEPREFIX"); p && *p == '/') {
    prefix = p;
  } else if (fs::path home = Home(); !home.empty()) {
    prefix = home / ".wine";
  } else {
    return {};
  }
  fs::path base = prefix / "drive_c" / "Battlestate Games";
  return {base / "Escape from Tarkov", base / "EFT"};
}

}  // namespace qv::sys
