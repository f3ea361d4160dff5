// A stop is one event the main thread waits on. Ctrl+C and Ctrl+Break from a console, the console's
// closing and the end of the session set it too.
#include "sys/stop.h"

#include "sys/windows/win.h"

namespace qv::sys {
namespace {

HANDLE StopEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  ::SetEvent(StopEvent());
  // For these the process ends as soon as the handler returns: give the shutdown its time.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) ::Sleep(5000);
  return TRUE;
}

}  // namespace

void CatchStopRequests() {
  StopEvent();
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void RequestStop() { ::SetEvent(StopEvent()); }

void WaitForStop() { ::WaitForSingleObject(StopEvent(), INFINITE); }

bool HasDesktop() { return true; }

}  // namespace qv::sys
