#pragma once

#include <string_view>
#include <vector>

namespace qv::position {

// Where the game says the player stood when a screenshot was taken.
struct ShotPosition {
  double X = 0, Y = 0, Z = 0;  // Y is the height
  double Yaw = 0;              // degrees in [0, 360); 0 without a usable rotation
  bool HasYaw = false;
};

// Reads a bare screenshot file name such as
// "2024-05-01[12-30]_1.5, 2, -3.25_0, 0.7071, 0, 0.7071_12.34 (1).png".
// Returns false (and an all-zero record) when the name carries no position.
bool Parse(std::string_view name, ShotPosition& out);

// Heading about the vertical axis from a rotation quaternion in file-name order x, y, z, w:
// 0 looks along +Z, 90 along +X.
double YawFromQuaternion(double x, double y, double z, double w);

// Every number in `text`, in order; empty when any of them does not fit a finite double.
std::vector<double> nums(std::string_view text);

}  // namespace qv::position
