// Small numeric helpers shared across the kit: running statistics, the kit's
// clock, the rigid alignment of two point sets and rotation clean-up.
//
// None of them keeps shared state; current_time() is safe from every thread.
#ifndef ORBWEAVE_VISION_NUMERIC_H
#define ORBWEAVE_VISION_NUMERIC_H

#include <TooN/TooN.h>
#include <TooN/se3.h>

namespace vision {

// Running minimum, maximum, mean and population standard deviation of a stream
// of values (Welford's update). A plain value; callers read the fields directly.
// Empty: min = +∞, max = −∞, mean = 0, and stddev() is NaN (0/0).
struct RunningStats {
  RunningStats();

  // count += 1; min/max follow x; δ = x − mean; mean += δ/count;
  // m2 += (x − mean_new)·δ.
  void add(double x);
  // √(m2/count).
  double stddev() const;

  double min;
  double max;
  double mean;
  double m2;  // sum of squared deviations from the mean
  int count;
};

// Seconds on the monotonic clock (CLOCK_MONOTONIC). The origin is arbitrary;
// only differences mean anything.
double current_time();

// The rigid motion (R, t) with target ≈ R·source + t that is best in the least
// squares sense, for corresponding rows of the two n x 3 point matrices:
//   c_s, c_t  centroids;  H = Σ (target_i − c_t)(source_i − c_s)ᵀ = U·diag(σ)·Vᵀ
//   R = U·Vᵀ, or U·diag(1, 1, −1)·Vᵀ when det(U·Vᵀ) < 0 (the best proper rotation
//   instead of a reflection, with σ sorted in decreasing order)
//   t = c_t − R·c_s.
// R is passed through orthonormalize_rotation. When the two sets differ in count,
// are empty or hold non-finite values, or R is no proper rotation, every element
// of the pose is NaN.
void estimate_rigid_transform(TooN::SE3<double>& pose,
                              const TooN::Matrix<TooN::Dynamic, 3>& source,
                              const TooN::Matrix<TooN::Dynamic, 3>& target);

// Gram-Schmidt on the rows of a rotation matrix, in place: r0 normalised; r1 made
// orthogonal to r0 and normalised; r2 made orthogonal to r0, then to r1, and
// normalised. When the result's determinant r2·(r0 × r1) is not positive (a
// reflection, a degenerate matrix or NaN), element (0, 0) is set to a quiet NaN,
// which marks the matrix as no rotation for every later use.
void orthonormalize_rotation(TooN::Matrix<3, 3>& rotation);

}  // namespace vision

#endif  // ORBWEAVE_VISION_NUMERIC_H
