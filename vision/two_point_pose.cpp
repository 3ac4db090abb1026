#include "vision/two_point_pose.h"

#include <cmath>

#include "vision/numeric.h"
#include "vision/pose_matrix.h"

namespace vision {

namespace {

// r·(R_y(θ)·X) = cos θ·(r_x·X_x + r_z·X_z) + sin θ·(r_x·X_z − r_z·X_x) + r_y·X_y:
// the coefficients of cos θ, sin θ and 1.
TooN::Vector<3> turn_coefficients(const TooN::Vector<3>& row, const TooN::Vector<3>& x) {
  return TooN::makeVector(row[0] * x[0] + row[2] * x[2], row[0] * x[2] - row[2] * x[0],
                          row[1] * x[1]);
}

}  // namespace

void solve_pose_candidates(const TooN::Vector<2>& first_image_point,
                           const TooN::Vector<2>& second_image_point,
                           const TooN::Vector<3>& first_world_point,
                           const TooN::Vector<3>& second_world_point, TooN::Matrix<3> rc,
                           std::vector<TooN::SE3<double>>& candidates) {
  candidates.clear();
  const double u1 = first_image_point[0], v1 = first_image_point[1];
  const double u2 = second_image_point[0], v2 = second_image_point[1];
  if (!(v1 != v2)) return;

  // The four equations' coefficients of (cos θ, sin θ, 1), per point i and row j.
  const TooN::Vector<3> a11 = turn_coefficients(rc[0], first_world_point);
  const TooN::Vector<3> a21 = turn_coefficients(rc[1], first_world_point);
  const TooN::Vector<3> a31 = turn_coefficients(rc[2], first_world_point);
  const TooN::Vector<3> a12 = turn_coefficients(rc[0], second_world_point);
  const TooN::Vector<3> a22 = turn_coefficients(rc[1], second_world_point);
  const TooN::Vector<3> a32 = turn_coefficients(rc[2], second_world_point);

  // Differences of the x and of the y equations of the two points (t_x, t_y gone):
  //   dx + (u1 − u2)·t_z = 0,   dy + (v1 − v2)·t_z = 0,
  // and t_z eliminated: (v1 − v2)·dx − (u1 − u2)·dy = α·cos θ + β·sin θ + γ = 0.
  const TooN::Vector<3> dx = u1 * a31 - u2 * a32 - a11 + a12;
  const TooN::Vector<3> dy = v1 * a31 - v2 * a32 - a21 + a22;
  const TooN::Vector<3> line = (v1 - v2) * dx - (u1 - u2) * dy;
  if (!all_finite(line)) return;
  const double alpha = line[0], beta = line[1], gamma = line[2];
  const double norm2 = alpha * alpha + beta * beta;
  const double discriminant = norm2 - gamma * gamma;
  if (!(norm2 > 0) || discriminant < 0) return;

  const double root = std::sqrt(discriminant);
  for (int sign = 1; sign >= -1; sign -= 2) {
    const double c = (-alpha * gamma + sign * beta * root) / norm2;
    const double s = (-beta * gamma - sign * alpha * root) / norm2;
    TooN::Matrix<3> turn = TooN::Data(c, 0, s, 0, 1, 0, -s, 0, c);
    orthonormalize_rotation(turn);
    const double cos_theta = turn[0][0], sin_theta = turn[0][2];
    const TooN::Vector<3> angle = TooN::makeVector(cos_theta, sin_theta, 1.0);
    const double tz = -(dy * angle) / (v1 - v2);
    const double depth1 = a31 * angle + tz;
    const TooN::Vector<3> t =
        TooN::makeVector(u1 * depth1 - a11 * angle, v1 * depth1 - a21 * angle, tz);
    // A turn marked as no rotation, or a translation that is not finite, spoils both.
    const TooN::SE3<double> candidate = make_pose(turn, t);
    if (!is_finite(candidate)) {
      candidates.clear();
      return;
    }
    candidates.push_back(candidate);
  }
}

void rotation_between_directions(TooN::Matrix<3>& rotation, const std::array<int, 3>& axis,
                                 const TooN::Vector<3>& direction) {
  const TooN::Vector<3> a = TooN::makeVector(axis[0], axis[1], axis[2]);
  const TooN::Vector<3> n = a ^ direction;
  const double n2 = n * n;
  if (n2 == 0) {
    rotation = TooN::Identity;
    if (!(a * direction < 0)) return;
    // d exactly opposite to a: the half turn 2·p·pᵀ − I about an axis p ⟂ a, taken
    // from the coordinate axis least aligned with a.
    int least = 0;
    for (int i = 1; i < 3; ++i)
      if (std::fabs(a[i]) < std::fabs(a[least])) least = i;
    TooN::Vector<3> e = TooN::Zeros;
    e[least] = 1;
    const TooN::Vector<3> p = TooN::unit(a ^ e);
    rotation = 2 * p.as_col() * p.as_row();
    for (int i = 0; i < 3; ++i) rotation[i][i] -= 1;
    return;
  }
  // Only unit coordinate axes are meaningful: a/|a| truncated component-wise.
  const double length = std::sqrt(a * a);
  const TooN::Vector<3> a_hat =
      TooN::makeVector(std::trunc(a[0] / length), std::trunc(a[1] / length), std::trunc(a[2] / length));
  const TooN::Vector<3> d_hat = direction / std::sqrt(direction * direction);
  const TooN::Vector<3> n_hat = n / std::sqrt(n2);
  TooN::Matrix<3> ma, md;
  ma.T()[0] = a_hat;
  ma.T()[1] = n_hat;
  ma.T()[2] = n_hat ^ a_hat;
  md.T()[0] = d_hat;
  md.T()[1] = n_hat;
  md.T()[2] = n_hat ^ d_hat;
  rotation = md * ma.T();
}

void frame_from_gravity(TooN::Matrix<3>& rotation, const TooN::Vector<3>& direction,
                        const std::array<int, 3>& axis) {
  // M_a·M_gᵀ with n = g × a is the transpose of M_g·M_aᵀ with n = a × g: flipping n
  // flips the second and third columns of both matrices, which cancels.
  TooN::Matrix<3> inverse;
  rotation_between_directions(inverse, axis, direction);
  rotation = inverse.T();
}

}  // namespace vision
