// Sparse Levenberg-Marquardt bundle adjusters.
//
// BundleAdjuster refines the poses of cameras (P = 6 parameters each) and the
// positions of the 3-D points they observe; FocalBundleAdjuster also steps each
// camera's focal lengths (P = 7). Both are BasicBundleAdjuster<P>; only the
// focal column of the Jacobian, the focal candidate and the focal convergence
// measure depend on P.
//
// The cost is Σ ρ(e_m) over the measurements m, with e_m = s²·|observed −
// projected|² (s = 1/2^level, so errors count in pixels of the measurement's
// level) and ρ Tukey's biweight of threshold σ² (tukey.h), re-estimated at every
// iteration; a measurement whose point lies behind its camera costs 1.
//
// One attempt solves the damped normal equations
//
//   [ U*  W  ] [δc]   [ε_c]      U_j = Σ J_cᵀJ_c,  V_i = Σ J_pᵀJ_p,  W_ij = J_cᵀJ_p,
//   [ Wᵀ  V* ] [δp] = [ε_p]      ε_c = Σ J_cᵀr,    ε_p = Σ J_pᵀr,
//
// where J_c and J_p are the rows of a measurement weighted by s·√w, r =
// s·√w·(observed − projected), and * multiplies every diagonal entry by 1 + λ.
// The points are eliminated block by block (the Schur complement), leaving the
// reduced camera system
//
//   S·δc = e,   S_jj = U*_j − Σ_i W_ij V*_i⁻¹ W_ijᵀ,   S_jk = −Σ_i W_ij V*_i⁻¹ W_ikᵀ,
//               e_j  = ε_cj − Σ_i W_ij V*_i⁻¹ ε_pi,
//
// solved by a dense Cholesky factorisation, and the point steps follow by
// back-substitution
//
//   δp_i = V*_i⁻¹ (ε_pi − Σ_j W_ijᵀ δc_j).
//
// Sums over i run over the free points only: a fixed point is not eliminated, its
// measurements add to U_j and ε_cj alone (they constrain the camera as a known
// point does), and it takes no step. Sums over j run over the cameras that are
// neither fixed nor excluded. A camera without a usable measurement gets S_jj = I
// and e_j = 0, so it keeps its pose. The candidates are exp(δc_j)·pose_j and
// position_i + δp_i; a candidate whose cost is not above the current one is
// accepted and λ falls, otherwise λ rises and the attempt is repeated.
//
// Use: construct (reads the bundleadjuster.* keys), add all points, then each
// camera followed by its measurements, run once, read the results by id. An
// adjuster is used by one thread; the only outside input during run is the abort
// flag, which another thread may set.
#ifndef ORBWEAVE_BUNDLEADJUSTER_BUNDLE_ADJUSTER_H
#define ORBWEAVE_BUNDLEADJUSTER_BUNDLE_ADJUSTER_H

#include <atomic>
#include <set>
#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include "bundleadjuster/cholesky.h"
#include "bundleadjuster/problem.h"
#include "vision/camera_model.h"

namespace bundleadjuster {

template <int P>
class BasicBundleAdjuster {
 public:
  static_assert(P == 6 || P == 7, "six pose parameters, optionally a focal step");
  typedef MeasurementBlock<P> MeasurementType;

  // An empty problem. `observation_cap` ≥ 1 limits every point to that many
  // measurements, dropping the least informative ones once, in the first
  // iteration; 0 or less never caps. Reads, with the double getter and default 0:
  // bundleadjuster.lambda, .lambda_factor, .max_iterations (truncated to int; it
  // bounds both the iterations and the attempts of one iteration),
  // .point_convergence_threshold, .camera_pos_convergence_threshold,
  // .camera_rot_convergence_threshold, .focal_convergence_threshold.
  explicit BasicBundleAdjuster(int observation_cap);

  // ---- Building the problem ----
  // Appends a point block under `id` and returns its index. A repeated id points
  // at the new block; the older one stays in the problem under no id. Throws
  // "Invalid point id" for a negative id.
  int add_point(const TooN::Vector<3>& position, int id, bool fixed);
  // Appends a camera block under `id` (repeated ids as for points). Throws
  // "Invalid camera id" for a negative id.
  void add_camera(const TooN::SE3<double>& pose, const vision::CameraModel& camera_model, int id, bool fixed);
  // Appends an observation at level-0 pixel (x, y) with the given variance
  // (4^level for a pyramid level; must be positive). Throws, leaving the problem
  // unchanged, "Invalid point index <index> for id <id> (point vector size is <n>)"
  // when the point id has no block (tested first), and "Invalid camera index
  // <index> (camera vector size is <n>)" when the camera id has none.
  void add_measurement(int camera_id, int point_id, double x, double y, double variance);

