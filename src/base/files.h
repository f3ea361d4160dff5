#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// Writes `bytes` to `path` + ".tmp" (owner read/write), flushes it to disk and renames it over
// `path`, so a reader sees either the old file or the whole new one.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// Files read whole are capped: a link to a device or an endless file must fail rather than fill memory.
inline constexpr uint64_t kReadFileMax = uint64_t{256} << 20;

// The whole of a regular file of at most `max_bytes` bytes, or an error naming the file and the cause
// ("not a regular file", "larger than N bytes", the system's text). A FIFO, device or folder is refused
// without blocking. `spare` bytes of capacity are reserved past the end (a parser's padding).
Result<std::string> ReadFile(const std::filesystem::path& path, uint64_t max_bytes = kReadFileMax,
                             size_t spare = 0);

// Creates `dir` with its parents, readable and writable by the owner only.
Status MakeDirs(const std::filesystem::path& dir);

}  // namespace qv
