#pragma once

#include <filesystem>

namespace qv::sys {

// The user's known folders; an empty path when the system cannot name one.
std::filesystem::path HomeDir();       // the user's home folder
std::filesystem::path ConfigDir();     // roaming application data; XDG config home on Linux
std::filesystem::path CacheDir();      // local cache; XDG cache home on Linux
std::filesystem::path DataDir();       // per-user application data; XDG data home on Linux
std::filesystem::path DocumentsDir();  // the user's documents

}  // namespace qv::sys
