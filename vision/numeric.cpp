/*
 * Accumulates running statistics, reads a monotonic clock and fits the rigid motion that best maps
 * one 3D point set onto another. The fit takes centroids, decomposes the cross-covariance, builds
 * a proper rotation and then derives the translation from it. Failure travels as NaN:
 * orthonormalize_rotation marks one matrix element, which the fit turns into a NaN pose.
 */
#include "vision/numeric.h"

#include <time.h>

#include <cmath>
#include <limits>

#include <TooN/so3.h>

#include "vision/pose_matrix.h"

namespace vision {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The infinities are inverted so that the first ordinary sample replaces both bounds.
RunningStats::RunningStats()
    : min(std::numeric_limits<double>::infinity()),
      max(-std::numeric_limits<double>::infinity()),
      mean(0),
      m2(0),
      count(0) {}

void RunningStats::add(double x) {
  ++count;
  if (min > x) min = x;
  if (max < x) max = x;
  const double delta = x - mean;
  mean += delta / count;
  // Multiplies the old deviation by the one from the updated mean, so the mean must change first.
  // Samples 2 and 4 give delta 2, mean 3, m2 2 and a stddev of sqrt(2/2) = 1.
  m2 += (x - mean) * delta;
}

double RunningStats::stddev() const {
  // An empty accumulator gives 0/0, NaN.
  return std::sqrt(m2 / count);
}

double current_time() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

void estimate_rigid_transform(TooN::SE3<double>& pose,
                              const TooN::Matrix<TooN::Dynamic, 3>& source,
                              const TooN::Matrix<TooN::Dynamic, 3>& target) {
  const int n = source.num_rows();
  if (n == 0 || target.num_rows() != n) {
    pose = nan_pose();
    return;
  }

  TooN::Vector<3> source_centroid = TooN::Zeros;
  TooN::Vector<3> target_centroid = TooN::Zeros;
  for (int i = 0; i < n; ++i) {
    source_centroid += source[i];
    target_centroid += target[i];
  }
  source_centroid /= n;
  target_centroid /= n;

  // Target times source transposed: this order makes U·Vᵀ rotate source into target.
  TooN::Matrix<3, 3> cross_covariance = TooN::Zeros;
  for (int i = 0; i < n; ++i) {
    cross_covariance += (target[i] - target_centroid).as_col() *
                        (source[i] - source_centroid).as_row();
  }
  // The decomposition is only defined on finite input.
  Svd<3> svd(cross_covariance);
  if (!svd.ok() || !all_finite(source_centroid) || !all_finite(target_centroid)) {
    pose = nan_pose();
    return;
  }
  svd.reorder();  // decreasing singular values: the smallest is the last
  const TooN::Matrix<3, 3> u = svd.get_U();
  const TooN::Matrix<3, 3> v = svd.get_V();
  TooN::Matrix<3, 3> rotation = u * v.T();
  if (TooN::determinant(rotation) < 0) {
    // U·Vᵀ is a reflection: the closest proper rotation flips the direction of
    // the smallest singular value, R = U·diag(1, 1, −1)·Vᵀ.
    TooN::Matrix<3, 3> u_flipped = u;
    // Row 2 of the transposed view is column 2 of U, which pairs with the smallest singular value.
    u_flipped.T()[2] *= -1;
    rotation = u_flipped * v.T();
  }
  orthonormalize_rotation(rotation);
  if (std::isnan(rotation[0][0])) {
    pose = nan_pose();
    return;
  }
  pose.get_rotation() = rotation;
  // Needs the rotation stored just above; it sends the source centroid onto the target centroid.
  pose.get_translation() = target_centroid - pose.get_rotation() * source_centroid;
}

// Gram-Schmidt over the rows: row 0 keeps its direction, and later rows lose their components
// along earlier ones.
void orthonormalize_rotation(TooN::Matrix<3, 3>& rotation) {
  rotation[0] = TooN::unit(rotation[0]);
  rotation[1] -= (rotation[0] * rotation[1]) * rotation[0];
  rotation[1] = TooN::unit(rotation[1]);
  rotation[2] -= (rotation[0] * rotation[2]) * rotation[0];
  rotation[2] -= (rotation[1] * rotation[2]) * rotation[1];
  rotation[2] = TooN::unit(rotation[2]);
  const double det = rotation[2] * (rotation[0] ^ rotation[1]);
  // The negated test also catches a NaN determinant, as from a zero row.
  if (!(det > 0)) rotation[0][0] = kNaN;
}

}  // namespace vision
