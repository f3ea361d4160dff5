#pragma once

// The program's stop request. A stop from outside (Ctrl+C, the system ending the session or asking
// the program to end) and the program's own quit wake the one thread that waits for it, which then
// runs the ordered shutdown; every other thread keeps working until then.

namespace qv::sys {

// Call on the main thread before any other thread starts.
void CatchStopRequests();
// Safe from any thread, and more than once.
void RequestStop();
// Returns once a stop has been requested.
void WaitForStop();

// Whether a desktop is there to show a window, a tray and notifications on.
bool HasDesktop();

}  // namespace qv::sys
