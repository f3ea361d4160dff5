#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::data {

// The whole content of a gzip stream (several members are joined), or an error for a bad stream.
Result<std::string> Gunzip(std::string_view compressed);

}  // namespace qv::data
