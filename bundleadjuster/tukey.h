// Tukey's biweight as the bundle adjusters use it.
//
// With e a squared reprojection error and s = σ² the squared threshold, the
// biweight cost and the square root of its IRLS weight are
//
//   ρ(e) = s/6 · (1 − (1 − e/s)³)   for e ≤ s,      ρ(e) = s/6   for e > s
//   √w(e) = 1 − e/s                 for e ≤ s,      √w(e) = 0    for e > s
//
// The residual and the Jacobian rows of a measurement are multiplied by √w, so
// the normal equations carry w = (1 − e/s)². The threshold is re-estimated from
// the median squared error of every iteration (find_sigma_squared).
//
// Pure functions; any thread.
#ifndef ORBWEAVE_BUNDLEADJUSTER_TUKEY_H
#define ORBWEAVE_BUNDLEADJUSTER_TUKEY_H

#include <vector>

namespace bundleadjuster {

struct Tukey {
  // 1 − e/s for e ≤ s, 0 beyond; 1 when s = 0 (no threshold yet).
  static double square_root_weight(double e, double s);

  // ρ(e) above; with s = 0 the cost is 0 (c = 1).
  static double objective_score(double e, double s);

  // The robust threshold (in error units, not squared) of N squared errors:
  //   4.6851 · 1.4826 · (1 + 5/(2N − 6)) · √median,
  // 4.6851 being Tukey's 95 % efficiency constant, 1.4826 the median-to-σ factor
  // of a normal distribution and 1 + 5/(2N − 6) a small-sample correction. The
  // median is the element at index N/2 after a partial ordering, so the list is
  // reordered. The correction is computed in floating point: N = 3 gives an
  // infinite threshold, N < 3 a negative one (its square is what the adjusters
  // use). An empty list has no median: not a number.
  static double find_sigma_squared(std::vector<double>& squared_errors);
};

}  // namespace bundleadjuster

#endif  // ORBWEAVE_BUNDLEADJUSTER_TUKEY_H
