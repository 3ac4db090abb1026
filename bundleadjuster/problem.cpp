/*
 * Computes the damped inverse of a point's 3×3 block, which the adjuster needs to eliminate the
 * point and later to recover its step, and falls back to the zero matrix when there is none.
 */
#include "bundleadjuster/problem.h"

#include "bundleadjuster/cholesky.h"

namespace bundleadjuster {

bool PointBlock::invert(double lambda) {
  // Damping multiplies the diagonal, so it cannot lift a zero entry: 0·(1 + λ) stays 0 however
  // large λ grows.
  if (V(0, 0) * V(1, 1) * V(2, 2) == 0) {
    V_inverse = TooN::Zeros;
    return false;
  }
  // The damping goes into a copy, so V keeps its accumulated sums and another attempt with a
  // different λ starts from the same values. With λ = 0.001 a diagonal entry of 2 becomes 2.002.
  TooN::Matrix<3> damped = V;
  for (int k = 0; k < 3; ++k) damped(k, k) *= 1 + lambda;
  if (!invert_positive_definite_3x3(damped, V_inverse)) {
    // The failed inversion leaves its output unchanged, so without this the inverse from an
    // earlier λ or iteration would stay in place and still move the point.
    V_inverse = TooN::Zeros;
    return false;
  }
  return true;
}

}  // namespace bundleadjuster
