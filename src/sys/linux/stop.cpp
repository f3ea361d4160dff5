// Stop signals are blocked in every thread (threads inherit the mask of the main thread that set it
// before starting them) and taken synchronously by the one waiting thread.
#include "sys/stop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

namespace qv::sys {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void CatchStopRequests() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void RequestStop() { ::kill(::getpid(), SIGTERM); }

void WaitForStop() {
  sigset_t set = StopSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

bool HasDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* v = std::getenv(name); v && *v) return true;
  }
  return false;
}

}  // namespace qv::sys
