#pragma once

#include <array>
#include <string>
#include <vector>

namespace qv::position {

// A height band of a floor, optionally limited to ground rectangles.
struct Extent {
  std::array<double, 2> Height{};  // [lower, upper)
  // Each rectangle is two corners (x, z) in either order. No rectangles: the whole map.
  std::vector<std::array<std::array<double, 2>, 2>> Bounds;
};

struct Layer {
  std::string Name;
  std::string SvgLayer;
  std::vector<Extent> Extents;
};

// The name of the first layer (in list order) containing the position, or "" for the ground level.
std::string Floor(const std::vector<Layer>& layers, double x, double y, double z);

}  // namespace qv::position
