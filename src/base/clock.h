#pragma once

#include <chrono>
#include <cstdint>

namespace qv {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// JSON carries wall time as Unix milliseconds; a zero time point reads as 0.
inline int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline Time FromUnixMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }
inline int64_t NowMillis() { return UnixMillis(Clock::now()); }

}  // namespace qv
