#include "position/floor.h"

#include <algorithm>

namespace qv::position {
namespace {

bool Between(double v, double a, double b) { return std::min(a, b) <= v && v <= std::max(a, b); }

}  // namespace

std::string Floor(const std::vector<Layer>& layers, double x, double y, double z) {
  for (const Layer& layer : layers) {
    for (const Extent& e : layer.Extents) {
      if (!(e.Height[0] <= y && y < e.Height[1])) continue;
      if (e.Bounds.empty()) return layer.Name;
      for (const auto& r : e.Bounds) {
        if (Between(x, r[0][0], r[1][0]) && Between(z, r[0][1], r[1][1])) return layer.Name;
      }
    }
  }
  return "";
}

}  // namespace qv::position
