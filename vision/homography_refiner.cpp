/*
 * Improves a homography by one damped, robustly weighted least-squares step per call. A first pass
 * over the correspondences fills the residuals and Jacobian rows, from which a robust cutoff is
 * derived; a second pass turns that cutoff into weights and sums the normal equations. The solved
 * update is added to the caller's matrix. The optional outputs reuse the weights and residuals of
 * the same call, so they describe the matrix as it was before the update.
 */
#include "vision/homography_refiner.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "vision/pose_matrix.h"

namespace vision {

namespace {

// Adds w·rowᵀ·row to the upper triangle of m.
void add_outer_upper(TooN::Matrix<9>& m, const double* row, double w) {
  for (int r = 0; r < 9; ++r) {
    const double wr = w * row[r];
    for (int c = r; c < 9; ++c) m(r, c) += wr * row[c];
  }
}

// The sums fill only the upper half; this must run before either decomposition so that each gets
// the full symmetric matrix.
void mirror_upper(TooN::Matrix<9>& m) {
  for (int r = 1; r < 9; ++r)
    for (int c = 0; c < r; ++c) m(r, c) = m(c, r);
}

}  // namespace

HomographyRefiner::HomographyRefiner(const std::vector<HomographyCorrespondence>& correspondences)
    : correspondences_(&correspondences),
      jacobian_(18 * correspondences.size()),
      residuals_(2 * correspondences.size()),
      weights_(correspondences.size()),
      normal_matrix_(TooN::Zeros),
      gradient_(TooN::Zeros),
      update_(TooN::Zeros) {
  // Lets the push_back calls in iterate() run without reallocating while the list keeps its
  // length.
  squared_residuals_.values.reserve(correspondences.size());
}

void HomographyRefiner::iterate(TooN::Matrix<3>& homography, std::vector<bool>* inliers,
                                double* scale, double* condition, double lower_bound,
                                double upper_bound) {
  const std::vector<HomographyCorrespondence>& list = *correspondences_;
  const size_t n = list.size();
  // The list may have changed length since construction; resizing to an
  // unchanged length keeps the storage.
  jacobian_.resize(18 * n);
  residuals_.resize(2 * n);
  weights_.resize(n);

  squared_residuals_.clear();
  for (size_t i = 0; i < n; ++i) {
    const HomographyCorrespondence& c = list[i];
    const TooN::Vector<3>& p = c.first;
    const double s = c.error_scale;
    const double o = homography[2] * p;
    const double px = (homography[0] * p) / o;
    const double py = (homography[1] * p) / o;
    double* r = &residuals_[2 * i];
    r[0] = (px - c.second[0] / c.second[2]) * s;
    r[1] = (py - c.second[1] / c.second[2]) * s;
    squared_residuals_.values.push_back(r[0] * r[0] + r[1] * r[1]);

    const double k = s / o;
    double* jx = &jacobian_[18 * i];
    double* jy = jx + 9;
    for (int j = 0; j < 3; ++j) {
      jx[j] = k * p[j];
      jx[3 + j] = 0;
      // Quotient rule: o depends on the third row, so the derivative of (h1·p)/o is −(h1·p)/o²·p,
      // which equals −px/o·p.
      jx[6 + j] = -k * px * p[j];
      jy[j] = 0;
      jy[3 + j] = k * p[j];
      jy[6 + j] = -k * py * p[j];
    }
  }

  // Needs the residuals of the whole list, and has to precede the weighting, which depends on the
  // cutoff.
  slam::robust_scale_from_residuals(squared_residuals_, lower_bound, upper_bound);
  const double c = squared_residuals_.scale;

  normal_matrix_ = TooN::Zeros;
  for (int d = 0; d < 9; ++d) normal_matrix_(d, d) = kDamping;
  gradient_ = TooN::Zeros;
  for (size_t i = 0; i < n; ++i) {
    const double e = squared_residuals_.values[i];
    // An exact fit when the scale has collapsed counts fully: (1 − 0/0)² is undefined.
    double w = e == 0 && c == 0 ? 1.0 : slam::tukey_weight(e, c);
    const double* jx = &jacobian_[18 * i];
    const double* r = &residuals_[2 * i];
    if (!std::isfinite(w) || !std::isfinite(e) || !all_finite(TooN::wrapVector<18>(jx))) w = 0;
    weights_[i] = w;
    // Skipping is required, not just faster: 0 times a NaN or infinite entry is NaN and would
    // spoil the sums.
    if (w == 0) continue;
    add_outer_upper(normal_matrix_, jx, w);
    add_outer_upper(normal_matrix_, jx + 9, w);
    // Accumulated with a minus sign, so the solution is added to H below.
    for (int j = 0; j < 9; ++j) gradient_[j] -= w * (r[0] * jx[j] + r[1] * jx[9 + j]);
  }
  mirror_upper(normal_matrix_);
  cholesky_.compute(normal_matrix_);
  update_ = cholesky_.backsub(gradient_);
  // Row-major order: j = 5 updates entry (1, 2).
  for (int j = 0; j < 9; ++j) homography(j / 3, j % 3) += update_[j];

  if (inliers) {
    inliers->assign(n, false);
    for (size_t i = 0; i < n; ++i)
      (*inliers)[i] = weights_[i] > 0 && squared_residuals_.values[i] < c;
  }
  if (scale) *scale = c / 4;
  if (condition) {
    // Each correspondence counts with w²: its rows are weighted before the
    // outer products are summed.
    TooN::Matrix<9> weighted = TooN::Zeros;
    for (size_t i = 0; i < n; ++i) {
      // A weight of 0.5 counts as 0.25 here but as 0.5 in the normal matrix, and no damping is
      // added.
      const double w2 = weights_[i] * weights_[i];
      if (w2 == 0) continue;
      add_outer_upper(weighted, &jacobian_[18 * i], w2);
      add_outer_upper(weighted, &jacobian_[18 * i + 9], w2);
    }
    mirror_upper(weighted);
    Svd<9, 9, false, false> svd(weighted);
    if (!svd.ok()) {
      *condition = std::nan("");
    } else {
      double singular[9];
      for (int j = 0; j < 9; ++j) singular[j] = svd.get_diagonal()[j];
      // The ninth value is about zero because of the free scale of H, so the ratio uses the
      // eighth, at index 7.
      std::sort(singular, singular + 9, std::greater<double>());
      *condition = singular[0] / singular[7];
    }
  }
}

}  // namespace vision
