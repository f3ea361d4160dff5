#pragma once

// Global hotkeys: key combinations held with Ctrl and Shift that reach the program whichever window
// has the keyboard, such as the game's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/sync.h"

namespace qv::sys {

struct Hotkey {
  // A Windows virtual-key code, the form the settings and the other platforms share: 'A'..'Z',
  // '0'..'9', 0x70.. for F1...
  uint8_t Key = 0;
  std::function<void()> Fn;
};

class Hotkeys {
 public:
  Hotkeys();
  ~Hotkeys();
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // Replaces any running set with `keys`, each held with Ctrl and Shift (and any of the lock keys),
  // and returns once they are registered, with how many could be: a combination another program
  // holds is left out. Holding the keys runs the action once; each run is a task of its own.
  size_t Start(std::vector<Hotkey> keys) QV_EXCLUDES(mu_);
  // Drops the registrations and waits for their thread and the actions still running; nothing
  // when none run.
  void Stop() QV_EXCLUDES(mu_);

 private:
  struct Run;
  void stopLocked() QV_REQUIRES(mu_);
  // Held through a whole Start or Stop, so two of them never interleave.
  Mutex mu_;
  std::unique_ptr<Run> run_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::sys
