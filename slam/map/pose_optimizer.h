// Robust refinement of one camera pose from observations of known map points.
//
// Observation model for a point X seen under the pose (R, t), world to camera:
//   (x, y, z) = R·X + t,  (u, v) = (x/z, y/z)   (normalised image coordinates)
//   residual r = s·((u, v) − observed), e = |r|², s = residual_scale.
// The Jacobian of (u, v) with respect to a left update exp(μ)·pose, μ translation
// first, is
//   J_u = [1/z, 0, −u/z, −u·v, 1 + u², −v]
//   J_v = [0, 1/z, −v/z, −(1 + v²), u·v, u]      (both also scaled by s).
// Each Gauss-Newton step solves the damped, Tukey-weighted normal equations
//   (A + λ·diag(A))·μ = Σ w_i·J_iᵀ·(−r_i),  A = Σ w_i·J_iᵀ·J_i,
//   w_i = weight_i·(1 − e_i/c²)²  for e_i < c², else 0,
// and applies pose ← exp(μ)·pose. An update with a non-finite component (a
// singular system) is never applied.
//
// `optimize` iterates with a fixed threshold c² (the mapper's keyframe pose);
// `build_system` makes one step with c² from the residuals' robust scale and an
// optional gravity prior, and leaves the residuals for the caller to classify
// (the tracker's pose loop).
//
// The owner (tracker or mapper) fills `measurements`; the observed points are only
// read and must outlive the calls. One thread at a time uses an optimizer.
#ifndef ORBWEAVE_SLAM_MAP_POSE_OPTIMIZER_H
#define ORBWEAVE_SLAM_MAP_POSE_OPTIMIZER_H

#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/optional.hpp>

#include "slam/map/point.h"
#include "vision/robust_scale.h"

namespace slam {

class PoseOptimizer {
 public:
  // Most Gauss-Newton iterations of optimize().
  static constexpr int kMaxIterations = 40;
  // Weight of each of the three rows of the gravity prior.
  static constexpr double kGravityPriorWeight = 0.0075;
  // The prior's finite-difference step is this fraction of the largest component
  // of the pose's logarithm ...
  static constexpr double kGravityStepFactor = 0.001;
  // ... but never below this many radians, so that a pose at the identity (whose
  // logarithm is zero) still gets a usable difference quotient.
  static constexpr double kMinGravityStep = 1e-6;

  struct Measurement {
    TooN::Vector<2> observed;  // normalised image coordinates of the observation
    double residual_scale;     // factor on residual and Jacobian (to threshold units)
    double weight;             // factor on the Tukey weight
    const Point* point;        // only `position` is read; not owned
  };

  // Soft prior that turns the measured gravity direction, carried into the world
  // frame, toward −reference (the map's "up").
  struct GravityPrior {
    TooN::Vector<3> gravity;    // camera frame
    TooN::Vector<3> reference;  // world frame
  };

  // Gauss-Newton iterations (at most kMaxIterations) with the fixed Tukey
  // threshold c², until |μ_translation|² ≤ 1e−10 and |μ_rotation|² ≤
  // (1e−8·|t|_∞)², t the translation at entry. Without measurements, or at an
  // update with a non-finite component, the pose keeps its last value.
  void optimize(TooN::SE3<double>& pose, double lambda, double tukey_threshold) const;

  // One damped Gauss-Newton update for the fixed threshold c² (not applied),
  // with the gravity prior's rows when one is given.
  TooN::Vector<6> compute_update(const TooN::SE3<double>& pose, double lambda, double tukey_threshold,
                                 const boost::optional<GravityPrior>& gravity_prior = boost::none) const;

  // The robust cost of the pose for the fixed threshold c²: Σ weight·ρ(e) over
  // the measurements, ρ(e) = c²/6·(1 − (1 − e/c²)³) below c² and c²/6 above it
  // (Tukey's biweight, whose weights the steps use), plus the gravity prior's
  // squared residual times its weight when a prior is given.
  double robust_cost(const TooN::SE3<double>& pose, double tukey_threshold,
                     const boost::optional<GravityPrior>& gravity_prior = boost::none) const;

  // Levenberg-Marquardt for the fixed threshold c², starting with damping
  // `lambda`: a step that lowers robust_cost is kept and the damping divided
  // by 10, one that does not is dropped and the damping multiplied by 10.
  // Ends after `max_attempts` steps, when the damping exceeds 1e6, or after a
  // kept step below the tolerances of optimize(). Unlike a fixed damping,
  // which moves along weakly determined directions (a sideways shift against
  // a turn) only a little per step, this reaches the cost's minimum; unlike
  // undamped steps it never makes the fit worse. Returns the kept steps.
  int refine(TooN::SE3<double>& pose, double lambda, double tukey_threshold,
             const boost::optional<GravityPrior>& gravity_prior, int max_attempts) const;

  // One robust step: refills `residuals` (scaled residual per measurement),
  // `jacobians` (resized to 12 per measurement: row u, then row v, as above) and
  // `squared` (e per measurement, and c² = robust_scale_from_residuals with the
  // bounds), adds the prior's rows when given, and applies the damped update to
  // the pose unless it has a non-finite component. Returns Σw·e/Σw over the
  // measurements, which is NaN when no measurement has a positive weight.
  double build_system(double lambda, double lower_bound, double upper_bound,
                      const boost::optional<GravityPrior>& gravity_prior,
                      TooN::SE3<double>& pose, std::vector<TooN::Vector<2> >& residuals,
                      std::vector<double>& jacobians, SquaredResiduals& squared) const;

  std::vector<Measurement> measurements;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAP_POSE_OPTIMIZER_H
