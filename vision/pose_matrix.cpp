/*
 * Builds poses that are finite throughout or NaN throughout: make_pose checks its inputs and falls
 * back to nan_pose, and is_finite tells the two apart.
 */
#include "vision/pose_matrix.h"

#include <limits>

namespace vision {

TooN::SE3<double> nan_pose() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TooN::Vector<3> nan3 = TooN::makeVector(nan, nan, nan);
  // The exponential map writes its matrix as is, without SO3's determinant check.
  return TooN::SE3<double>(TooN::SO3<double>::exp(nan3), nan3);
}

TooN::SE3<double> make_pose(const TooN::Matrix<3>& rotation, const TooN::Vector<3>& translation) {
  // The triple product of the rows is the determinant: 1 for the identity, −1 with one axis
  // mirrored.
  const double det = rotation[2] * (rotation[0] ^ rotation[1]);
  if (!all_finite(rotation) || !all_finite(translation) || !(det > 0))
    return nan_pose();
  return TooN::SE3<double>(TooN::SO3<double>(rotation), translation);
}

bool is_finite(const TooN::SE3<double>& pose) {
  return all_finite(pose.get_rotation().get_matrix()) &&
         all_finite(pose.get_translation());
}

}  // namespace vision
