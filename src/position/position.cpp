#include "position/position.h"

#include <re2/re2.h>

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
  static const RE2 re(R"((-?\d+(?:\.\d+)?))");
  return re;
}

}  // namespace

std::vector<double> nums(std::string_view text) {
  std::vector<double> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, NumberPattern(), &match)) {
    double v = 0;
    auto [end, ec] = std::from_chars(match.data(), match.data() + match.size(), v);
    if (ec != std::errc() || end != match.data() + match.size() || !std::isfinite(v)) return {};
    out.push_back(v);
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
  std::string rest;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), NamePattern(), nullptr, nullptr, nullptr,
                      &rest)) {
    return false;
  }
  std::string_view text = rest;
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
