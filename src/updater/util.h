#pragma once

// Small helpers the updater's own files share; not part of its interface.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qv::updater::internal {

// The text of the last system call's failure.
inline std::string Errno() { return std::strerror(errno); }

// Program file names compare without case: Windows keeps whatever case the installer wrote.
inline bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](char x, char y) { return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y)); });
}

}  // namespace qv::updater::internal
