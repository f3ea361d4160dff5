// Temporary stand-ins for work other areas of the core bring.
#include "core/core_impl.h"

namespace qv::core {

// stub: replaced when friends in the core lands
void CoreImpl::answerPeer(const std::string&, bool) {}

// stub: replaced when friends in the core lands
void CoreImpl::squadAction(std::string_view, const std::string&) {}

// stub: replaced when friends in the core lands
void CoreImpl::answerInvite(bool) {
  {
    MutexLock lock(mu_);
    st_.invite.reset();
  }
  changed();
}

// stub: replaced when friends in the core lands
void CoreImpl::friendsProfileChanged() {}

// stub: replaced when friends in the core lands
void CoreImpl::friendsSharingOff() {}

// stub: replaced when the update flow lands
void CoreImpl::updateAction() {}

// stub: replaced when the update flow lands
void CoreImpl::dismissUpdated() {}

// stub: replaced when hotkeys land
void CoreImpl::applyHotkeys() {}

}  // namespace qv::core
