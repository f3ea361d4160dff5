#include "base/sync.h"

#include <condition_variable>

namespace qv {

bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  // Nobody notifies this variable: the wait ends through the stop request (which the standard wait
  // registers a callback for) or the time.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace qv
