#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace qv::data {

// RFC 3339 in the local zone with fractional seconds (trailing zeros dropped) and the zone's
// offset, "Z" for UTC: 2026-12-15T03:06:28.5+01:00.
std::string FormatRFC3339(Time t);

// Accepts "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)"; "t" and "z" in lower case too.
std::optional<Time> ParseRFC3339(std::string_view text);

}  // namespace qv::data
