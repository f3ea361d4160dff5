#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::friends {

// A squad invite the server holds for this machine (someone here opened its join page).
struct Invite {
  std::string code;  // empty: no invite
  std::vector<std::string> members;
};

// Asks `server` (a server address, pinned or not) for this machine's pending invite. Any answer but
// 200 is no invite rather than an error; a 200 whose body is not the invite record is an error.
Result<Invite> PendingInvite(std::stop_token stop, std::string_view server);

}  // namespace qv::friends
