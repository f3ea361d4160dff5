#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::sys {

// Where the system records the game's own launcher installation; empty when it keeps no record.
std::string GameInstallLocation();

// Steam's own folders (each may hold "steamapps/libraryfolders.vdf"), in the order to try.
std::vector<std::filesystem::path> SteamRoots();

// Folders the game's launcher installs into by default.
std::vector<std::filesystem::path> DefaultGameFolders();

}  // namespace qv::sys
