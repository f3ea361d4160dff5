#pragma once

#include <string>

namespace qv {

// `bytes` bytes from the system's secure random source as lower-case hex digits.
std::string RandomHex(size_t bytes);

}  // namespace qv
