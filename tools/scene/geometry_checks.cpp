/*
 * Measures how far two poses or two homographies lie apart, converts pixel positions to pyramid
 * levels, draws uniform numbers and fits a similarity between two point sets. Each comparison
 * reduces to one worst-case number that a caller can hold against a tolerance. Random draws
 * advance the generator passed in, so their results depend on the order of calls.
 */
#include "tools/scene/geometry_checks.h"

#include <algorithm>
#include <cmath>

#include <TooN/SVD.h>
#include <TooN/determinant.h>

namespace support {

double pose_distance(const TooN::SE3<double>& a, const TooN::SE3<double>& b) {
  // Written so that a NaN anywhere makes the distance NaN (and every "<" test fail).
  double d = 0;
  const auto take = [&d](double x, double y) {
    const double difference = std::fabs(x - y);
    // Once d is NaN it stays NaN, since each later call enters this branch again; std::max(d, NaN)
    // would return the old d and hide it.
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

TooN::Vector<2> apply_homography(const TooN::Matrix<3>& h, const TooN::Vector<2>& p) {
  const TooN::Vector<3> q = h * TooN::makeVector(p[0], p[1], 1.0);
  return TooN::makeVector(q[0] / q[2], q[1] / q[2]);
}

double homography_mapping_distance(const TooN::Matrix<3>& a, const TooN::Matrix<3>& b) {
  double worst = 0;
  for (int y = 0; y <= 480; y += 40)
    for (int x = 0; x <= 640; x += 40) {
      const TooN::Vector<2> p = TooN::makeVector(x, y);
      worst = std::max(worst, TooN::norm(apply_homography(a, p) - apply_homography(b, p)));
    }
  return worst;
}

TooN::Vector<2> to_level(const TooN::Vector<2>& p0, int level) {
  const double scale = 1 << level;
  // At level 2 the scale is 4, so position 1.5, the middle of level-0 pixels 0 to 3, goes to (1.5
  // - 1.5) / 4 = 0.
  return (p0 - TooN::makeVector(1.0, 1.0) * ((scale - 1) / 2)) / scale;
}

double uniform_real(double low, double high, Random& random) {
  return std::uniform_real_distribution<double>(low, high)(random);
}

TooN::Vector<3> uniform_vector(double low, double high, Random& random) {
  // One statement per draw: the order of a call's arguments is up to the
  // compiler, and the same seed must give the same vector with every compiler.
  TooN::Vector<3> v;
  for (int i = 0; i < 3; ++i) v[i] = uniform_real(low, high, random);
  return v;
}

SimilarityFit fit_similarity(const std::vector<TooN::Vector<3> >& estimated,
                             const std::vector<TooN::Vector<3> >& truth) {
  // Points are paired by index; the tail of a longer list is ignored.
  const size_t n = std::min(estimated.size(), truth.size());
  SimilarityFit fit{std::nan(""), TooN::SO3<double>(), TooN::makeVector(std::nan(""), std::nan(""), std::nan("")),
                    std::nan("")};
  if (n < 3) return fit;
  TooN::Vector<3> mean_e = TooN::Zeros, mean_t = TooN::Zeros;
  for (size_t i = 0; i < n; ++i) {
    mean_e += estimated[i];
    mean_t += truth[i];
  }
  mean_e /= n;
  mean_t /= n;
  // Σ (t − t̄)(e − ē)ᵀ / n; its SVD U·D·Vᵀ gives R = U·S·Vᵀ with S fixing a
  // reflection, scale = trace(D·S)/σ²_e.
  TooN::Matrix<3> cov = TooN::Zeros;
  double var_e = 0;
  for (size_t i = 0; i < n; ++i) {
    const TooN::Vector<3> de = estimated[i] - mean_e, dt = truth[i] - mean_t;
    cov += dt.as_col() * de.as_row();
    var_e += de * de;
  }
  cov /= n;
  var_e /= n;
  TooN::SVD<3> svd(cov);
  const TooN::Matrix<3> U = svd.get_U(), Vt = svd.get_VT();
  const TooN::Vector<3> D = svd.get_diagonal();
  TooN::Vector<3> S = TooN::makeVector(1.0, 1.0, 1.0);
  // A negative product means U * Vt would mirror the points. The sign flips on the last axis,
  // which has the smallest singular value and so costs the fit least.
  if (TooN::determinant(U) * TooN::determinant(Vt) < 0) S[2] = -1;
  const TooN::Matrix<3> R = U * TooN::diagmult(S, Vt);
  fit.rotation = TooN::SO3<double>(R);
  // D * S is a dot product, the trace of D·S. If truth is the estimate doubled, it equals 2 *
  // var_e and the scale is 2.
  fit.scale = (D * S) / var_e;
  // Needs the final scale and rotation, and carries mean_e exactly onto mean_t.
  fit.translation = mean_t - fit.scale * (fit.rotation * mean_e);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const TooN::Vector<3> r = fit.apply(estimated[i]) - truth[i];
    sum += r * r;
  }
  fit.rms = std::sqrt(sum / n);
  return fit;
}

}  // namespace support
