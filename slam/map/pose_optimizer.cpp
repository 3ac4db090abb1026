#include "slam/map/pose_optimizer.h"

#include <algorithm>
#include <cmath>

#include <TooN/wls.h>

namespace slam {

namespace {

typedef TooN::WLS<6> NormalEquations;

// Scaled residual and Jacobian rows of one measurement under (R, t).
struct Observation {
  TooN::Vector<2> residual;
  TooN::Vector<6> row_u;
  TooN::Vector<6> row_v;
};

void observe(const PoseOptimizer::Measurement& m, const TooN::Matrix<3>& R,
             const TooN::Vector<3>& t, Observation& o) {
  const TooN::Vector<3> x = R * m.point->position + t;
  const double inv_z = 1 / x[2];
  const double u = x[0] * inv_z;
  const double v = x[1] * inv_z;
  const double s = m.residual_scale;
  o.row_u = TooN::makeVector(inv_z, 0.0, -u * inv_z, -u * v, 1 + u * u, -v) * s;
  o.row_v = TooN::makeVector(0.0, inv_z, -v * inv_z, -(1 + v * v), u * v, u) * s;
  o.residual = TooN::makeVector((u - m.observed[0]) * s, (v - m.observed[1]) * s);
}

// Scales the diagonal of the accumulated (upper-triangle) normal matrix by
// 1 + λ and solves for the update.
TooN::Vector<6> solve_damped(NormalEquations& wls, double lambda) {
  TooN::Matrix<6>& a = wls.get_C_inv();
  for (int i = 0; i < 6; ++i) a(i, i) *= 1 + lambda;
  wls.compute();
  return wls.get_mu();
}

// A singular system gives NaN components, or infinite ones when a zero pivot
// meets a non-zero right-hand side; neither may reach the pose.
bool is_usable(const TooN::Vector<6>& mu) {
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(mu[i])) return false;
  return true;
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

TooN::Vector<6> PoseOptimizer::compute_update(const TooN::SE3<double>& pose, double lambda,
                                              double tukey_threshold) const {
  const TooN::Matrix<3> R = pose.get_rotation().get_matrix();
  const TooN::Vector<3> t = pose.get_translation();
  NormalEquations wls;
  Observation o;
  for (const Measurement& m : measurements) {
    observe(m, R, t, o);
    const double e = o.residual * o.residual;
    const double a = 1 - e / tukey_threshold;
    if (!(a > 0)) continue;
    const double w = a * a * m.weight;
    if (!(w > 0)) continue;
    wls.add_mJ(-o.residual[0], o.row_u, w);
    wls.add_mJ(-o.residual[1], o.row_v, w);
  }
  return solve_damped(wls, lambda);
}

void PoseOptimizer::optimize(TooN::SE3<double>& pose, double lambda, double tukey_threshold) const {
  if (measurements.empty()) return;
  const double tolerance = 1e-8 * TooN::norm_inf(pose.get_translation());
  const double rotation_tolerance = tolerance * tolerance;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    const TooN::Vector<6> mu = compute_update(pose, lambda, tukey_threshold);
    if (!is_usable(mu)) return;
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

  const TooN::Matrix<3> R = pose.get_rotation().get_matrix();
  const TooN::Vector<3> t = pose.get_translation();
  Observation o;
  for (size_t i = 0; i < measurements.size(); ++i) {
    observe(measurements[i], R, t, o);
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
    const double a = 1 - e / c2;
    const double w = measurements[i].weight * (e <= c2 ? a * a : 0.0);
    if (!(w > 0)) continue;
    total += w * e;
    sum += w;
    wls.add_mJ(-residuals[i][0], TooN::wrapVector<6>(&jacobians[12 * i]), w);
    wls.add_mJ(-residuals[i][1], TooN::wrapVector<6>(&jacobians[12 * i + 6]), w);
  }
  if (gravity_prior) add_gravity_prior(*gravity_prior, pose, wls);

  const TooN::Vector<6> mu = solve_damped(wls, lambda);
  if (is_usable(mu)) pose = TooN::SE3<double>::exp(mu) * pose;
  return total / sum;
}

}  // namespace slam
