// Temporary stand-ins for work other areas of the core bring.
#include "core/core_impl.h"

namespace qv::core {

// stub: replaced when the update flow lands
void CoreImpl::updateAction() {}

// stub: replaced when the update flow lands
void CoreImpl::dismissUpdated() {}

}  // namespace qv::core
