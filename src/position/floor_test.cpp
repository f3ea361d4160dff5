#include "position/floor.h"

#include <gtest/gtest.h>

namespace qv::position {
namespace {

TEST(FloorTest, Boundaries) {
  const std::vector<Layer> layers = {
      {.Name = "Mall", .Extents = {{.Height = {5, 10}, .Bounds = {{{{-190, 222}, {-162, 237.5}}}}}}},
      {.Name = "Mall swapped", .Extents = {{.Height = {5, 10}, .Bounds = {{{{-162, 237.5}, {-190, 222}}}}}}},
      {.Name = "2nd", .Extents = {{.Height = {10, 15}}}},
      {.Name = "Also 2nd", .Extents = {{.Height = {10, 15}}}},
      {.Name = "Deep", .Extents = {{.Height = {-10000, -6}}}},
      {.Name = "Annex",
       .Extents = {{.Height = {40, 50}, .Bounds = {{{{0, 0}, {1, 1}}}, {{{10, 10}, {20, 20}}}}}}},
  };
  struct Case {
    double x, y, z;
    const char* want;
  };
  const Case cases[] = {
      {-170, 7, 230, "Mall"},
      {-190, 5, 222, "Mall"},  // corners and lower limit included
      {-162, 9.999, 237.5, "Mall"},
      {-100, 7, 230, ""},
      {-170, 10, 230, "2nd"},  // upper limit excluded: the next floor takes it
      {0, 14.99, 0, "2nd"},
      {0, 15, 0, ""},
      {0, -7, 0, "Deep"},
      {0, -6, 0, ""},
      {0, -9999, 0, "Deep"},
      {15, 45, 12, "Annex"},  // second rectangle
      {5, 45, 5, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Floor(layers, c.x, c.y, c.z), c.want) << c.x << "," << c.y << "," << c.z;
  }
  // The swapped rectangle behaves like the plain one.
  std::vector<Layer> swapped(layers.begin() + 1, layers.begin() + 2);
  EXPECT_EQ(Floor(swapped, -170, 7, 230), "Mall swapped");
  EXPECT_EQ(Floor(swapped, -100, 7, 230), "");
  EXPECT_EQ(Floor({}, 0, 0, 0), "");
}

}  // namespace
}  // namespace qv::position
