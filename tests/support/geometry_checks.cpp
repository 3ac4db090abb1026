/*
 * Measures how far two poses lie apart as the largest absolute difference among their translation
 * and rotation matrix entries, and draws uniform random numbers and vectors from a generator that
 * the caller owns and each draw advances.
 */
#include "tests/support/geometry_checks.h"

#include <cmath>

namespace support {

double pose_distance(const TooN::SE3<double>& a, const TooN::SE3<double>& b) {
  // Written so that a NaN anywhere makes the distance NaN (and every "<" test fail).
  double d = 0;
  const auto take = [&d](double x, double y) {
    const double difference = std::fabs(x - y);
    // Comparisons with NaN are false, so the test below would skip one. Checking `d` as well keeps
    // later finite differences from replacing it.
    if (std::isnan(difference) || std::isnan(d)) {
      d = std::nan("");
    } else if (difference > d) {
      d = difference;
    }
  };
  for (int r = 0; r < 3; ++r) {
    take(a.get_translation()[r], b.get_translation()[r]);
    for (int c = 0; c < 3; ++c) take(a.get_rotation().get_matrix()[r][c], b.get_rotation().get_matrix()[r][c]);
  }
  return d;
}

double uniform_real(double low, double high, Random& random) {
  return std::uniform_real_distribution<double>(low, high)(random);
}

TooN::Vector<3> uniform_vector(double low, double high, Random& random) {
  return TooN::makeVector(uniform_real(low, high, random), uniform_real(low, high, random),
                          uniform_real(low, high, random));
}

}  // namespace support
