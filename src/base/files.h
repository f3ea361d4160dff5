#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// Writes `bytes` to `path` + ".tmp" (owner read/write), flushes it to disk and renames it over
// `path`, so a reader sees either the old file or the whole new one.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or an error naming the cause.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates `dir` with its parents, readable and writable by the owner only.
Status MakeDirs(const std::filesystem::path& dir);

}  // namespace qv
