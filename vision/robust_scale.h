// Robust scale of a set of residuals for Tukey-weighted least squares.
//
// The pose optimizer and the homography refiner weigh every residual e (a squared
// residual norm) with Tukey's biweight (1 − e/c²)², zero beyond c². The threshold
// c² comes from the residuals themselves: the median of the e_i, taken as
// 0.6745²·σ² for Gaussian residuals, gives σ², and c² = 4·σ² after clamping σ² to
// the caller's bounds.
//
// Plain data and a free function; no shared state. A SquaredResiduals belongs to
// the thread that fills it.
#ifndef ORBWEAVE_VISION_ROBUST_SCALE_H
#define ORBWEAVE_VISION_ROBUST_SCALE_H

#include <vector>

namespace slam {

// Squared residual norms of one robust step, in the order of its observations,
// and the Tukey threshold c² derived from them.
struct SquaredResiduals {
  SquaredResiduals() : scale(0) {}

  void clear() {
    values.clear();
    scale = 0;
  }

  std::vector<double> values;
  double scale;  // c²; 0 for an empty list
  // Working copy for the median, kept so that repeated steps do not allocate.
  std::vector<double> scratch;
};

// σ² = (median of the finite values) / 0.45495025, raised to `lower`, then cut to
// `upper`; scale = 4·σ². The median is the element at index n/2 of the n finite
// values in order (the upper median for even n). No finite value: scale = 0.
// Values that are not finite (a point on the camera plane, a degenerate
// homography) cannot be ordered and are left out.
void robust_scale_from_residuals(SquaredResiduals& residuals, double lower, double upper);

// Tukey's biweight of a squared residual e against the threshold c²: (1 − e/c²)² for
// e ≤ c², else 0 (so 0 for e = c² and for a NaN e, and NaN for e = c² = 0).
inline double tukey_weight(double e, double c2) {
  if (!(e <= c2)) return 0;
  const double a = 1 - e / c2;
  return a * a;
}

}  // namespace slam

#endif  // ORBWEAVE_VISION_ROBUST_SCALE_H
