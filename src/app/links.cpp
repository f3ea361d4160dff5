/*
 * Turns one argument into a Link by lowering it, dropping one trailing slash and matching what is
 * left from the front; a failed check returns the default kNone.
 */
#include "app/links.h"

#include <algorithm>
#include <cctype>

namespace qv::app {

Link ParseLink(std::string_view arg) {
  std::string lower(arg);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.ends_with('/')) lower.pop_back();
  constexpr std::string_view kScheme = "quarryvane://";
  if (!lower.starts_with(kScheme)) return {};
  std::string_view rest = std::string_view(lower).substr(kScheme.size());
  if (rest == "open") return {Link::kOpen, ""};
  constexpr std::string_view kJoin = "join/";
  if (!rest.starts_with(kJoin)) return {};
  std::string_view code = rest.substr(kJoin.size());
  // Dashes count towards the length: "ab-cd" is 5 long here, though its code, ABCD, has 4.
  if (code.size() < 4 || code.size() > 12) return {};
  Link link{Link::kJoin, ""};
  for (unsigned char c : code) {
    if (c == '-') continue;
    if (!std::isalnum(c)) return {};
    link.code.push_back(static_cast<char>(std::toupper(c)));
  }
  return link;
}

}  // namespace qv::app
