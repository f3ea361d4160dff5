#include "position/position.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace qv::position {
namespace {

TEST(ParseTest, Names) {
  struct Case {
    std::string name;
    bool ok;
    double x, y, z;
    bool has_yaw;
    double yaw;
  };
  const std::string big(400, '9');
  const Case cases[] = {
      {"2024-05-01[12-30]_1.5, 2, -3.25_0, 0.7071, 0, 0.7071_12.34 (1).png", true, 1.5, 2, -3.25, true,
       89.99890},
      {"2024-05-01[12-30]_1.5, 2, -3.25.png", true, 1.5, 2, -3.25, false, 0},
      {"2024-05-01[12-30]1.5, 2, -3.25_0, 0.7071, 0, 0.7071_12.34.png", true, 1.5, 2, -3.25, true, 89.99890},
      {"2024-05-01[12-30]_1, 2, 3_0, 0, 1.png", true, 1, 2, 3, false, 0},
      {"2024-05-01[12-30]_1, 2, 3_0, 0, 0, 1, 5.png", true, 1, 2, 3, false, 0},
      {"2024-05-01[12-30]_1, 2, 3__0, 0, 0, 1.png", true, 1, 2, 3, false, 0},
      {"9999-99-99[99-99]_1, 2, 3.png", true, 1, 2, 3, false, 0},
      // The copy counter is not a coordinate, but a counter-like text inside the name is.
      {"2024-05-01[12-30]_1, 2, 3 (7).png", true, 1, 2, 3, false, 0},
      {"2024-05-01[12-30]_1, 2, 3_0, 0, 0, 1 (12).png", true, 1, 2, 3, true, 0},
      {"2024-05-01[12-30]_1, 2, 3_0, 0, 0 (1).png", true, 1, 2, 3, false, 0},
      {"2024-05-01[12-30]_1, 2 (3).png", false},
      {"2024-05-01[12-30]_1, 2, 3 ().png", true, 1, 2, 3, false, 0},
      {"2024-05-01[12-30]_1, 2, 3(4).png", false},
      {"2024-05-01[12-30] (5).png", false},
      {"2024-05-01[12-30]_1e5, 2.png", true, 1, 5, 2, false, 0},
      {"2024-05-01[12-30]_.5, 3., -x4.png", true, 5, 3, 4, false, 0},
      {"2024-05-01[12-30]_1, 2.png", false},
      {"2024-05-01[12-30]_1, 2, 3, 4.png", false},
      {"2024-05-01[12-30]_1.5, 2, -3.25.PNG", false},
      {"2024-05-01[12-30].png", false},
      {"2024-05-01[12-30]_.png", false},
      {"2024-05-01[12-30]_" + big + ", 2, 3.png", false},
      {"2024-5-01[12-30]_1, 2, 3.png", false},
      {"x2024-05-01[12-30]_1, 2, 3.png", false},
      {"2024-05-01[12-30]_1, 2, 3.png.txt", false},
      {"2024-05-01[12-30]_1, 2,\n 3.png", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShotPosition p{.X = 7, .Yaw = 7, .HasYaw = true};
    ASSERT_EQ(Parse(c.name, p), c.ok);
    if (!c.ok) {
      EXPECT_EQ(p.X, 0);
      EXPECT_EQ(p.HasYaw, false);
      continue;
    }
    EXPECT_DOUBLE_EQ(p.X, c.x);
    EXPECT_DOUBLE_EQ(p.Y, c.y);
    EXPECT_DOUBLE_EQ(p.Z, c.z);
    EXPECT_EQ(p.HasYaw, c.has_yaw);
    EXPECT_NEAR(p.Yaw, c.yaw, 1e-4);
  }
}

TEST(YawTest, Quaternions) {
  struct Case {
    double x, y, z, w, yaw;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 0},
      {0, 1, 0, 0, 180},
      {0, -0.7071, 0, 0.7071, 270},
      {0, 0.7071, 0, 0.7071, 90},
      {0, 0.38268, 0, 0.92388, 45},
  };
  for (const Case& c : cases) {
    double yaw = YawFromQuaternion(c.x, c.y, c.z, c.w);
    EXPECT_NEAR(yaw, c.yaw, 1e-2) << c.x << "," << c.y << "," << c.z << "," << c.w;
    EXPECT_GE(yaw, 0);
    EXPECT_LT(yaw, 360);
  }
}

// A camera looking up or down (x and z not zero) must point where it faces. The oracle builds the
// rotation the game's way (Unity: y up, z forward; turn about y, then tilt about x, then roll about z)
// from a known heading, and also turns the forward vector by the quaternion with Hamilton products.
struct Quat {
  double w, x, y, z;
};
Quat Mul(const Quat& a, const Quat& b) {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}
Quat Turn(double degrees, double ax, double ay, double az) {
  double h = degrees * 3.141592653589793 / 360;
  return {std::cos(h), ax * std::sin(h), ay * std::sin(h), az * std::sin(h)};
}
// The heading of q's forward vector on the ground, clockwise from +z, in [0, 360).
double Heading(const Quat& q) {
  Quat f = Mul(Mul(q, Quat{0, 0, 0, 1}), Quat{q.w, -q.x, -q.y, -q.z});
  double d = std::atan2(f.x, f.z) * 180 / 3.141592653589793;
  return d < 0 ? d + 360 : d;
}

TEST(YawTest, TiltedCameraKeepsItsHeading) {
  struct Case {
    double heading, pitch, roll;
  };
  const Case cases[] = {
      {45, 30, 0}, {45, -30, 0}, {200, -60, 0}, {300, 10, 25}, {90, 80, -40}, {135, 45, 90}, {10, -85, 0},
  };
  for (const Case& c : cases) {
    Quat q = Mul(Mul(Turn(c.heading, 0, 1, 0), Turn(c.pitch, 1, 0, 0)), Turn(c.roll, 0, 0, 1));
    ASSERT_NEAR(Heading(q), c.heading, 1e-9) << "the oracles disagree";
    ASSERT_TRUE(q.x != 0 || q.z != 0) << "the camera is not tilted";
    EXPECT_NEAR(YawFromQuaternion(q.x, q.y, q.z, q.w), c.heading, 1e-6)
        << c.heading << " pitch " << c.pitch << " roll " << c.roll;
  }
  // The level cases agree with the oracle too.
  for (double h : {0.0, 90.0, 180.0, 270.0, 45.0}) {
    Quat q = Turn(h, 0, 1, 0);
    EXPECT_NEAR(Heading(q), h, 1e-9);
    EXPECT_NEAR(YawFromQuaternion(q.x, q.y, q.z, q.w), h, 1e-6);
  }
}

TEST(NumsTest, AnyUnusableNumberEmptiesTheList) {
  EXPECT_EQ(nums("a-1.5+2 - 3"), (std::vector<double>{-1.5, 2, 3}));
  EXPECT_EQ(nums("1, " + std::string(400, '1') + ", 2"), std::vector<double>{});
  EXPECT_EQ(nums(""), std::vector<double>{});
}

}  // namespace
}  // namespace qv::position
