#pragma once

#include <string>
#include <string_view>

namespace qv::app {

// The two links the program answers to. Anything else handed over as an argument is only logged.
struct Link {
  enum Kind { kNone, kOpen, kJoin } kind = kNone;
  std::string code;  // kJoin: the squad code without dashes, in capitals
};

// "quarryvane://open" or "quarryvane://join/<4 to 12 letters, digits or dashes>", the scheme and
// word in any case, an optional trailing slash; the whole argument must be the link.
Link ParseLink(std::string_view arg);

}  // namespace qv::app
