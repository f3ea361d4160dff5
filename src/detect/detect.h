#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::detect {

// The game's program file, as the system's process list names it.
inline constexpr char kGameProcess[] = "EscapeFromTarkov.exe";

// Where to look for the game and its files. The real places come from the system; tests bring
// fake ones.
struct Places {
  std::string install_location;                    // the game launcher's install record; may be empty
  std::vector<std::filesystem::path> steam_roots;  // Steam's own folders, in order
  std::vector<std::filesystem::path> fixed;        // the launcher's default install folders
  std::filesystem::path documents;                 // the user's documents folder
  std::filesystem::path app_data;                  // roaming application data (the config folder on Linux)
};
Places SystemPlaces();

// The "gameFolder" setting when set (untested); else the installation whose "Logs" changed last,
// the earlier candidate on a tie; empty when none is found.
std::filesystem::path GameFolder(std::string_view setting);
std::filesystem::path GameFolder(std::string_view setting, const Places& places);

// A game folder holds a "Logs" folder.
bool GameFound(const std::filesystem::path& folder);

// The "screensFolder" setting when set, else the game's default screenshot folder, which need not
// exist.
std::filesystem::path ScreensFolder(std::string_view setting);
std::filesystem::path ScreensFolder(std::string_view setting, const Places& places);

std::filesystem::path Documents();

struct ScreenshotKeys {
  bool ok = false;                // the key-binding file was read and decoded
  std::vector<std::string> keys;  // each combination as key names joined by "+"
};
ScreenshotKeys ScreenshotKey();
ScreenshotKeys ScreenshotKey(const Places& places);

// Steam's folders followed by the library folders its library list names, separators made native;
// repeats kept.
std::vector<std::filesystem::path> steamLibraries(const Places& places);
// The key-binding file's bytes (JSON, maybe after a UTF-8 byte order mark) to the screenshot keys.
ScreenshotKeys parseControl(std::string_view bytes);

}  // namespace qv::detect
