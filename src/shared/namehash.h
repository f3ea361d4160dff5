#pragma once

#include <string>
#include <string_view>

namespace qv::shared {

// A stable, anonymous key for a name or account id: the first 16 bytes of SHA-256 over a
// versioned prefix and the trimmed, lower-cased text, as 32 lowercase hex characters. Empty for a
// text that is empty once trimmed. The profile key is NameHash("aid:" + account id).
std::string NameHash(std::string_view text);

// The profile key of a game account; "default" while the account is unknown.
std::string ProfileKey(std::string_view account);

}  // namespace qv::shared
