#pragma once

#include <chrono>

namespace qv::sys {

// Time since the user's last keyboard or mouse input; zero when the desktop cannot tell.
std::chrono::milliseconds IdleTime();

// Whether now is a moment the user will not miss the program (e.g. for a restart): the screen is
// blanked or locked, or nothing runs full screen and the user has been idle for at least `min_idle`.
// Without a desktop that can tell, never.
bool Quiet(std::chrono::milliseconds min_idle);

}  // namespace qv::sys
