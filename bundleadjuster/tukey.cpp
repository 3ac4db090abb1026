/*
 * Turns squared errors into robust weights and costs, and derives the threshold from their median.
 * The threshold function returns an unsquared value, while the weight and the cost expect it
 * squared, so the caller must square it in between.
 */
#include "bundleadjuster/tukey.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bundleadjuster {

double Tukey::square_root_weight(double e, double s) {
  // This test has to come first: with s = 0 any positive error would otherwise get weight 0, and
  // an error of 0 would divide 0 by 0.
  if (s == 0) return 1;
  if (e > s) return 0;
  return 1 - e / s;
}

double Tukey::objective_score(double e, double s) {
  if (e > s) return s / 6;
  // A zero error with s = 0 passes the test above, and the case split keeps it from dividing 0 by
  // 0. For s = 6 and e = 3, c is 0.5 and the cost 1 − 0.125 = 0.875, just under the cap of 1 that
  // larger errors pay.
  const double c = s == 0 ? 1 : 1 - e / s;
  return s / 6 * (1 - c * c * c);
}

double Tukey::find_sigma_squared(std::vector<double>& squared_errors) {
  if (squared_errors.empty()) return std::numeric_limits<double>::quiet_NaN();
  // For an even count this picks the upper of the two middle values, not their mean: of 4 errors
  // it is the third smallest.
  const size_t middle = squared_errors.size() / 2;
  std::nth_element(squared_errors.begin(), squared_errors.begin() + middle, squared_errors.end());
  const double n = static_cast<double>(squared_errors.size());
  // For 10 errors with a median of 1 the correction is 1 + 5/14 ≈ 1.357 and the result about 9.43;
  // for large N the factor tends to 4.6851 · 1.4826 ≈ 6.95.
  return 4.6851 * 1.4826 * (1 + 5 / (2 * n - 6)) * std::sqrt(squared_errors[middle]);
}

}  // namespace bundleadjuster
