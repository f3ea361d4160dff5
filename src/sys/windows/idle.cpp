#include "sys/idle.h"

#include <windows.h>
// After <windows.h>, which they need.
#include <shellapi.h>

namespace qv::sys {

std::chrono::milliseconds IdleTime() {
  LASTINPUTINFO info{};
  info.cbSize = sizeof info;
  if (!::GetLastInputInfo(&info)) return {};
  // Both are 32-bit millisecond counters: unsigned subtraction survives the wrap after 49.7 days.
  DWORD idle = ::GetTickCount() - info.dwTime;
  return std::chrono::milliseconds(idle);
}

bool Quiet(std::chrono::milliseconds min_idle) {
  QUERY_USER_NOTIFICATION_STATE state{};
  if (::SHQueryUserNotificationState(&state) != S_OK) return false;
  switch (state) {
    case QUNS_NOT_PRESENT:  // screen saver, locked, or another user's session in front
      return true;
    case QUNS_ACCEPTS_NOTIFICATIONS:
    case QUNS_QUIET_TIME:
      return IdleTime() >= min_idle;
    default:  // something runs full screen or presents
      return false;
  }
}

}  // namespace qv::sys
