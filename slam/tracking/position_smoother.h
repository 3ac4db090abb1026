// How unsteadily the camera moves: running residuals of quadratic fits to its
// recent positions.
//
// The map tracker hands over the camera pose's translation and rotation every
// frame. Once 28 positions are held, each new position p (with rotation M) fits
// the seven oldest positions, taken relative to p in the axes of M,
//   q_k = M·(p_k − p),  k = 0..6,
// by one quadratic per axis over t = 0..6 in the least-squares sense,
//   C = P·Q,  P = (AᵀA)⁻¹Aᵀ,  A_t = (1, t, t²),
// and keeps the squared residual of the middle sample e_3 = A_3·C − q_3 in two
// windows of at most 44 (after trimming at 45) values: |e_3,xy|² for the first two
// axes, e_3,z² for the third. With n values held and the tail residuals e_4..e_6,
//   rms_xy = sqrt((Σ window_xy + Σ_{t=4..6} |e_t,xy|²) / (n + 3)),
// likewise rms_z. The keyframe decision reads both values.
//
// Owned by one tracker; frame thread only.
#ifndef ORBWEAVE_SLAM_TRACKING_POSITION_SMOOTHER_H
#define ORBWEAVE_SLAM_TRACKING_POSITION_SMOOTHER_H

#include <deque>

#include <TooN/TooN.h>

namespace slam {

class PositionSmoother {
 public:
  // Positions held before the first fit.
  static const size_t kNumSamples = 28;
  // Samples of one fit, the oldest held.
  static const int kFitLength = 7;
  // A window reaching this many values loses its oldest one.
  static const size_t kWindowLimit = 45;

  PositionSmoother();

  // Appends the position and, with 28 held, fits and updates the statistics
  // (see above), then drops the oldest position. A position with a component
  // that is not finite changes nothing and does not count.
  void add(const TooN::Vector<3>& position, const TooN::Matrix<3>& rotation);

  // The rms values are formed from the sums clamped at 0: the sums subtract
  // single-precision window values and can end a little below 0 when every
  // residual has become 0 (a camera held still), where a square root would give
  // NaN.
  double sum_xy;
  double sum_z;
  float rms_xy;  // 0 until the first fit
  float rms_z;
  std::deque<float> window_z;
  std::deque<float> window_xy;
  std::deque<TooN::Vector<3> > samples;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_TRACKING_POSITION_SMOOTHER_H
