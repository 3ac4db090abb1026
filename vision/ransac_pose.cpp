#include "vision/ransac_pose.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "config/config.h"
#include "vision/epnp.h"
#include "vision/pose_matrix.h"
#include "vision/preemptive_ransac.h"
#include "vision/random.h"
#include "vision/three_point_pose.h"
#include "vision/two_point_pose.h"

namespace vision {

namespace {

// The four keys with one variant's defaults.
struct RansacPoseSettings {
  double threshold;
  unsigned hypotheses;
  unsigned block_size;
  bool refine_pose;
};

RansacPoseSettings read_settings(double threshold, bool refine_pose) {
  RansacPoseSettings settings;
  settings.threshold = slam::global_config.get_double("vision.ransac_pose_estimate.threshold", threshold);
  // A negative count from the configuration means no hypotheses, not four billion.
  settings.hypotheses = static_cast<unsigned>(
      std::max(slam::global_config.get_int("vision.ransac_pose_estimate.hypotheses", 200), 0));
  settings.block_size = static_cast<unsigned>(
      std::max(slam::global_config.get_int("vision.ransac_pose_estimate.block_size", 200), 0));
  settings.refine_pose = slam::global_config.get_bool("vision.ransac_pose_estimate.refine_pose", refine_pose);
  return settings;
}

// Refits the pose with EPnP over the flagged correspondences: their points and the
// pixels of their rays. The refit is kept only when it fits those pixels at least as
// well as the RANSAC pose: on very few points (four leave EPnP a four-dimensional null
// space) its linearised start can miss the pose altogether, and a success must not
// come back with a pose worse than the one that earned it.
void refine_with_epnp(TooN::SE3<double>& pose, const std::vector<PoseCorrespondence>& correspondences,
                      const std::vector<bool>& inliers, int count, const CameraModel& camera) {
  TooN::Matrix<TooN::Dynamic, 3> points(count, 3);
  TooN::Matrix<TooN::Dynamic, 2> pixels(count, 2);
  int row = 0;
  for (std::size_t i = 0; i < correspondences.size() && row < count; ++i) {
    if (!inliers[i]) continue;
    points[row] = correspondences[i].point;
    pixels[row] = camera.project(correspondences[i].ray);
    ++row;
  }
  TooN::SE3<double> refit = pose;
  const double refit_error = estimate_pose_epnp(points, pixels, camera, refit);
  if (refit_error <= mean_squared_reprojection_error(points, pixels, camera, pose)) pose = refit;
}

}  // namespace

bool is_inlier(const TooN::SE3<double>& pose, const PoseCorrespondence& c, double threshold) {
  const TooN::Vector<3> p = pose.get_rotation().get_matrix() * c.point + pose.get_translation();
  return 1 - (p * c.ray) / std::sqrt(p * p) <= threshold * c.threshold_scale;
}

double pose_correspondence_weight(const PoseCorrespondence& c) { return c.weight; }

bool three_point_hypothesis(TooN::SE3<double>& slot, const std::vector<PoseCorrespondence>& sample,
                            std::vector<TooN::SE3<double>>& candidates) {
  candidates.clear();
  TooN::Matrix<3> points, rays;
  for (int i = 0; i < 3; ++i) {
    points[i] = sample[i].point;
    rays[i] = sample[i].ray;
  }
  const int n = pose_from_three_points(points, rays, candidates);
  if (n == 0) return false;
  slot = candidates[random_int() % n];
  return true;
}

bool two_point_vertical_hypothesis(TooN::SE3<double>& slot,
                                   const std::vector<PoseCorrespondence>& sample,
                                   TwoPointVerticalState& state) {
  const TooN::Vector<3>& r1 = sample[0].ray;
  const TooN::Vector<3>& r2 = sample[1].ray;
  solve_pose_candidates(TooN::makeVector(r1[0] / r1[2], r1[1] / r1[2]),
                        TooN::makeVector(r2[0] / r2[2], r2[1] / r2[2]), sample[0].point, sample[1].point,
                        state.rc, state.candidates);
  if (state.candidates.empty()) return false;
  const TooN::SE3<double>& pick = state.candidates[random_int() % state.candidates.size()];
  slot = make_pose(state.rc * pick.get_rotation().get_matrix(), pick.get_translation());
  return true;
}

int preemptive_ransac_with_gravity(const std::vector<PoseCorrespondence>& correspondences,
                                   const double& threshold, unsigned num_hypotheses,
                                   unsigned block_size, TooN::SE3<double>& pose,
                                   std::vector<bool>& inliers, TwoPointVerticalState& state,
                                   bool* hypothesis_found) {
  return preemptive_ransac<two_point_vertical_hypothesis>(correspondences, pose_correspondence_weight,
                                                          threshold, num_hypotheses, block_size, pose,
                                                          inliers, state, 2, hypothesis_found);
}

void ransac_pose_estimate(TooN::SE3<double>& pose,
                          const std::vector<PoseCorrespondence>& correspondences, bool& success,
                          const CameraModel& camera, std::vector<bool>& inliers) {
  pose = TooN::SE3<double>();
  success = false;
  try {
    const RansacPoseSettings settings = read_settings(4e-05, true);
    if (correspondences.size() < 5) return;

    std::vector<TooN::SE3<double>> candidates;
    candidates.reserve(4);
    bool found = false;
    const int count = preemptive_ransac<three_point_hypothesis>(
        correspondences, pose_correspondence_weight, settings.threshold, settings.hypotheses,
        settings.block_size, pose, inliers, candidates, 3, &found);
    success = found && count >= 5;
    // A refit of a failed estimate would not be used.
    if (success && settings.refine_pose) refine_with_epnp(pose, correspondences, inliers, count, camera);
  } catch (const std::exception&) {
    // Only allocations can throw here; the estimate runs on a worker thread, which an
    // escaping exception would end.
    pose = TooN::SE3<double>();
    success = false;
  }
}

void ransac_pose_estimate_with_gravity(TooN::SE3<double>& pose,
                                       std::vector<PoseCorrespondence>& correspondences,
                                       bool& success, const CameraModel& camera,
                                       std::vector<bool>& inliers, TooN::Vector<3> gravity_in_camera,
                                       TooN::Vector<3> gravity_in_world) {
  pose = TooN::SE3<double>();
  success = false;
  try {
    // A world frame whose gravity points along +y; every camera rotation that agrees
    // with both readings is then R_c·R_y(θ).
    TooN::Matrix<3> world_to_vertical;
    frame_from_gravity(world_to_vertical, gravity_in_world, {0, 1, 0});
    for (PoseCorrespondence& c : correspondences) c.point = world_to_vertical * c.point;
    TwoPointVerticalState state;
    rotation_between_directions(state.rc, {0, 1, 0}, gravity_in_camera);

    const RansacPoseSettings settings = read_settings(5e-05, false);
    if (correspondences.size() < 4) return;

    state.candidates.reserve(2);
    bool found = false;
    const int count = preemptive_ransac_with_gravity(correspondences, settings.threshold,
                                                     settings.hypotheses, settings.block_size, pose,
                                                     inliers, state, &found);
    success = found && count >= 4;
    if (success && settings.refine_pose) refine_with_epnp(pose, correspondences, inliers, count, camera);
    pose = make_pose(pose.get_rotation().get_matrix() * world_to_vertical, pose.get_translation());
  } catch (const std::exception&) {
    pose = TooN::SE3<double>();
    success = false;
  }
}

}  // namespace vision
