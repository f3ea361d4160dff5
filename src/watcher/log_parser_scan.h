#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qv::watcher {

// Every rule of the parser needs one of these texts somewhere in the line. Looking for them first lets
// a whole file be skipped through at memory speed instead of running every pattern on every line.
inline constexpr std::array<std::string_view, 7> kTriggers = {
    "Got notification | ",
    "|Session mode: ",
    " ProfileId:",
    "TRACE-NetworkGameCreate profileStatus",
    "scene preset path:maps/",
    "|GameStarted:",
    "Network game matching cancelled",
};

// Where the first trigger at or after `from` starts, or npos.
size_t FindTrigger(std::string_view text, size_t from);

}  // namespace qv::watcher
