#include "slam/map/pose_optimizer.h"

#include <algorithm>
#include <cmath>

#include <TooN/wls.h>

#include "vision/pose_matrix.h"

namespace slam {

namespace {

typedef TooN::WLS<6> NormalEquations;

// Levenberg-Marquardt: the factor by which the damping falls after a kept step
// and rises after a dropped one, and the damping at which refine gives up.
const double kRefineDampingFactor = 10;
const double kMaxRefineDamping = 1e6;

// The pose as plain row-major numbers: the per-measurement arithmetic below
// stays scalar and unrolled (BM_PoseOptimizerComputeUpdate300).
struct PlainPose {
  explicit PlainPose(const TooN::SE3<double>& pose) {
    const TooN::Matrix<3> R = pose.get_rotation().get_matrix();
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) r[3 * i + j] = R(i, j);
      t[i] = pose.get_translation()[i];
    }
  }
  double r[9];
  double t[3];
};

// Scaled residual and Jacobian rows of one measurement.
struct Observation {
  TooN::Vector<2> residual;
  TooN::Vector<6> row_u;
  TooN::Vector<6> row_v;
};

void observe(const PoseOptimizer::Measurement& m, const PlainPose& pose, Observation& o) {
  const TooN::Vector<3>& X = m.point->position;
  const double* r = pose.r;
  const double x = r[0] * X[0] + r[1] * X[1] + r[2] * X[2] + pose.t[0];
  const double y = r[3] * X[0] + r[4] * X[1] + r[5] * X[2] + pose.t[1];
  const double z = r[6] * X[0] + r[7] * X[1] + r[8] * X[2] + pose.t[2];
  const double inv_z = 1 / z;
  const double u = x * inv_z;
  const double v = y * inv_z;
  const double s = m.residual_scale;
  const double s_inv_z = s * inv_z;
  o.row_u[0] = s_inv_z;
  o.row_u[1] = 0;
  o.row_u[2] = -u * s_inv_z;
  o.row_u[3] = -u * v * s;
  o.row_u[4] = (1 + u * u) * s;
  o.row_u[5] = -v * s;
  o.row_v[0] = 0;
  o.row_v[1] = s_inv_z;
  o.row_v[2] = -v * s_inv_z;
  o.row_v[3] = -(1 + v * v) * s;
  o.row_v[4] = u * v * s;
  o.row_v[5] = u * s;
  o.residual[0] = (u - m.observed[0]) * s;
  o.residual[1] = (v - m.observed[1]) * s;
}

// Adds the two rows of one measurement, with values −r_x and −r_y and weight w,
// to the upper triangle of the normal equations, as two WLS::add_mJ calls would;
// one pass over both rows halves the loop work (BM_PoseOptimizerComputeUpdate300).
void add_rows(NormalEquations& wls, const double* row_u, const double* row_v,
              const TooN::Vector<2>& residual, double w) {
  TooN::Matrix<6>& a = wls.get_C_inv();
  TooN::Vector<6>& b = wls.get_vector();
  for (int r = 0; r < 6; ++r) {
    const double wu = w * row_u[r];
    const double wv = w * row_v[r];
    b[r] -= residual[0] * wu + residual[1] * wv;
    for (int c = r; c < 6; ++c) a(r, c) += wu * row_u[c] + wv * row_v[c];
  }
}

// Scales the diagonal of the accumulated (upper-triangle) normal matrix by
// 1 + λ and solves for the update.
TooN::Vector<6> solve_damped(NormalEquations& wls, double lambda) {
  TooN::Matrix<6>& a = wls.get_C_inv();
  for (int i = 0; i < 6; ++i) a(i, i) *= 1 + lambda;
  wls.compute();
  return wls.get_mu();
}

// Gravity prior rows: n(ℓ) = unit(R(ℓ)ᵀ·g) for the pose's logarithm ℓ, its
// derivative with respect to the rotation components of ℓ by forward differences,
// and the residual n + reference, which vanishes when the world-frame gravity
// points along −reference.
void add_gravity_prior(const PoseOptimizer::GravityPrior& prior, const TooN::SE3<double>& pose,
                       NormalEquations& wls) {
  const TooN::Vector<3> n = TooN::unit(pose.get_rotation().inverse() * prior.gravity);
  const TooN::Vector<6> log = pose.ln();
  double largest = 0;
  for (int i = 0; i < 6; ++i) largest = std::max(largest, std::abs(log[i]));
  const double h =
      std::max(PoseOptimizer::kGravityStepFactor * largest, PoseOptimizer::kMinGravityStep);

  TooN::Matrix<3, 6> jacobian = TooN::Zeros;
  for (int k = 3; k < 6; ++k) {
    TooN::Vector<6> stepped = log;
    stepped[k] += h;
    const TooN::SO3<double> rotation = TooN::SE3<double>::exp(stepped).get_rotation();
    jacobian.T()[k] = (TooN::unit(rotation.inverse() * prior.gravity) - n) / h;
  }
  const TooN::Vector<3> rho = n + prior.reference;
  for (int r = 0; r < 3; ++r)
    wls.add_mJ(-rho[r], jacobian[r], PoseOptimizer::kGravityPriorWeight);
}

}  // namespace