  // ---- Running ----
  // Iterates until convergence (0), or until the iteration limit or the abort
  // flag (2 after an accepted step, else 1); 1 also when the run fails
  // numerically. Throws "No measurements were added", "No points were added" or
  // "No cameras were added" (in this order) before any work. `abort` may be null;
  // it is read at the start of every iteration and before every attempt.
  int run();
  int run(const std::atomic<bool>* abort);

  // ---- Results ----
  // (camera id, point id) of every measurement the run removed (outliers and
  // capped ones), in the order of removal.
  const std::vector<std::pair<int, int> >& results() const { return removed_; }
  // Whether the problem holds a point (camera) under the id.
  bool has_point(int id) const { return point_index(id) >= 0; }
  bool has_camera(int id) const { return camera_index(id) >= 0; }
  // Throw "Invalid point id" / "Invalid camera id" for an id without a block.
  const PointBlock& get_point(int id) const;
  const CameraBlock<P>& get_camera(int id) const;
  vision::CameraModel get_camera_model(int id) const;
  // Ids of the cameras the observation cap excluded.
  std::set<int> collect_flagged_cameras() const;

  // ---- State between iterations, for inspection ----
  int iterations() const { return iteration_; }
  double sigma_squared() const { return sigma_squared_; }
  double lambda() const { return lambda_; }
  double lambda_factor() const { return lambda_factor_; }
  // The cost of the current values at the start of the last iteration.
  double old_cost() const { return old_cost_; }

 private:
  // A (camera or point index, measurement index) entry of a lookup table.
  struct TableEntry {
    int index;
    int measurement;
  };

  bool aborted(const std::atomic<bool>* abort) const { return abort != nullptr && abort->load(); }
  int point_index(int id) const;
  int camera_index(int id) const;

  // Lookup tables from the measurement list, and the camera sets and pairs of the
  // points.
  void build_tables();
  void build_camera_pairs();
  bool usable(int measurement) const { return measurement >= 0 && !measurements_[measurement].outlier; }

  // The first part of every iteration: camera-frame points, residuals, squared
  // errors, σ².
  void compute_residuals();
  // Then: robust weights, linearisation and the cost of the current values.
  double linearise_all();
  void linearise(MeasurementType& m, double weight);
  // Drops the least informative measurements of points measured more than the cap.
  void cap_observations();
  // Removes flagged measurements from the list (recording them) and rebuilds the
  // tables when any was flagged.
  template <class Predicate>
  void remove_measurements(Predicate flagged);
  void assign_column_offsets();

  void build_reduced_system();
  void update_points();
  // Candidates from the steps; fills the convergence measures.
  void make_candidates(double& point_measure, double& position_measure, double& rotation_measure,
                       double& focal_measure);
  double total_cost() const;
  void accept_candidates();

  // The observations added since the last run, kept small: run makes them
  // measurement blocks in one allocation of the final size rather than growing the
  // large blocks one by one (BM_BundleAdjustLocal10Keyframes2000Points: growing
  // them tripled the time on a machine with slow page faults).
  struct Observation {
    double x;
    double y;
    double variance;
    int camera;
    int point;
  };
  std::vector<Observation> added_;

  std::vector<PointBlock> points_;
  std::vector<MeasurementType> measurements_;
  std::vector<CameraBlock<P> > cameras_;
  int iteration_;
  double sigma_squared_;
  // Per camera: its measurements by ascending point index. Per point: by
  // ascending camera index.
  std::vector<std::vector<TableEntry> > camera_table_;
  std::vector<std::vector<TableEntry> > point_table_;
  int observation_cap_;
  bool cap_pending_;
  int free_cameras_;
  std::vector<std::pair<int, int> > removed_;
  std::vector<int> point_ids_;
  std::vector<int> camera_ids_;

  double lambda_;
  double lambda_factor_;
  double configured_lambda_factor_;
  int max_iterations_;
  double point_convergence_threshold_;
  double camera_pos_convergence_threshold_;
  double camera_rot_convergence_threshold_;
  double focal_convergence_threshold_;
  double old_cost_;

  // Scratch of an attempt, reused across attempts and iterations.
  Cholesky system_;
  std::vector<double> camera_step_;
  std::vector<TooN::Vector<3> > point_steps_;
  // The usable measurements of the point being eliminated, with y = (W_ij·V*_i⁻¹)ᵀ.
  struct PointTerm {
    int camera;
    int offset;
    const TooN::Matrix<P, 3>* w;
    TooN::Matrix<3, P> y;
  };
  std::vector<PointTerm> point_terms_;
  std::vector<double> squared_errors_;
};

typedef BasicBundleAdjuster<6> BundleAdjuster;
typedef BasicBundleAdjuster<7> FocalBundleAdjuster;

extern template class BasicBundleAdjuster<6>;
extern template class BasicBundleAdjuster<7>;

}  // namespace bundleadjuster

#endif  // ORBWEAVE_BUNDLEADJUSTER_BUNDLE_ADJUSTER_H
