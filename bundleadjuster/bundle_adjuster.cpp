/*
 * Refines camera poses and point positions together by damped Gauss-Newton steps
 * (Levenberg-Marquardt) on robustly weighted reprojection errors. Points and cameras go in first,
 * then the measurements that refer to them, and run() turns the queued measurements into blocks.
 * Every iteration computes residuals and the robust threshold, accumulates the normal equations in
 * the point, camera and measurement blocks, eliminates the points, solves for the cameras and
 * substitutes back for the points. The resulting candidates replace the current values only if the
 * cost does not rise; otherwise the same linearisation is solved again with more damping.
 * Measurements refer to their blocks by index, so the lookup tables are rebuilt whenever
 * measurements are removed.
 */
#include "bundleadjuster/bundle_adjuster.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <sstream>

#include "bundleadjuster/tukey.h"
#include "config/config.h"

namespace bundleadjuster {

namespace {

// The squared threshold never falls below this, so that a problem that fits
// exactly still tolerates measurement noise of about half a pixel.
constexpr double kMinSigmaSquared = 0.2;
// The cost of a measurement whose point lies behind its camera.
constexpr double kBehindCameraCost = 1.0;

// Cofactor expansion along the first row. cap_observations compares this value for a point's V
// with and without one measurement.
double determinant(const TooN::Matrix<3>& m) {
  return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
         m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
         m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

// max_iterations is configured as a double; values beyond int's range are
// clamped instead of being converted with undefined behaviour.
int to_iteration_count(double value) {
  // Written as a negation so that NaN gives 0 as well, along with zero and negative values.
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  // The fraction is cut off: 2.9 gives 2 and 0.5 gives 0, with which run() returns 1 without
  // iterating.
  return static_cast<int>(value);
}

// block −= yᵀ·wᵀ for a P×P block of a column-major matrix with leading dimension
// n, y = (W·V⁻¹)ᵀ given as 3×P: every entry is the sum over the three point
// coordinates, then subtracted, as the matrix expression would. Written out, with
// y transposed so that a column of the block is one vectorisable pass, because the
// pair blocks are the inner loop of the adjustment
// (BM_BundleAdjustLocal10Keyframes2000Points).
template <int P>
void subtract_product(double* block, int n, const TooN::Matrix<3, P>& y, const TooN::Matrix<P, 3>& w) {
  // The three rows of y are read through plain pointers, which relies on TooN's default row-major
  // storage: entry r of a row lies r doubles after its first.
  const double* y0 = &y(0, 0);
  const double* y1 = &y(1, 0);
  const double* y2 = &y(2, 0);
  for (int c = 0; c < P; ++c) {
    // n is the leading dimension of the whole system, not of the block, so the next column of the
    // block starts n doubles further on.
    double* column = block + static_cast<size_t>(c) * n;
    const double w0 = w(c, 0);
    const double w1 = w(c, 1);
    const double w2 = w(c, 2);
    for (int r = 0; r < P; ++r) column[r] -= y0[r] * w0 + y1[r] * w1 + y2[r] * w2;
  }
}

// Checks the four convergence measures in run(). Comparisons with NaN are false, so without this
// check a NaN step would merely look unconverged.
bool all_finite(double a, double b, double c, double d) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

}  // namespace

// Reads the settings once, so the configuration has to be loaded before an adjuster is
// constructed. An observation_cap below 1 leaves the measurements uncapped.
template <int P>
BasicBundleAdjuster<P>::BasicBundleAdjuster(int observation_cap)
    : iteration_(0),
      sigma_squared_(0),
      observation_cap_(observation_cap),
      cap_pending_(observation_cap >= 1),
      free_cameras_(0),
      old_cost_(0) {
  slam::Config& config = slam::global_config;
  lambda_ = config.get_double("bundleadjuster.lambda", 0.0);
  lambda_factor_ = config.get_double("bundleadjuster.lambda_factor", 0.0);
  // lambda_factor_ grows while attempts are rejected; this copy keeps the configured value to
  // return to after an accepted step.
  configured_lambda_factor_ = lambda_factor_;
  max_iterations_ = to_iteration_count(config.get_double("bundleadjuster.max_iterations", 0.0));
  // The four thresholds are compared with squared quantities, and strictly: 1e-6 for the points
  // asks that the root of their summed squared steps be under 1e-3, and a threshold of 0 is never
  // met.
  point_convergence_threshold_ = config.get_double("bundleadjuster.point_convergence_threshold", 0.0);
  camera_pos_convergence_threshold_ =
      config.get_double("bundleadjuster.camera_pos_convergence_threshold", 0.0);
  camera_rot_convergence_threshold_ =
      config.get_double("bundleadjuster.camera_rot_convergence_threshold", 0.0);
  focal_convergence_threshold_ = config.get_double("bundleadjuster.focal_convergence_threshold", 0.0);
}

// ---- Building the problem ----

template <int P>
int BasicBundleAdjuster<P>::add_point(const TooN::Vector<3>& position, int id, bool fixed) {
  // Ids index a plain vector directly, so a negative one has no slot, and the memory for the
  // lookup grows with the largest id rather than with the number of points.
  if (id < 0) throw BundleAdjusterException("Invalid point id");
  const int index = static_cast<int>(points_.size());
  points_.push_back(PointBlock(position, id, fixed));
  // Unused ids in between read as -1: if the first point has id 5, the lookup gets six slots, -1
  // in the first five and index 0 in the last. Adding an id again redirects the lookup to the
  // newer block.
  if (id >= static_cast<int>(point_ids_.size())) point_ids_.resize(static_cast<size_t>(id) + 1, -1);
  point_ids_[id] = index;
  return index;
}

// Gives every free camera its own P columns in the reduced system, in the order of adding. With P
// = 6 the third free camera starts at column 12; a fixed camera has offset -1, which later steps
// read as "not solved for".
template <int P>
void BasicBundleAdjuster<P>::add_camera(const TooN::SE3<double>& pose,
                                        const vision::CameraModel& camera_model, int id, bool fixed) {
  if (id < 0) throw BundleAdjusterException("Invalid camera id");
  const int offset = fixed ? -1 : P * free_cameras_;
  cameras_.push_back(CameraBlock<P>(pose, camera_model, id, fixed, offset));
  if (!fixed) ++free_cameras_;
  if (id >= static_cast<int>(camera_ids_.size())) camera_ids_.resize(static_cast<size_t>(id) + 1, -1);
  camera_ids_[id] = static_cast<int>(cameras_.size()) - 1;
}

// Returns -1 for an id outside the table as well as for one inside it that was not added, so
// callers need a single test.
template <int P>
int BasicBundleAdjuster<P>::point_index(int id) const {
  return id >= 0 && id < static_cast<int>(point_ids_.size()) ? point_ids_[id] : -1;
}

template <int P>
int BasicBundleAdjuster<P>::camera_index(int id) const {
  return id >= 0 && id < static_cast<int>(camera_ids_.size()) ? camera_ids_[id] : -1;
}

// Queues a measurement for the next run(). Its point and camera must have been added before,
// because the ids are resolved to block indices here; an unknown id throws and queues nothing.
template <int P>
void BasicBundleAdjuster<P>::add_measurement(int camera_id, int point_id, double x, double y,
                                             double variance) {
  const int point = point_index(point_id);
  if (point == -1 || point >= static_cast<int>(points_.size())) {
    std::ostringstream message;
    message << "Invalid point index " << point << " for id " << point_id << " (point vector size is "
            << points_.size() << ")";
    throw BundleAdjusterException(message.str());
  }
  const int camera = camera_index(camera_id);
  if (camera < 0 || camera >= static_cast<int>(cameras_.size())) {
    std::ostringstream message;
    message << "Invalid camera index " << camera << " (camera vector size is " << cameras_.size() << ")";
    throw BundleAdjusterException(message.str());
  }
  added_.push_back(Observation{x, y, variance, camera, point});
}

// ---- Results ----

template <int P>
const PointBlock& BasicBundleAdjuster<P>::get_point(int id) const {
  // The reference points into points_, so a later add_point may invalidate it.
  const int index = point_index(id);
  if (index < 0) throw BundleAdjusterException("Invalid point id");
  return points_[index];
}

// As with get_point, the reference may become invalid when another camera is added. After run() it
// shows the last accepted pose.
template <int P>
const CameraBlock<P>& BasicBundleAdjuster<P>::get_camera(int id) const {
  const int index = camera_index(id);
  if (index < 0) throw BundleAdjusterException("Invalid camera id");
  return cameras_[index];
}

// Returns a copy. Only the 7-parameter adjuster changes the model during run(); with 6 parameters
// it is the one passed to add_camera.
template <int P>
vision::CameraModel BasicBundleAdjuster<P>::get_camera_model(int id) const {
  return get_camera(id).camera_model;
}

// Reports the cameras that cap_observations left without a measurement and took out of the
// adjustment. Their poses are not changed after that.
template <int P>
std::set<int> BasicBundleAdjuster<P>::collect_flagged_cameras() const {
  std::set<int> ids;
  for (const CameraBlock<P>& camera : cameras_)
    if (camera.excluded) ids.insert(camera.id);
  return ids;
}

// ---- Tables ----

template <int P>
void BasicBundleAdjuster<P>::build_tables() {
  // The two tables hold the same entries seen from either side: a point's row lists camera
  // indices, a camera's row lists point indices, both with the position in measurements_. Clearing
  // the rows rather than the tables keeps their memory for the next rebuild.
  point_table_.resize(points_.size());
  camera_table_.resize(cameras_.size());
  for (std::vector<TableEntry>& row : point_table_) row.clear();
  for (std::vector<TableEntry>& row : camera_table_) row.clear();
  // A repeated (camera, point) pair keeps the later measurement, as a table
  // with one cell per pair would.
  for (size_t k = 0; k < measurements_.size(); ++k) {
    const MeasurementType& m = measurements_[k];
    std::vector<TableEntry>& row = point_table_[m.point_index];
    bool replaced = false;
    for (TableEntry& entry : row)
      if (entry.index == m.camera_index) {
        entry.measurement = static_cast<int>(k);
        replaced = true;
      }
    if (!replaced) row.push_back(TableEntry{m.camera_index, static_cast<int>(k)});
  }
  for (size_t p = 0; p < point_table_.size(); ++p) {
    std::vector<TableEntry>& row = point_table_[p];
    // Ascending camera order makes the first camera of every pair the one with the smaller column
    // offset, which keeps pair blocks below the diagonal. cap_observations relies on it too, for
    // breaking ties.
    std::sort(row.begin(), row.end(),
              [](const TableEntry& a, const TableEntry& b) { return a.index < b.index; });
    for (const TableEntry& entry : row)
      camera_table_[entry.index].push_back(TableEntry{static_cast<int>(p), entry.measurement});
  }
  build_camera_pairs();
}

template <int P>
void BasicBundleAdjuster<P>::build_camera_pairs() {
  // Lists for every point the cameras that see it and the pairs of free cameras coupled through
  // it. Seen by cameras 0, 2 and 5 with 2 fixed, a point gets the cameras 0, 2, 5 and the single
  // pair (0, 5).
  for (size_t p = 0; p < points_.size(); ++p) {
    PointBlock& point = points_[p];
    point.cameras.clear();
    point.camera_pairs.clear();
    const std::vector<TableEntry>& row = point_table_[p];
    for (size_t a = 0; a < row.size(); ++a) {
      point.cameras.push_back(row[a].index);
      if (cameras_[row[a].index].fixed) continue;
      for (size_t b = a + 1; b < row.size(); ++b)
        if (!cameras_[row[b].index].fixed)
          point.camera_pairs.push_back(std::make_pair(row[a].index, row[b].index));
    }
  }
}

// Drops the flagged measurements, keeps the others in order and records the dropped ones in
// removed_ by camera and point id, since positions in measurements_ do not outlive the call.
template <int P>
template <class Predicate>
void BasicBundleAdjuster<P>::remove_measurements(Predicate flagged) {
  // With nothing to remove no position changes, so the tables stay valid and the rebuild is saved.
  if (std::none_of(measurements_.begin(), measurements_.end(), flagged)) return;
  size_t kept = 0;
  for (size_t k = 0; k < measurements_.size(); ++k) {
    const MeasurementType& m = measurements_[k];
    if (flagged(m)) {
      removed_.push_back(std::make_pair(cameras_[m.camera_index].id, points_[m.point_index].id));
    } else {
      // Compacts in place: if the second of four is flagged, the third and fourth move to
      // positions 1 and 2. kept never passes k, so no unread measurement is overwritten.
      if (kept != k) measurements_[kept] = m;
      ++kept;
    }
  }
  measurements_.erase(measurements_.begin() + kept, measurements_.end());
  // The remaining measurements have moved, so every position stored in the tables has to be
  // renewed.
  build_tables();
}

template <int P>
void BasicBundleAdjuster<P>::assign_column_offsets() {
  // Renumbers the columns without gaps. For four cameras of which the first is fixed and the third
  // excluded, P = 6 gives -1, 0, -1, 6 and two free cameras; k advances only for cameras that get
  // columns.
  int k = 0;
  for (CameraBlock<P>& camera : cameras_)
    camera.column_offset = camera.fixed || camera.excluded ? -1 : P * k++;
  free_cameras_ = k;
}

// ---- Residuals and linearisation ----

template <int P>
void BasicBundleAdjuster<P>::compute_residuals() {
  // A first pass over all measurements, apart from the linearisation, because the weights need a
  // threshold derived from the whole set of errors.
  squared_errors_.clear();
  for (MeasurementType& m : measurements_) {
    const CameraBlock<P>& camera = cameras_[m.camera_index];
    m.camera_point = camera.pose * points_[m.point_index].position;
    // A point at or behind the camera plane has no projection. The residual is left untouched
    // here; linearise_all tests the depth again and charges the fixed cost.
    if (m.camera_point[2] <= 0) {
      m.outlier = true;
      continue;
    }
    TooN::Vector<2> pixel;
    camera.camera_model.project_with_jacobian(m.camera_point, pixel, m.projection_jacobian);
    m.residual = m.scale * (m.observed - pixel);
    m.squared_error = m.residual * m.residual;
    if (!m.outlier) squared_errors_.push_back(m.squared_error);
  }
  if (!squared_errors_.empty()) {
    // sigma_squared_ is the square of the value returned. If no measurement contributed an error,
    // the value of the iteration before stays in use, subject to the floor below.
    const double threshold = Tukey::find_sigma_squared(squared_errors_);
    sigma_squared_ = threshold * threshold;
  }
  if (sigma_squared_ < kMinSigmaSquared) sigma_squared_ = kMinSigmaSquared;
}

template <int P>
double BasicBundleAdjuster<P>::linearise_all() {
  // Every measurement costs what total_cost charges it for the same values: 1 behind
  // the camera, otherwise ρ(e) (σ²/6 for one whose weight falls to 0), so that a
  // step is judged against the cost of exactly the terms it is compared with.
  double cost = 0;
  // Outliers are charged before they are skipped: they still belong to measurements_ when
  // total_cost sums the candidates, and leaving them out here would make the two costs
  // incomparable.
  for (MeasurementType& m : measurements_) {
    if (m.camera_point[2] <= 0) {
      cost += kBehindCameraCost;
      continue;
    }
    cost += Tukey::objective_score(m.squared_error, sigma_squared_);
    if (m.outlier) continue;
    const double weight = Tukey::square_root_weight(m.squared_error, sigma_squared_);
    // Residual and Jacobian each carry the square-root weight, so their products carry the full
    // weight. squared_error stays unweighted.
    m.residual *= weight;
    // A measurement of weight 0 adds nothing to the equations. It is only marked here, because
    // removing it would shift positions while the tables are in use; run() removes it at the end
    // of the iteration.
    if (weight == 0) {
      m.outlier = true;
      continue;
    }
    linearise(m, weight);
  }
  return cost;
}

template <int P>
void BasicBundleAdjuster<P>::linearise(MeasurementType& m, double weight) {
  // Adds one measurement to the normal equations: V and gradient of its point, U and gradient of
  // its camera, and the coupling block W between them. The sums are only added to, so run() has to
  // zero them first.
  CameraBlock<P>& camera = cameras_[m.camera_index];
  PointBlock& point = points_[m.point_index];
  const TooN::Vector<3>& x = m.camera_point;
  const double z = x[2];
  const double xn = x[0] / z;
  const double yn = x[1] / z;
  const TooN::Matrix<2>& d = m.projection_jacobian;
  const double sw = m.scale * weight;

  // ∂(pixel)/∂X for a change dX of the camera-frame point, scaled and weighted.
  const auto row_pair = [&](double dx0, double dx1, double dx2, double& ju, double& jv) {
    // Quotient rule for x/z and y/z. For X = (1, 2, 4), xn is 0.25 and yn 0.5, so a unit change of
    // depth gives dxn = -0.25/4 = -0.0625 and dyn = -0.125. The projection Jacobian then takes
    // these to pixels.
    const double dxn = (dx0 - xn * dx2) / z;
    const double dyn = (dx1 - yn * dx2) / z;
    ju = sw * (d(0, 0) * dxn + d(0, 1) * dyn);
    jv = sw * (d(1, 0) * dxn + d(1, 1) * dyn);
  };

  // Point: ∂X/∂position_m is column m of R.
  const TooN::Matrix<3>& r = camera.pose.get_rotation().get_matrix();
  TooN::Matrix<2, 3> jp;
  for (int c = 0; c < 3; ++c) row_pair(r(0, c), r(1, c), r(2, c), jp(0, c), jp(1, c));
  // Kept for each measurement as well as summed into V, so that cap_observations can take a single
  // contribution out again.
  m.point_block = jp.T() * jp;
  point.V += m.point_block;
  // The residual is observed minus projected while the Jacobian is that of the projection, so Jᵀ·r
  // already points downhill and the solved steps are added without a change of sign.
  point.gradient += jp.T() * m.residual;

  // A fixed camera still helps to locate the point, but has no columns: its W is cleared so that
  // no block of an earlier iteration remains.
  if (camera.fixed) {
    m.W = TooN::Zeros;
    return;
  }
  // Camera: X' = exp(δ)·X ≈ X + δ_t + δ_ω × X, so ∂X/∂t_k = e_k and
  // ∂X/∂ω_k = e_k × X: (0, −z, y), (z, 0, −x), (−y, x, 0).
  TooN::Matrix<2, P> jc;
  row_pair(1, 0, 0, jc(0, 0), jc(1, 0));
  row_pair(0, 1, 0, jc(0, 1), jc(1, 1));
  row_pair(0, 0, 1, jc(0, 2), jc(1, 2));
  row_pair(0, -x[2], x[1], jc(0, 3), jc(1, 3));
  row_pair(x[2], 0, -x[0], jc(0, 4), jc(1, 4));
  row_pair(-x[1], x[0], 0, jc(0, 5), jc(1, 5));
  // Both instantiations compile this branch, so the column is written as P - 1, which stays within
  // the matrix for P = 6 too.
  if (P == 7) {
    // The focal column is the normalised position itself, unweighted.
    jc(0, P - 1) = xn;
    jc(1, P - 1) = yn;
  }
  // Only the lower triangle of U is filled; build_reduced_system mirrors it.
  for (int k = 0; k < P; ++k)
    for (int q = 0; q <= k; ++q) camera.U(k, q) += jc(0, q) * jc(0, k) + jc(1, q) * jc(1, k);
  camera.gradient += jc.T() * m.residual;
  m.W = jc.T() * jp;
}

// ---- Observation cap ----

template <int P>
void BasicBundleAdjuster<P>::cap_observations() {
  // The gain is what V's determinant loses without the measurement. With V = diag(4, 4, 4) and a
  // contribution diag(1, 0, 0) it is 64 - 48 = 16. V must hold the sums of this iteration, so
  // linearise_all has to run first.
  for (MeasurementType& m : measurements_)
    if (!m.outlier) {
      const TooN::Matrix<3>& v = points_[m.point_index].V;
      m.information_gain = determinant(v) - determinant(v - m.point_block);
    }
  const size_t cap = static_cast<size_t>(observation_cap_);
  std::vector<int> candidates;
  for (size_t p = 0; p < points_.size(); ++p) {
    candidates.clear();
    for (const TableEntry& entry : point_table_[p])
      if (!measurements_[entry.measurement].outlier) candidates.push_back(entry.measurement);
    // Besides sparing points within the cap, this keeps the unsigned subtraction below from
    // wrapping around.
    if (candidates.size() <= cap) continue;
    // Equal gains: the measurement of the lower camera index goes first.
    std::stable_sort(candidates.begin(), candidates.end(), [this](int a, int b) {
      return measurements_[a].information_gain < measurements_[b].information_gain;
    });
    // The least informative ones go: gains 5, 1, 3, 8 with a cap of 2 lose the 1 and the 3.
    for (size_t k = 0; k < candidates.size() - cap; ++k) measurements_[candidates[k]].capped = true;
  }
  remove_measurements([](const MeasurementType& m) { return m.capped && !m.outlier; });
  // The tables have just been rebuilt if anything was removed, so an empty row means that the
  // camera has no measurement left. Solving for it would add columns without information.
  for (size_t c = 0; c < cameras_.size(); ++c)
    if (camera_table_[c].empty()) cameras_[c].excluded = true;
  // Excluded cameras give up their columns, so run() may read free_cameras_ for the system size
  // only after this call.
  assign_column_offsets();
}

// ---- One attempt ----

template <int P>
void BasicBundleAdjuster<P>::build_reduced_system() {
  // Builds the Schur complement S = U* - W·V*⁻¹·Wᵀ and its right-hand side, leaving a system in
  // the camera parameters alone. Expects a zeroed matrix and points already inverted with the
  // current lambda_.
  Cholesky::MatrixRef s = system_.matrix();
  const int n = system_.size();
  const double damping = 1 + lambda_;

  // S_jj starts as U*_j and e_j as ε_cj.
  for (const CameraBlock<P>& camera : cameras_) {
    const int o = camera.column_offset;
    if (o < 0) continue;
    for (int r = 0; r < P; ++r)
      for (int c = 0; c < P; ++c) s(o + r, o + c) = r >= c ? camera.U(r, c) : camera.U(c, r);
    // Damping scales the diagonal instead of adding a constant: with lambda_ = 0.5 an entry of 200
    // becomes 300.
    for (int k = 0; k < P; ++k) s(o + k, o + k) *= damping;
    // camera_step_ holds the right-hand side until the solver overwrites it with the camera steps.
    TooN::wrapVector<P>(&camera_step_[o]) = camera.gradient;
  }

  // Eliminating the free points one by one, in index order, adds to every block
  // in the same order as summing block by block over the points would. Fixed
  // points are not eliminated.
  for (size_t p = 0; p < points_.size(); ++p) {
    const PointBlock& point = points_[p];
    if (point.fixed) continue;
    // Scratch list of the point's terms, reused from point to point. Each product with V⁻¹ is
    // computed once and serves both the diagonal block and all pairs of that camera.
    point_terms_.clear();
    for (const TableEntry& entry : point_table_[p]) {
      const int o = cameras_[entry.index].column_offset;
      if (o < 0 || !usable(entry.measurement)) continue;
      const TooN::Matrix<P, 3>& w = measurements_[entry.measurement].W;
      // (W·V⁻¹)ᵀ = V⁻¹·Wᵀ, V⁻¹ being symmetric.
      point_terms_.push_back(PointTerm{entry.index, o, &w, point.V_inverse * w.T()});
    }
    for (const PointTerm& t : point_terms_) {
      subtract_product<P>(&s(t.offset, t.offset), n, t.y, *t.w);
      // A row vector times the 3×P matrix y, which equals W·V⁻¹·gradient: the part of the camera's
      // right-hand side that the eliminated point accounts for.
      TooN::wrapVector<P>(&camera_step_[t.offset]) -= point.gradient * t.y;
    }
    // S_ba −= W_ib·V*_i⁻¹·W_iaᵀ for the pairs whose measurements are both usable.
    for (const std::pair<int, int>& pair : point.camera_pairs) {
      const PointTerm* a = nullptr;
      const PointTerm* b = nullptr;
      for (const PointTerm& t : point_terms_) {
        if (t.camera == pair.first) a = &t;
        if (t.camera == pair.second) b = &t;
      }
      // A pair is listed for every two free cameras of the row, but either may have been skipped
      // above because its measurement is not usable.
      if (a == nullptr || b == nullptr) continue;
      subtract_product<P>(&s(b->offset, a->offset), n, b->y, *a->w);
    }
  }

  // A camera without any usable measurement keeps its pose: S_jj = I, e_j = 0.
  for (size_t j = 0; j < cameras_.size(); ++j) {
    const int o = cameras_[j].column_offset;
    if (o < 0) continue;
    bool has_usable = false;
    for (const TableEntry& entry : camera_table_[j])
      if (usable(entry.measurement)) {
        has_usable = true;
        break;
      }
    if (has_usable) continue;
    s.template slice<TooN::Dynamic, TooN::Dynamic, P, P>(o, o, P, P) = TooN::Identity;
    TooN::wrapVector<P>(&camera_step_[o]) = TooN::Zeros;
  }

  // The pair blocks were written below the diagonal only; copying them across makes S symmetric in
  // full.
  for (int c = 0; c < n; ++c)
    for (int r = c + 1; r < n; ++r) s(c, r) = s(r, c);
}

template <int P>
void BasicBundleAdjuster<P>::update_points() {
  // Back-substitution: each free point's step is V*⁻¹·(gradient - Σ Wᵀ·camera step). It needs the
  // solved camera_step_ and has to skip the same measurements as build_reduced_system, or the
  // steps would not solve one common system.
  for (size_t p = 0; p < points_.size(); ++p) {
    const PointBlock& point = points_[p];
    if (point.fixed) {
      point_steps_[p] = TooN::Zeros;
      continue;
    }
    TooN::Vector<3> rhs = point.gradient;
    for (const TableEntry& entry : point_table_[p]) {
      const int o = cameras_[entry.index].column_offset;
      if (o < 0 || !usable(entry.measurement)) continue;
      rhs -= measurements_[entry.measurement].W.T() * TooN::wrapVector<P>(&camera_step_[o]);
    }
    point_steps_[p] = point.V_inverse * rhs;
  }
}

template <int P>
void BasicBundleAdjuster<P>::make_candidates(double& point_measure, double& position_measure,
                                             double& rotation_measure, double& focal_measure) {
  // Writes the stepped values beside the current ones, so that a rejected attempt needs no
  // undoing, and returns the squared step sizes for the convergence check.
  point_measure = position_measure = rotation_measure = 0;
  int updated = 0;
  double focal_sum = 0;
  for (CameraBlock<P>& camera : cameras_) {
    const int o = camera.column_offset;
    // Fixed and excluded cameras get their current pose as candidate, because total_cost and
    // accept_candidates read the candidate of every camera.
    if (o < 0) {
      camera.candidate_pose = camera.pose;
      continue;
    }
    const TooN::Vector<P> d = TooN::wrapVector<P>(&camera_step_[o]);
    // The increment multiplies from the left, matching the exp(δ)·X used for the derivatives in
    // linearise.
    camera.candidate_pose = TooN::SE3<double>::exp(d.template slice<0, 6>()) * camera.pose;
    position_measure += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    rotation_measure += d[3] * d[3] + d[4] * d[4] + d[5] * d[5];
    ++updated;
    if (P == 7) {
      // The step moves the focal pair along its own direction.
      vision::CameraModel& candidate = camera.candidate_camera_model;
      candidate = camera.camera_model;
      const double f = d[P - 1];
      // Dividing by the norm makes f a length along (fx, fy) and keeps their ratio: 300 and 400
      // with f = 5 become 303 and 404.
      const double norm = std::sqrt(candidate.fx * candidate.fx + candidate.fy * candidate.fy);
      const double fx = candidate.fx + f * candidate.fx / norm;
      const double fy = candidate.fy + f * candidate.fy / norm;
      // Both focal lengths must respect the bounds, otherwise both keep their values; clamping
      // just one would change the ratio.
      const bool within = (!candidate.has_focal_upper_bound ||
                           (fx <= candidate.focal_upper_bound && fy <= candidate.focal_upper_bound)) &&
                          (!candidate.has_focal_lower_bound ||
                           (fx >= candidate.focal_lower_bound && fy >= candidate.focal_lower_bound));
      candidate.candidate_fx = within ? fx : candidate.fx;
      candidate.candidate_fy = within ? fy : candidate.fy;
      focal_sum += f;
    }
  }
  for (size_t p = 0; p < points_.size(); ++p) {
    PointBlock& point = points_[p];
    if (point.fixed) {
      point.candidate_position = point.position;
      continue;
    }
    point.candidate_position = point.position + point_steps_[p];
    point_measure += point_steps_[p] * point_steps_[p];
  }
  // With no updated camera this is 0/0: a problem without a free camera never
  // passes the convergence check.
  const double f2 = static_cast<double>(updated) * updated;
  // The square of the mean focal step: steps 2 and 4 give 36/4 = 9. With 6 parameters the measure
  // is 0 as long as a camera was updated. The NaN of the case without one makes run() throw
  // internally and return 1.
  focal_measure = (P == 7 ? focal_sum * focal_sum : 0.0) / f2;
}

template <int P>
double BasicBundleAdjuster<P>::total_cost() const {
  // Reads only candidates, so make_candidates must have run. The threshold stays that of the
  // linearisation; estimating it anew would change the cost function between the two sides of the
  // comparison.
  double cost = 0;
  for (const MeasurementType& m : measurements_) {
    const CameraBlock<P>& camera = cameras_[m.camera_index];
    const TooN::Vector<3> x = camera.candidate_pose * points_[m.point_index].candidate_position;
    if (x[2] <= 0) {
      cost += kBehindCameraCost;
      continue;
    }
    // The focal adjuster costs its candidates with the current model.
    const TooN::Vector<2> residual = m.scale * (m.observed - camera.camera_model.project(x));
    cost += Tukey::objective_score(residual * residual, sigma_squared_);
  }
  return cost;
}

template <int P>
void BasicBundleAdjuster<P>::accept_candidates() {
  for (CameraBlock<P>& camera : cameras_) {
    // Only cameras with columns had a candidate model filled in by make_candidates; copying it for
    // the others would replace their model with an unrelated one.
    if (P == 7 && camera.column_offset >= 0) {
      vision::CameraModel& model = camera.candidate_camera_model;
      model.fx = model.candidate_fx;
      model.fy = model.candidate_fy;
      // The inverses and the maximum angles depend on the focal lengths and have to follow them
      // before the model is used again.
      model.inv_fx = 1 / model.fx;
      model.inv_fy = 1 / model.fy;
      model.update_max_angles();
      camera.camera_model = model;
    }
    camera.pose = camera.candidate_pose;
  }
  for (PointBlock& point : points_) point.position = point.candidate_position;
}

// ---- The iteration ----

template <int P>
int BasicBundleAdjuster<P>::run() {
  return run(nullptr);
}

// Returns 0 on convergence, 2 if it stopped at the iteration limit or on request after at least
// one accepted step, and 1 if no step was accepted by then or the solution failed. iteration_ is
// not reset here, so a further call continues the count.
template <int P>
int BasicBundleAdjuster<P>::run(const std::atomic<bool>* abort) {
  if (!added_.empty()) {
    // The blocks are made once, at their final number.
    measurements_.reserve(measurements_.size() + added_.size());
    for (const Observation& o : added_)
      measurements_.push_back(MeasurementType(o.x, o.y, o.camera, o.point, o.variance));
    // Swapping with an empty vector releases the queue's memory, which clear() would keep. It also
    // keeps a second run() from adding the same measurements again.
    std::vector<Observation>().swap(added_);
  }
  // These three checks stand outside the try block, so an empty problem reaches the caller as an
  // exception, while failures during the iteration become the return value 1.
  if (measurements_.empty()) throw BundleAdjusterException("No measurements were added");
  if (points_.empty()) throw BundleAdjusterException("No points were added");
  if (cameras_.empty()) throw BundleAdjusterException("No cameras were added");

  // Consecutive rejections raise the damping ever faster: from 0.001 with a factor of 10 it goes
  // to 0.01, 0.2 and 8.
  const auto raise_damping = [this]() {
    lambda_ *= lambda_factor_;
    lambda_factor_ *= 2;
  };

  try {
    build_tables();
    bool converged = false;
    bool accepted = false;
    for (;;) {
      // Tested before the limit and the abort flag, so convergence in the last permitted iteration
      // still returns 0.
      if (converged) return 0;
      if (aborted(abort) || iteration_ >= max_iterations_) return accepted ? 2 : 1;

      for (PointBlock& point : points_) {
        point.V = TooN::Zeros;
        point.gradient = TooN::Zeros;
      }
      for (CameraBlock<P>& camera : cameras_)
        if (!camera.excluded) {
          camera.U = TooN::Zeros;
          camera.gradient = TooN::Zeros;
        }
      compute_residuals();
      const double old_cost = linearise_all();
      old_cost_ = old_cost;
      // Capping happens once, in the first iteration, since it needs the V sums just accumulated.
      if (cap_pending_) {
        cap_observations();
        cap_pending_ = false;
      }

      const int n = P * free_cameras_;
      point_steps_.resize(points_.size());
      // Infinity lets the first attempt start and, if no attempt yields a cost, prevents the
      // acceptance below.
      double new_cost = std::numeric_limits<double>::infinity();
      int attempts = 0;
      while (new_cost > old_cost && attempts < max_iterations_ && !converged && !aborted(abort)) {
        ++attempts;
        // An attempt repeats only what depends on the damping: the point inverses and the reduced
        // system. The residuals and derivatives stay valid because the current values have not
        // moved.
        for (PointBlock& point : points_) point.invert(lambda_);
        system_.resize_and_zero(n);
        camera_step_.assign(static_cast<size_t>(n), 0.0);
        build_reduced_system();
        const int factored = system_.factor();
        if (factored < 0) return 1;
        if (factored > 0) {
          // Not positive definite at this damping: reject the attempt as if the
          // cost had risen; more damping makes the diagonal dominate.
          raise_damping();
          // new_cost still exceeds old_cost here, so the loop tries again until the attempts run
          // out or an abort is requested.
          continue;
        }
        if (system_.solve(camera_step_.data()) != 0) return 1;
        update_points();
        double point_measure, position_measure, rotation_measure, focal_measure;
        make_candidates(point_measure, position_measure, rotation_measure, focal_measure);
        new_cost = total_cost();
        if (!std::isfinite(new_cost)) return 1;
        if (!all_finite(point_measure, position_measure, rotation_measure, focal_measure))
          throw BundleAdjusterException("Nan in convergence check");
        // Tested whether or not the cost fell: a tiny step that raises the cost also ends the run
        // with 0, but its candidates are not accepted.
        converged = point_measure < point_convergence_threshold_ &&
                    position_measure < camera_pos_convergence_threshold_ &&
                    rotation_measure < camera_rot_convergence_threshold_ &&
                    focal_measure < focal_convergence_threshold_;
        if (new_cost > old_cost) raise_damping();
      }
      // An equal cost counts as success, so a problem already at its minimum can still accept its
      // step.
      if (new_cost <= old_cost) {
        // The damping falls by the configured factor after every accepted step.
        lambda_ /= configured_lambda_factor_;
        lambda_factor_ = configured_lambda_factor_;
        accept_candidates();
        accepted = true;
      }
      // Outliers go only now, after both costs were summed over the same measurements, and they go
      // even if every attempt was rejected. The rebuilt tables serve the next iteration.
      remove_measurements([](const MeasurementType& m) { return m.outlier; });
      ++iteration_;
    }
  } catch (const BundleAdjusterException&) {
    // Steps accepted in earlier iterations remain in the cameras and points.
    return 1;
  }
}

// The member templates are defined in this source file, so other users can link only against these
// two sizes: 6 pose parameters, or 7 with the focal step.
template class BasicBundleAdjuster<6>;
template class BasicBundleAdjuster<7>;

}  // namespace bundleadjuster
