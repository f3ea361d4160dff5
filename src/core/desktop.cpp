// The core's side of the desktop: the global hotkeys, which exist while the setting is on and the
// program has a window, between the core's start and stop.
#include "config/settings.h"
#include "core/core_impl.h"

namespace qv::core {

void CoreImpl::applyHotkeys() {
  MutexLock desk(desk_mu_);
  hotkeys_.Stop();
  {
    MutexLock lock(mu_);
    if (stopped_) return;
  }
  if (!cfg_->Get().hotkeys || !win_) return;
  // Virtual-key codes of M, N, H and F, each with Ctrl+Shift.
  hotkeys_.Start({
      {77, [this] { win_->Show("full"); }},
      {78, [this] { win_->Show("mini"); }},
      {72, [this] { win_->Hide(); }},
      {70,
       [this] {
         const nlohmann::ordered_json next = {{"do", "next"}};
         publish("floor", &next);
       }},
  });
}

void CoreImpl::stopHotkeys() {
  MutexLock desk(desk_mu_);
  hotkeys_.Stop();
}

}  // namespace qv::core
