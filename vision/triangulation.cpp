#include "vision/triangulation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vision/pose_matrix.h"

namespace slam {
namespace {

// Angle between two 2-vectors. The cosine (a·b)/√(|a|²·|b|²) is exactly 1 for
// identical vectors (√(s²) rounds back to s) and is clamped to [−1, 1], so that
// rounding never turns nearly parallel directions into NaN.
double angle_between(double ax, double az, double bx, double bz) {
  const double cosine = (ax * bx + az * bz) / std::sqrt((ax * ax + az * az) * (bx * bx + bz * bz));
  return std::acos(std::max(-1.0, std::min(1.0, cosine)));
}

}  // namespace

void triangulate(TooN::Vector<3>& point, const TooN::Vector<3>& ray1, const TooN::Vector<3>& ray2,
                 const TooN::SE3<double>& camera1_to_camera2) {
  triangulate_normalized(point, TooN::makeVector(ray1[0] / ray1[2], ray1[1] / ray1[2]),
                         TooN::makeVector(ray2[0] / ray2[2], ray2[1] / ray2[2]), camera1_to_camera2);
}

void triangulate_normalized(TooN::Vector<3>& point, const TooN::Vector<2>& x1,
                            const TooN::Vector<2>& x2, const TooN::SE3<double>& camera1_to_camera2) {
  const TooN::Matrix<3> R = camera1_to_camera2.get_rotation().get_matrix();
  const TooN::Vector<3>& t = camera1_to_camera2.get_translation();
  TooN::Matrix<4> A;
  A[0] = TooN::makeVector(-1.0, 0.0, x1[0], 0.0);
  A[1] = TooN::makeVector(0.0, -1.0, x1[1], 0.0);
  for (int j = 0; j < 3; ++j) {
    A[2][j] = x2[0] * R[2][j] - R[0][j];
    A[3][j] = x2[1] * R[2][j] - R[1][j];
  }
  A[2][3] = x2[0] * t[2] - t[0];
  A[3][3] = x2[1] * t[2] - t[1];

  // Input the decomposition is not defined on, or on which it does not converge, has
  // no point to give.
  vision::Svd<4, 4> svd(A);
  if (!svd.ok()) {
    point = TooN::Ones * std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const TooN::Vector<4> h = svd.get_V().T()[svd.smallest_index()];
  point = TooN::makeVector(h[0] / h[3], h[1] / h[3], h[2] / h[3]);
}

double ray_angle_ok(const TooN::SE3<double>& a, const TooN::SE3<double>& b,
                    const vision::CameraModel& camera_model) {
  TooN::Vector<3> axis_a = a.get_rotation().get_matrix()[2];
  TooN::Vector<3> axis_b = b.get_rotation().get_matrix()[2];
  axis_a /= std::sqrt(axis_a * axis_a);
  axis_b /= std::sqrt(axis_b * axis_b);
  const double rem_x =
      camera_model.max_angle_x - angle_between(axis_a[0], axis_a[2], axis_b[0], axis_b[2]);
  if (rem_x < 0) return 0;
  const double rem_y =
      camera_model.max_angle_y - angle_between(axis_a[1], axis_a[2], axis_b[1], axis_b[2]);
  if (rem_y < 0) return 0;
  return (std::tan(rem_x) / std::tan(camera_model.max_angle_x)) *
         (std::tan(rem_y) / std::tan(camera_model.max_angle_y));
}

}  // namespace slam
