/*
 * Turns the squared residuals of one step into the Tukey cut-off, using the median so that a few
 * large outliers barely move it.
 */
#include "vision/robust_scale.h"

#include <algorithm>
#include <cmath>

namespace slam {

namespace {

// 0.6745²: the median of squared N(0, σ²) residuals is about 0.45495025·σ².
constexpr double kMedianToVariance = 0.45495025;

}  // namespace

void robust_scale_from_residuals(SquaredResiduals& residuals, double lower, double upper) {
  std::vector<double>& finite = residuals.scratch;
  finite.clear();
  for (const double e : residuals.values)
    if (std::isfinite(e)) finite.push_back(e);
  if (finite.empty()) {
    residuals.scale = 0;
    return;
  }
  const std::vector<double>::iterator median = finite.begin() + finite.size() / 2;
  std::nth_element(finite.begin(), median, finite.end());
  double variance = *median / kMedianToVariance;
  // The upper bound is applied last, so it wins if the bounds cross. A median of 0.45495025 gives
  // variance 1 and, within the bounds, scale 4.
  variance = std::max(variance, lower);
  variance = std::min(variance, upper);
  residuals.scale = 4 * variance;
}

}  // namespace slam
