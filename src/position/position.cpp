#include "position/position.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace qv::position {
namespace {

const RE2& NamePattern() {
  // The lazy fourth group keeps a copy counter such as " (3)" out of the coordinates.
  static const RE2 re(R"(^(\d{4}-\d{2}-\d{2})\[(\d{2})-(\d{2})\](.*?)(?: \(\d+\))?\.png$)");
  return re;
}

const RE2& NumberPattern() {
  static const RE2 re(R"(-?\d+(?:\.\d+)?)");
  return re;
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

constexpr size_t kStampLength = 17;  // "2024-05-01[12-30]"

}  // namespace

std::vector<double> nums(std::string_view text) {
  std::vector<double> out;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < text.size()) {
    // A match can only begin at a digit or at a "-" before one, so the leftmost match begins at the
    // first such place; matching anchored there spares RE2 its unanchored search.
    if (!Digit(text[pos]) && !(text[pos] == '-' && pos + 1 < text.size() && Digit(text[pos + 1]))) {
      ++pos;
      continue;
    }
    if (!NumberPattern().Match(input, pos, input.size(), RE2::ANCHOR_START, &match, 1)) break;
    double v = 0;
    auto [end, ec] = std::from_chars(match.data(), match.data() + match.size(), v);
    if (ec != std::errc() || end != match.data() + match.size() || !std::isfinite(v)) return {};
    out.push_back(v);
    pos = static_cast<size_t>(match.data() + match.size() - input.data());
  }
  return out;
}

double YawFromQuaternion(double x, double y, double z, double w) {
  double a = 2 * (w * y + z * x);
  double b = 1 - 2 * (y * y + x * x);
  double degrees = std::atan2(a, b) * 180 / 3.141592653589793;
  return std::fmod(degrees + 360, 360);
}

bool Parse(std::string_view name, ShotPosition& out) {
  out = {};
  // Asking RE2 for the groups costs ten times the plain yes/no answer of its DFA, and the fourth
  // group follows from the pattern's shape once the name is known to match: it starts after the
  // fixed 17 characters of date and time and, being lazy, leaves out ".png" and a copy counter.
  if (!NamePattern().Match(re2::StringPiece(name.data(), name.size()), 0, name.size(), RE2::ANCHOR_BOTH,
                           nullptr, 0)) {
    return false;
  }
  std::string_view text = name.substr(kStampLength, name.size() - kStampLength - 4);
  if (text.ends_with(')')) {
    size_t open = text.rfind(" (");
    if (open != std::string_view::npos) {
      std::string_view digits = text.substr(open + 2, text.size() - open - 3);
      if (!digits.empty() && std::ranges::all_of(digits, Digit)) text = text.substr(0, open);
    }
  }
  if (!text.empty() && text.front() == '_') text.remove_prefix(1);
  if (text.empty()) return false;

  size_t cut = text.find('_');
  std::vector<double> xyz = nums(text.substr(0, cut));
  if (xyz.size() != 3) return false;
  ShotPosition p{.X = xyz[0], .Y = xyz[1], .Z = xyz[2]};
  if (cut != std::string_view::npos) {
    std::string_view second = text.substr(cut + 1);
    second = second.substr(0, second.find('_'));
    std::vector<double> q = nums(second);
    if (q.size() == 4) {
      p.Yaw = YawFromQuaternion(q[0], q[1], q[2], q[3]);
      p.HasYaw = true;
    }
  }
  out = p;
  return true;
}

}  // namespace qv::position