TooN::Vector<6> PoseOptimizer::compute_update(const TooN::SE3<double>& pose, double lambda, double tukey_threshold,
                                              const boost::optional<GravityPrior>& gravity_prior) const {
  const PlainPose plain(pose);
  NormalEquations wls;
  Observation o;
  for (const Measurement& m : measurements) {
    observe(m, plain, o);
    const double e = o.residual * o.residual;
    const double a = 1 - e / tukey_threshold;
    if (!(a > 0)) continue;
    const double w = a * a * m.weight;
    if (!(w > 0)) continue;
    add_rows(wls, &o.row_u[0], &o.row_v[0], o.residual, w);
  }
  if (gravity_prior) add_gravity_prior(*gravity_prior, pose, wls);
  return solve_damped(wls, lambda);
}

double PoseOptimizer::robust_cost(const TooN::SE3<double>& pose, double tukey_threshold,
                                  const boost::optional<GravityPrior>& gravity_prior) const {
  const PlainPose plain(pose);
  Observation o;
  const double c2 = tukey_threshold;
  double cost = 0;
  for (const Measurement& m : measurements) {
    observe(m, plain, o);
    const double e = o.residual * o.residual;
    const double a = 1 - e / c2;
    cost += m.weight * (a > 0 ? c2 / 6 * (1 - a * a * a) : c2 / 6);
  }
  if (gravity_prior) {
    const TooN::Vector<3> rho =
        TooN::unit(pose.get_rotation().inverse() * gravity_prior->gravity) + gravity_prior->reference;
    cost += kGravityPriorWeight * (rho * rho);
  }
  return cost;
}

int PoseOptimizer::refine(TooN::SE3<double>& pose, double lambda, double tukey_threshold,
                          const boost::optional<GravityPrior>& gravity_prior, int max_attempts) const {
  if (measurements.empty() || !(tukey_threshold > 0)) return 0;
  const double tolerance = 1e-8 * TooN::norm_inf(pose.get_translation());
  double cost = robust_cost(pose, tukey_threshold, gravity_prior);
  if (!std::isfinite(cost)) return 0;
  int kept = 0;
  for (int attempt = 0; attempt < max_attempts && lambda <= kMaxRefineDamping; ++attempt) {
    const TooN::Vector<6> mu = compute_update(pose, lambda, tukey_threshold, gravity_prior);
    if (!vision::all_finite(mu)) break;
    const TooN::SE3<double> candidate = TooN::SE3<double>::exp(mu) * pose;
    const double candidate_cost = robust_cost(candidate, tukey_threshold, gravity_prior);
    if (!(candidate_cost < cost)) {
      lambda *= kRefineDampingFactor;
      continue;
    }
    pose = candidate;
    cost = candidate_cost;
    lambda /= kRefineDampingFactor;
    ++kept;
    if (mu.slice<0, 3>() * mu.slice<0, 3>() <= 1e-10 && mu.slice<3, 3>() * mu.slice<3, 3>() <= tolerance * tolerance)
      break;
  }
  return kept;
}

void PoseOptimizer::optimize(TooN::SE3<double>& pose, double lambda, double tukey_threshold) const {
  if (measurements.empty()) return;
  const double tolerance = 1e-8 * TooN::norm_inf(pose.get_translation());
  const double rotation_tolerance = tolerance * tolerance;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    const TooN::Vector<6> mu = compute_update(pose, lambda, tukey_threshold);
    // A singular system gives NaN components, or infinite ones when a zero pivot
    // meets a non-zero right-hand side; neither may reach the pose.
    if (!vision::all_finite(mu)) return;
    pose = TooN::SE3<double>::exp(mu) * pose;
    if (mu.slice<0, 3>() * mu.slice<0, 3>() <= 1e-10 &&
        mu.slice<3, 3>() * mu.slice<3, 3>() <= rotation_tolerance)
      return;
  }
}

double PoseOptimizer::build_system(double lambda, double lower_bound, double upper_bound,
                                   const boost::optional<GravityPrior>& gravity_prior,
                                   TooN::SE3<double>& pose,
                                   std::vector<TooN::Vector<2> >& residuals,
                                   std::vector<double>& jacobians,
                                   SquaredResiduals& squared) const {
  residuals.clear();
  squared.clear();
  jacobians.resize(12 * measurements.size());

  const PlainPose plain(pose);
  Observation o;
  for (size_t i = 0; i < measurements.size(); ++i) {
    observe(measurements[i], plain, o);
    std::copy(&o.row_u[0], &o.row_u[0] + 6, &jacobians[12 * i]);
    std::copy(&o.row_v[0], &o.row_v[0] + 6, &jacobians[12 * i + 6]);
    residuals.push_back(o.residual);
    squared.values.push_back(o.residual * o.residual);
  }
  robust_scale_from_residuals(squared, lower_bound, upper_bound);
  const double c2 = squared.scale;

  NormalEquations wls;
  double total = 0, sum = 0;
  for (size_t i = 0; i < measurements.size(); ++i) {
    const double e = squared.values[i];
    const double w = measurements[i].weight * tukey_weight(e, c2);
    if (!(w > 0)) continue;
    total += w * e;
    sum += w;
    add_rows(wls, &jacobians[12 * i], &jacobians[12 * i + 6], residuals[i], w);
  }
  if (gravity_prior) add_gravity_prior(*gravity_prior, pose, wls);

  const TooN::Vector<6> mu = solve_damped(wls, lambda);
  if (vision::all_finite(mu)) pose = TooN::SE3<double>::exp(mu) * pose;
  return total / sum;
}

}  // namespace slam
