/*
 * Measures camera jitter as the distance of positions from a smooth quadratic path. The fit
 * operator depends only on the sample times, so it is built once and shared, leaving small matrix
 * products for each fit. Positions queue up until enough are held; from then on every accepted one
 * triggers a fit, adds one residual to the running sums and windows, and refreshes the rms values.
 * That residual belongs to the position 24 accepted calls before the newest.
 */
#include "slam/tracking/position_smoother.h"

#include <algorithm>
#include <cmath>

#include "vision/pose_matrix.h"

namespace slam {

namespace {

// The design matrix A (rows (1, t, t²), t = 0..6) and the fit operator
// P = (AᵀA)⁻¹Aᵀ, the inverse by Gauss-Jordan elimination with partial pivoting on
// [AᵀA | I].
struct FitTables {
  FitTables() {
    for (int t = 0; t < PositionSmoother::kFitLength; ++t) design[t] = TooN::makeVector(1.0, t, t * t);
    const TooN::Matrix<3> normal = design.T() * design;
    double augmented[3][6];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 6; ++c) augmented[r][c] = c < 3 ? normal(r, c) : (c - 3 == r ? 1.0 : 0.0);
    for (int column = 0; column < 3; ++column) {
      // For t = 0..6 the first column of AᵀA is (7, 21, 91), so the first step already swaps the
      // last row to the top.
      int pivot = column;
      for (int r = column + 1; r < 3; ++r)
        if (std::abs(augmented[r][column]) > std::abs(augmented[pivot][column])) pivot = r;
      std::swap(augmented[pivot], augmented[column]);
      const double scale = 1.0 / augmented[column][column];
      for (int c = 0; c < 6; ++c) augmented[column][c] *= scale;
      for (int r = 0; r < 3; ++r) {
        if (r == column) continue;
        const double factor = augmented[r][column];
        for (int c = 0; c < 6; ++c) augmented[r][c] -= factor * augmented[column][c];
      }
    }
    TooN::Matrix<3> inverse;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) inverse(r, c) = augmented[r][c + 3];
    fit = inverse * design.T();
  }

  TooN::Matrix<PositionSmoother::kFitLength, 3> design;
  TooN::Matrix<3, PositionSmoother::kFitLength> fit;
};

const FitTables& fit_tables() {
  static const FitTables tables;
  return tables;
}

}  // namespace

PositionSmoother::PositionSmoother() : sum_xy(0), sum_z(0), rms_xy(0), rms_z(0) {}

void PositionSmoother::add(const TooN::Vector<3>& position, const TooN::Matrix<3>& rotation) {
  if (!vision::all_finite(position)) return;
  samples.push_back(position);
  // Equality is enough: each fit ends by dropping one position, so the count never passes 28.
  if (samples.size() != kNumSamples) return;

  const FitTables& tables = fit_tables();
  TooN::Matrix<kFitLength, 3> q;
  for (int k = 0; k < kFitLength; ++k) q[k] = rotation * (samples[k] - position);
  const TooN::Matrix<3> coefficients = tables.fit * q;

  TooN::Vector<3> e[kFitLength];
  for (int t = 3; t < kFitLength; ++t) e[t] = tables.design[t] * coefficients - q[t];

  const double middle_xy = e[3][0] * e[3][0] + e[3][1] * e[3][1];
  const double middle_z = e[3][2] * e[3][2];
  window_xy.push_back(static_cast<float>(middle_xy));
  window_z.push_back(static_cast<float>(middle_z));
  sum_xy += middle_xy;
  sum_z += middle_z;

  // These residuals stay out of the windows because later calls refit the same positions, each
  // reaching the middle in its turn.
  double tail_xy = 0, tail_z = 0;
  for (int t = 4; t < kFitLength; ++t) {
    tail_xy += e[t][0] * e[t][0] + e[t][1] * e[t][1];
    tail_z += e[t][2] * e[t][2];
  }
  const size_t n = window_xy.size();
  rms_xy = static_cast<float>(std::sqrt((std::max(0.0, sum_xy) + tail_xy) / (n + 3)));
  rms_z = static_cast<float>(std::sqrt((std::max(0.0, sum_z) + tail_z) / (n + 3)));

  // Trimming follows the rms, so a full window still counts 45 values there, with divisor 48.
  if (n == kWindowLimit) {
    sum_xy -= window_xy.front();
    sum_z -= window_z.front();
    window_xy.pop_front();
    window_z.pop_front();
  }
  samples.pop_front();
}

}  // namespace slam
