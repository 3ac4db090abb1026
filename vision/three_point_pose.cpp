/*
 * Recovers the candidate camera poses for three known points seen along three rays. Squared side
 * lengths and ray cosines give the coefficients of a quartic in the ratio of two distances; its
 * real roots are found in closed form, polished, and each usable one is turned into three points
 * in the camera frame. Aligning the world triangle with that camera triangle yields a pose, which
 * is appended to the caller's list.
 */
#include "vision/three_point_pose.h"

#include <cmath>
#include <iostream>

#include <TooN/gaussian_elimination.h>

#include "vision/numeric.h"
#include "vision/pose_matrix.h"

namespace vision {

// The leading coefficient is taken as 1, so the caller divides by it beforehand. Entries of roots
// past the returned count are left unwritten.
int solve_quartic(double a, double b, double c, double d, double roots[4]) {
  // Depressed quartic y⁴ + p·y² + q·y + r = 0 with x = y − g; o = 4r.
  const double g = a / 4;
  const double q = (a * a / 4 - b) * a / 2 + c;
  const double p = b - 3 * a * a / 8;
  const double o = ((b - 3 * g * g) * g - c) * a + 4 * d;

  // Tiny q is handled apart because the general path divides by big_c, which can vanish along with
  // q. For x⁴ − 5x² + 4, p = −5 and o = 16, so t = 3, z1 = 4 and z2 = 1, giving −2, 2, −1, 1.
  if (q * q < 1e-18) {
    // Biquadratic: y² = (−p ± √(p² − 4r))/2.
    double t = p * p - o;
    if (t < 0) return 0;
    t = std::sqrt(t);
    const double z1 = (t - p) / 2;
    // z1 is the larger of the two squares, so a negative z1 rules out both pairs.
    if (z1 < 0) return 0;
    roots[0] = -g - std::sqrt(z1);
    roots[1] = std::sqrt(z1) - g;
    const double z2 = (-t - p) / 2;
    if (z2 < 0) return 2;
    roots[2] = -g - std::sqrt(z2);
    roots[3] = std::sqrt(z2) - g;
    return 4;
  }

  // A real root y0 of the resolvent cubic, shifted by t = p/3 to the form
  // z³ + 3v·z + 2w = 0, by Cardano's formula or, with three real roots, the
  // trigonometric one.
  const double t = p / 3;
  const double u = -(p * t + o) / 4;
  const double v = u / 3;
  const double w = (o - t * t) * t / 4 - q * q / 8;
  const double delta = 4 * v * v * v + w * w;
  double y0;
  if (delta >= 0) {
    double s = std::sqrt(delta);
    // The square root takes the sign of w, so the terms add up and no digits cancel. The other
    // cube root then follows by division, as the product of the two is −v.
    s = w < 0 ? w - s : w + s;
    const double cube = std::cbrt(-s / 2);
    y0 = cube - v / cube;
  } else {
    const double phi = std::atan2(std::sqrt(-delta) / 2, -w / 2);
    const double z = 2 * std::cos(phi / 3) * std::sqrt(-v);
    y0 = z > 0 ? z : (std::sqrt(-3 * z * z - 4 * u) - z) / 2;
  }

  // The quartic factors into y² ∓ C·y + (E ± F)/… : two quadratics.
  const double big_b = 2 * (y0 - t);
  const double big_c = std::sqrt(big_b);
  const double e = 2 * p + big_b;
  const double f = 2 * q / big_c;
  int count = 0;
  // −(e + f) and f − e are the discriminants of the two quadratics, so each pair is real or absent
  // as a whole. For x⁴ − 25x² + 60x − 36, big_b = 25, big_c = 5, e = −25 and f = 24: the first
  // pair is 2 and 3, the second −6 and 1.
  if (e + f <= 0) {
    const double h = std::sqrt(-e - f);
    roots[count++] = (big_c - h) / 2 - g;
    roots[count++] = (big_c + h) / 2 - g;
  }
  if (e - f <= 0) {
    const double h = std::sqrt(f - e);
    roots[count++] = -(big_c + h) / 2 - g;
    roots[count++] = -(big_c - h) / 2 - g;
  }
  return count;
}

TooN::SE3<double> pose_from_triangles(const TooN::Matrix<3>& points,
                                      const TooN::Matrix<3>& camera_points) {
  TooN::Matrix<3> a, b;
  // Taking edges removes the translation, and the cross product supplies the third independent
  // row. Both triangles must use the same factor order; swapping it in one would produce a
  // reflection.
  a[0] = points[1] - points[0];
  a[1] = points[2] - points[0];
  a[2] = a[1] ^ a[0];
  b[0] = camera_points[1] - camera_points[0];
  b[1] = camera_points[2] - camera_points[0];
  b[2] = b[1] ^ b[0];
  TooN::Matrix<3> rotation = TooN::gaussian_elimination(a, b).T();
  orthonormalize_rotation(rotation);
  // Using the orthonormalised rotation here makes the first point land on its camera point, up to
  // rounding.
  return make_pose(rotation, camera_points[0] - rotation * points[0]);
}

int pose_from_three_points(const TooN::Matrix<3>& points, const TooN::Matrix<3>& rays,
                           std::vector<TooN::SE3<double>>& poses) {
  const double c2 = norm_sq(points[1] - points[0]);
  const double b2 = norm_sq(points[2] - points[0]);
  const double a2 = norm_sq(points[2] - points[1]);
  // Only ratios of squared sides enter the quartic, so x does not depend on the triangle's scale;
  // c2 brings the scale back in s1.
  const double dd = a2 / b2;
  const double gg = a2 / c2;
  const double hh = gg * dd;

  TooN::Matrix<3> f;
  // Unit length is what makes the dot products below cosines.
  for (int i = 0; i < 3; ++i) f[i] = TooN::unit(TooN::Vector<3>(rays[i]));
  const double cos_alpha = f[1] * f[2];
  const double cos_beta = f[0] * f[2];
  const double cos_gamma = f[0] * f[1];
  const double cos_alpha2 = cos_alpha * cos_alpha;
  const double cos_beta2 = cos_beta * cos_beta;

  const double jj = hh - dd - gg;
  const double mm = dd + hh - gg;
  const double pp = cos_gamma * gg * (1 - dd);
  const double den = jj * jj - 4 * hh * cos_alpha2;

  const double c3 =
      (4 * pp * jj + 4 * dd * cos_alpha * (cos_beta * (gg + hh - dd) + 2 * gg * cos_alpha * cos_gamma)) /
      den;
  const double c2q = (4 * dd *
                          (dd * (1 - gg) * cos_beta2 + (dd - gg) * cos_alpha2 -
                           2 * gg * (dd + 1) * cos_alpha * cos_beta * cos_gamma) +
                      2 * mm * jj + 4 * pp * pp) /
                     den;
  const double c1 =
      (4 * mm * pp + 4 * dd * (cos_alpha * cos_beta * (gg + hh - dd) + 2 * hh * cos_beta2 * cos_gamma)) /
      den;
  const double c0 = (mm * mm - 4 * hh * dd * cos_beta2) / den;

  double roots[4];
  const int num_roots = solve_quartic(c3, c2q, c1, c0, roots);
  int count = 0;
  for (int i = 0; i < num_roots; ++i) {
    double x = roots[i];
    if (x <= 0) continue;
    // Newton steps on the original, undepressed quartic reduce the rounding error left by the
    // closed form.
    for (int step = 0; step < 3; ++step) {
      const double value = (((x + c3) * x + c2q) * x + c1) * x + c0;
      const double slope = ((4 * x + 3 * c3) * x + 2 * c2q) * x + c1;
      x -= value / slope;
    }
    const double n = 1 + x * x - 2 * x * cos_gamma;
    // With y = s3/s1, the side ratios give two quadratics: y² − 2x·cos α·y + k = 0 and (1 − dd)·y²
    // − 2(x·cos α − dd·cos β)·y + l = 0. Cancelling their constant terms and dividing by y leaves
    // a linear equation with m as its denominator.
    const double k = x * x - gg * n;
    const double l = x * x - dd;
    const double m = (1 - dd) * k - l;
    if (m == 0) {
      std::cerr << "skipped" << std::endl;
      continue;
    }
    // By the law of cosines n equals c²/s1². Perpendicular first and second rays with x = 1 and c2
    // = 2 give n = 2 and s1 = 1.
    const double s1 = std::sqrt(c2 / n);
    const double y = (-2 * x * cos_alpha * l - 2 * k * (dd * cos_beta - x * cos_alpha)) / m;
    TooN::Matrix<3> camera_points;
    camera_points[0] = s1 * f[0];
    camera_points[1] = x * s1 * f[1];
    camera_points[2] = y * s1 * f[2];
    poses.push_back(pose_from_triangles(points, camera_points));
    ++count;
  }
  return count;
}

}  // namespace vision
