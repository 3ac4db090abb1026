// Pose updates and tracking quality: the robust steps during and after the
// search, inlier classification and point statistics, the tests that decide
// whether a frame is tracked, the velocity and gyro bias, the border
// emptiness, the rotation onto gravity and the closest-keyframe search.
#include <algorithm>
#include <cmath>
#include <limits>
#include <iostream>
#include <numeric>
#include <sstream>

#include <TooN/SymEigen.h>

#include "config/config.h"
#include "config/debug_settings.h"
#include "slam/mapping/mapper.h"
#include "slam/tracking/tracker_impl.h"
#include "vision/epnp.h"
#include "vision/pose_matrix.h"

namespace slam {

namespace {

// The gyroscope bias of the process, shared by every tracker (frame thread only).
TooN::Vector<3> g_gyro_bias = TooN::Zeros;

// Damping of the pose steps outside re-initialisation.
const double kNormalDamping = 0.8;
// Upper bound of the robust variance during the search and the early final
// steps (normalised units); the last five steps use max_inlier_variance.
const double kSearchVarianceLimit = 0.1;
// Accepted matches after which the pose is updated during the search, and the
// search radius afterwards.
const int kMinMatchesForUpdate = 16;
const int kRefinedSearchDelta = 5;
// Pose steps during the search: three, a fourth when re-initialising, and six
// more in a re-initialisation's first pass, which then starts its second pass.
const int kSearchSteps = 3;
const int kFirstPassExtraSteps = 6;
// Final steps: at least this many, and this many more when re-initialising; the
// last kLooseSteps use the wider variance bound.
const int kMinFinalSteps = 15;
const int kReinitializationExtraSteps = 15;
const int kLooseSteps = 5;
// Levenberg-Marquardt attempts after the final steps.
const int kRefineAttempts = 10;
// The still test: at least this many of the frame's matches found in the
// anchor frame too, and their median distance from where they were found
// there below this many level-0 pixels (sensor noise moves a found corner by
// a tenth of a pixel or so; a camera in motion moves it by more).
const int kMinStillMatches = 20;
const double kStillImagePixels = 0.25;
// Up to this median image motion (level-0 pixels) the step from the frame
// before's pose keeps only what stands out of the fit's noise by more than
// kStepNoiseFactor standard deviations (see limit_small_step).
const double kLimitedStepPixels = 0.5;
const double kStepNoiseFactor = 3.0;
// An inlier's Tukey weight (1 − e/c²)² must exceed this.
const double kMinInlierWeight = 0.1;
// A point is marked bad when more than half of over this many observations were
// outliers while the pose fitted this well.
const int kMinObservationsForOutlier = 10;
const double kMaxPoseVarianceForOutlier = 1e-5;
// Gravity test: the largest squared disagreement between the device gravity and
// the map's down direction, tested only while turning slower than 1 rad/s.
const double kMaxGravityError = 0.0024;
const double kMaxRotationRateSquaredForGravity = 1.0;
// Quality: inlier counts and the largest reprojection error.
const int kMinInliersWithoutHistory = 15;
const int kMinGoodFramesForFewInliers = 3;
const int kMinInliers = 5;
const double kMinInlierRatio = 0.5;
const double kMaxReprojectionErrorPx = 1.0;
// Velocity: motion is measured when the pose fits this well, and each
// component becomes (0.6·measured + 0.4·old)·0.95.
const double kMaxPoseVarianceForMotion = 2e-5;
const double kMeasuredWeight = 0.6;
const double kOldWeight = 0.4;
const double kVelocityDecay = 0.95;
// Gyro bias: learned from a raw gyroscope while the pose fits very well and the
// device turns slower than 0.15 rad/s.
const double kMaxPoseVarianceForBias = 1e-6;
const double kMaxRateSquaredForBias = 0.0225;
const double kBiasKeep = 0.98;
// An unconfirmed pose: the inliers must be at least this part of the searched
// points, and the camera's down direction within this angle of the measured one.
const double kMinConfirmationFoundRatio = 0.3;
const double kMaxConfirmationTiltCosine = 0.9659258262890683;  // cos 15°
// Border emptiness: full when fewer matches than this were accepted.
const int kMinMatchesForBorders = 25;
const double kBorderKeep = 0.6;

bool all_finite_direction(const TooN::Vector<3>& v) { return vision::all_finite(v) && v * v > 0; }

// The rotation that takes direction a onto direction b, about a × b (about a
// perpendicular axis for opposite directions).
TooN::SO3<double> rotation_onto(const TooN::Vector<3>& a, const TooN::Vector<3>& b) {
  const TooN::Vector<3> ua = TooN::unit(a), ub = TooN::unit(b);
  const TooN::Vector<3> axis = ua ^ ub;
  const double s = TooN::norm(axis), c = ua * ub;
  if (s < 1e-12) {
    if (c > 0) return TooN::SO3<double>();
    TooN::Vector<3> p = std::abs(ua[0]) < 0.9 ? TooN::makeVector(1.0, 0.0, 0.0) : TooN::makeVector(0.0, 1.0, 0.0);
    p = TooN::unit(p - (p * ua) * ua);
    return TooN::SO3<double>::exp(M_PI * p);
  }
  return TooN::SO3<double>::exp(axis * (std::atan2(s, c) / s));
}

}  // namespace

TooN::Vector<3> Tracker::gyro_bias() { return g_gyro_bias; }

void Tracker::reset_gyro_bias() { g_gyro_bias = TooN::Zeros; }

bool Tracker::Impl::run_pass(const Frame& frame, Pass& pass) {
  ++passes;
  frame_measurements.clear();
  frame_sources.clear();
  optimizer.measurements.clear();
  std::fill(accepted_per_level.begin(), accepted_per_level.end(), 0);
  std::fill(found_per_level.begin(), found_per_level.end(), 0);
  keyframe_counts.assign(map->cameras.size(), 0);

  const double reinitialization_damping = global_config.get_double("slam.tracker.pose_prior_reinitialed", 0.01);
  const int search_delta = global_config.get_int("slam.tracker.search_delta", 10);
  const int relocalization_delta = global_config.get_int("slam.tracker.relocalization_search_delta", 15);
  pass.const_term_factor = global_config.get_double("slam.tracker.const_term_factor", 0.8);
  pass.lambda = pass.reinitializing ? reinitialization_damping : kNormalDamping;
  pass.delta = pass.reinitializing ? relocalization_delta : search_delta;
  pass.watched = debug_settings.debug_point_id;
  pass.total = 0;
  pass.searched = 0;

  choose_search_points(*frame.camera);
  make_candidates(*frame.camera, pass.watched);
  const int finest = std::max(0, min_search_scale);
  bool updated = false;
  for (int level = SIFT::Pyramid::kNumLevels - 1; level >= finest; --level) {
    search_level(frame, pass, level);
    if (!updated && pass.total >= kMinMatchesForUpdate) {
      updated = true;
      if (update_during_search(frame, pass)) return true;
    }
    if (!full_search && pass.total >= max_track_total) break;
  }
  return false;
}

double Tracker::Impl::pose_step(const Frame& frame, double lambda, double upper_variance) {
  return optimizer.build_system(lambda, min_inlier_variance, upper_variance, frame.gravity_prior, pose, residuals,
                                jacobians, squared_errors);
}

bool Tracker::Impl::update_during_search(const Frame& frame, Pass& pass) {
  for (int i = 0; i < kSearchSteps; ++i) pose_variance = pose_step(frame, pass.lambda, kSearchVarianceLimit);
  if (!pass.reinitializing) {
    pass.delta = kRefinedSearchDelta;
    return false;
  }
  pose_variance = pose_step(frame, pass.lambda, kSearchVarianceLimit);
  if (pass.second) {
    pass.delta = kRefinedSearchDelta;
    return false;
  }
  for (int i = 0; i < kFirstPassExtraSteps; ++i)
    pose_variance = pose_step(frame, pass.lambda, kSearchVarianceLimit);
  return true;
}

int Tracker::Impl::num_final_steps(bool reinitializing) const {
  return std::max(min_final_pose_update_iterations, kMinFinalSteps) +
         (reinitializing ? kReinitializationExtraSteps : 0);
}

void Tracker::Impl::final_update(const Frame& frame, const Pass& pass) {
  // The keyframe that shares most of this pass's matches (the first of equals).
  int best_index = -1, best_count = 0;
  for (size_t i = 0; i < keyframe_counts.size(); ++i)
    if (keyframe_counts[i] > best_count) {
      best_count = keyframe_counts[i];
      best_index = static_cast<int>(i);
    }
  if (best_index >= 0) closest_keyframe_id = map->cameras[best_index].id;

  if (std::accumulate(accepted_per_level.begin(), accepted_per_level.end(), 0) > 0) {
    if (reinitialize && debug_settings.epnp_pose_reinit) {
      // Every measurement's point is in the map: it was matched in this pass.
      const int n = static_cast<int>(frame_measurements.size());
      TooN::Matrix<TooN::Dynamic, 3> world(n, 3);
      TooN::Matrix<TooN::Dynamic, 2> image(n, 2);
      for (int i = 0; i < n; ++i) {
        const Measurement& m = frame_measurements[i];
        world[i] = map->points[map->point_index(m.point_id)].position;
        image[i] = TooN::makeVector(SIFT::level_coordinate(m.image_position[0], m.level(), 0),
                                    SIFT::level_coordinate(m.image_position[1], m.level(), 0));
      }
      vision::estimate_pose_epnp(world, image, *frame.camera, pose);
    }
    const int steps = num_final_steps(pass.reinitializing);
    for (int i = 0; i < steps; ++i)
      pose_variance =
          pose_step(frame, pass.lambda, i < steps - kLooseSteps ? kSearchVarianceLimit : max_inlier_variance);
    // The damped steps stop short of the optimum along directions that the
    // matches pin down weakly (a sideways shift against a turn), leaving the
    // pose near its prediction there: a prediction off by a wrong velocity
    // then drifts the pose by centimetres per frame while the fit looks good.
    // Levenberg-Marquardt steps, with the last step's robust threshold, finish
    // the minimisation. With fewer matches than certain tracking needs the
    // minimum itself is poorly determined, and the damped pose, held near the
    // prediction, is kept.
    if (static_cast<int>(optimizer.measurements.size()) >= num_inliers_for_certain_tracking)
      optimizer.refine(pose, pass.lambda, squared_errors.scale, frame.gravity_prior, kRefineAttempts);
  }
  final_pose_update(frame, pass.lambda);
  hold_still_pose(pass);
  const vision::CameraModel& camera = *frame.camera;
  reprojection_error_px =
      std::sqrt(pose_variance) / std::sqrt(camera.inv_fx * camera.inv_fx + camera.inv_fy * camera.inv_fy);
}

void Tracker::Impl::hold_still_pose(const Pass& pass) {
  // The pose moves only when the image shows the camera moving. Where the
  // matches pin the pose down no better than their noise, a camera standing
  // still would otherwise wander with the points each frame happens to match
  // (and the motion model carry the wander on). A target trained from a
  // photograph taken off the print's axis is such a case: its points fit no
  // camera exactly, the fit has two shallow minima a fifth of the target's
  // width apart (the two ways the plane can be tilted to look like the
  // print), and the pose of a still camera crept and flipped between them. So
  // when the points of this frame lie where they lay in the frame whose pose
  // was last taken (median distance below kStillImagePixels), the pose stays.
  // Distances are measured from that frame, not the one before: a camera
  // moving slowly moves the pose once its image has moved that far. A pose
  // being found again (re-initialisation, an unconfirmed pose) is not held.
  // A point is compared only where the same keyframe's template found it in
  // both frames: another template finds the point a fraction of a pixel
  // elsewhere in an image that has not moved (a keyframe added at the
  // camera's place takes the search of the points it measures over from the
  // target's own image, whose templates, trained from an off-axis photograph,
  // lie a few tenths of a pixel off), which is no motion of the camera. Such
  // a point's place under its new template becomes its anchor when the pose
  // is held.
  // The fit's noise is not only below kStillImagePixels: with sensor noise
  // such a view's fitted pose scatters by a few percent of the target's width
  // and a degree or more from frame to frame while its points move a fifth of
  // a pixel. A frame whose image moved a little more than the hold allows, or
  // whose points the anchor frame's templates no longer found (a keyframe
  // added at the camera's place), took the whole scatter as a step of the
  // camera. So after a frame that showed the camera still (held, or whose
  // step kept nothing), below kLimitedStepPixels (measured over
  // every anchored point when too few were found by the same templates), the
  // step keeps only what stands out of that noise. A camera in motion (the
  // frame before not held) is followed by the fit as it is: dropping its
  // steps' weak components frame after frame would leave its pose behind.
  const bool still_before = camera_still;
  camera_still = false;
  pose_held = false;
  fitted_pose = pose;
  if (!still_hold || anchor_stamp < 0 || map->serial != anchor_serial || pass.reinitializing) return;
  anchor_distances.clear();
  for (size_t i = 0; i < frame_measurements.size(); ++i) {
    const Measurement& m = frame_measurements[i];
    if (m.point_id >= anchor_positions.size()) continue;
    const AnchorPosition& anchor = anchor_positions[m.point_id];
    if (anchor.stamp != anchor_stamp || anchor.source != frame_sources[i]) continue;
    const int level = m.level();
    const double dx = SIFT::level_coordinate(m.image_position[0], level, 0) - anchor.x;
    const double dy = SIFT::level_coordinate(m.image_position[1], level, 0) - anchor.y;
    anchor_distances.push_back(static_cast<float>(std::sqrt(dx * dx + dy * dy)));
  }
  if (static_cast<int>(anchor_distances.size()) < kMinStillMatches) {
    // Too few found by the same templates: the motion is measured over every
    // anchored point, whose templates add a few tenths of a pixel at most.
    anchor_distances.clear();
    for (size_t i = 0; i < frame_measurements.size(); ++i) {
      const Measurement& m = frame_measurements[i];
      if (m.point_id >= anchor_positions.size() || anchor_positions[m.point_id].stamp != anchor_stamp) continue;
      const AnchorPosition& anchor = anchor_positions[m.point_id];
      const int level = m.level();
      const double dx = SIFT::level_coordinate(m.image_position[0], level, 0) - anchor.x;
      const double dy = SIFT::level_coordinate(m.image_position[1], level, 0) - anchor.y;
      anchor_distances.push_back(static_cast<float>(std::sqrt(dx * dx + dy * dy)));
    }
    if (static_cast<int>(anchor_distances.size()) < kMinStillMatches) return;
    std::vector<float>::iterator all_middle = anchor_distances.begin() + anchor_distances.size() / 2;
    std::nth_element(anchor_distances.begin(), all_middle, anchor_distances.end());
    if (still_before && *all_middle < kLimitedStepPixels) camera_still = limit_small_step();
    return;
  }
  std::vector<float>::iterator middle = anchor_distances.begin() + anchor_distances.size() / 2;
  std::nth_element(anchor_distances.begin(), middle, anchor_distances.end());
  const double moved = *middle;
  if (!(moved < kStillImagePixels)) {
    if (still_before && moved < kLimitedStepPixels) camera_still = limit_small_step();
    return;
  }
  pose = previous_pose;
  pose_held = true;
  camera_still = true;
  for (size_t i = 0; i < frame_measurements.size(); ++i) {
    const Measurement& m = frame_measurements[i];
    if (m.point_id >= anchor_positions.size()) continue;
    AnchorPosition& anchor = anchor_positions[m.point_id];
    if (anchor.stamp == anchor_stamp && anchor.source != frame_sources[i]) set_anchor(anchor, m, frame_sources[i]);
  }
}

bool Tracker::Impl::limit_small_step() {
  // The frame's observations as the last step weighed them: their normal
  // matrix A (in the optimizer's scaled normalised units) and the mean squared
  // residual. The fitted pose scatters about the true one with covariance
  // proportional to A⁻¹, and a step between two such fits along an
  // eigenvector v of A (eigenvalue a) has a variance of about that mean
  // squared residual over a.
  const std::vector<PoseOptimizer::Measurement>& observations = optimizer.measurements;
  const double c2 = squared_errors.scale;
  TooN::Matrix<6> normal = TooN::Zeros;
  int used = 0;
  for (size_t i = 0; i < observations.size() && i < squared_errors.values.size(); ++i) {
    const double e = squared_errors.values[i];
    if (!(e <= c2)) continue;
    const double w = observations[i].weight * (1 - e / c2) * (1 - e / c2);
    if (!(w > 0)) continue;
    TooN::Vector<6> u, v;
    for (int k = 0; k < 6; ++k) {
      u[k] = jacobians[12 * i + k];
      v[k] = jacobians[12 * i + 6 + k];
    }
    normal += w * (u.as_col() * u.as_row() + v.as_col() * v.as_row());
    ++used;
  }
  if (used < 3 || !(pose_variance > 0)) return false;
  const TooN::SymEigen<6> eigen(normal);
  const TooN::Vector<6> step = (pose * previous_pose.inverse()).ln();
  if (!vision::all_finite(step) || !vision::all_finite(eigen.get_evalues())) return false;
  // A component of the step c is kept whole when it stands out of its
  // noise, c² > k²σ² (the camera moving), and dropped otherwise (the scatter
  // of a poorly determined direction): shortening a component that is kept
  // would leave a slowly moving camera's pose behind, frame after frame.
  TooN::Vector<6> kept = TooN::Zeros;
  bool nothing_kept = true;
  for (int i = 0; i < 6; ++i) {
    const TooN::Vector<6> direction = eigen.get_evectors()[i];
    const double c = direction * step;
    const double a = eigen.get_evalues()[i];
    if (!(a > 0)) continue;
    const double variance = kStepNoiseFactor * kStepNoiseFactor * pose_variance / a;
    if (c * c > variance) {
      kept += direction * c;
      nothing_kept = false;
    }
  }
  pose = TooN::SE3<double>::exp(kept) * previous_pose;
  return nothing_kept;
}

void Tracker::Impl::set_anchor(AnchorPosition& anchor, const Measurement& m, int source) {
  const int level = m.level();
  anchor.x = static_cast<float>(SIFT::level_coordinate(m.image_position[0], level, 0));
  anchor.y = static_cast<float>(SIFT::level_coordinate(m.image_position[1], level, 0));
  anchor.stamp = anchor_stamp;
  anchor.source = source;
}

void Tracker::Impl::set_still_anchor() {
  anchor_stamp = frame_count;
  anchor_serial = map->serial;
  for (size_t i = 0; i < frame_measurements.size(); ++i) {
    const Measurement& m = frame_measurements[i];
    if (m.point_id >= anchor_positions.size()) anchor_positions.resize(m.point_id + 1, AnchorPosition{0, 0, -1});
    set_anchor(anchor_positions[m.point_id], m, frame_sources[i]);
  }
}

void Tracker::Impl::final_pose_update(const Frame& frame, double lambda) {
  const std::vector<PoseOptimizer::Measurement>& observations = optimizer.measurements;
  if (!observations.empty()) pose_variance = pose_step(frame, lambda, max_inlier_variance);
  inlier_point_ids.clear();
  const double c2 = squared_errors.scale;
  for (size_t i = 0; i < observations.size(); ++i) {
    const double e = squared_errors.values[i];
    const double weight = (1 - e / c2) * (1 - e / c2);
    const bool inlier = e <= c2 && weight > kMinInlierWeight;
    // The observation's point lies in the tracked map's point vector.
    Point& point = map->points[observations[i].point - map->points.data()];
    if (inlier) inlier_point_ids.push_back(point.id);
    record_statistics(point, inlier, residuals[i], frame.mapper);
  }
  num_inliers = static_cast<int>(inlier_point_ids.size());
  num_outliers = static_cast<int>(observations.size()) - num_inliers;
}

void Tracker::Impl::record_statistics(Point& point, bool inlier, const TooN::Vector<2>& residual, Mapper* mapper) {
  if (point.id < 0) return;
  if (point_statistics.size() <= static_cast<size_t>(point.id)) {
    const PointStatistics unseen = {-1, 0, 0, 0.0};
    point_statistics.resize(point.id + 20, unseen);
  }
  PointStatistics& s = point_statistics[point.id];
  ++s.count;
  s.mean_squared_residual = (s.mean_squared_residual * (s.count - 1) + residual * residual) / s.count;
  if (!inlier) ++s.outliers;
  s.last_frame = frame_count;
  if (!point.keep && s.count > kMinObservationsForOutlier && s.outliers > s.count / 2 &&
      pose_variance < kMaxPoseVarianceForOutlier) {
    point.mark_bad_once();
    if (mapper) mapper->queue_point_id(point.id);
  }
}

bool Tracker::Impl::is_tracking_good(const boost::optional<TooN::Vector<3> >& gravity) const {
  if (closest_keyframe_id == -1) return false;
  if (gravity) {
    const TooN::Vector<3> world_gravity = pose.get_rotation().inverse() * *gravity;
    const TooN::Vector<3> disagreement = world_gravity + map->up_direction();
    const double w = reinitialize ? 1.0 : 0.5;
    const TooN::Vector<3> rotation_rate = velocity.slice<3, 3>();
    if (w * (disagreement * disagreement) + (1 - w) * gravity_error_average > kMaxGravityError &&
        rotation_rate * rotation_rate < kMaxRotationRateSquaredForGravity)
      return false;
  }
  const double total = std::accumulate(accepted_per_level.begin(), accepted_per_level.end(), 0);
  const int c = num_inliers;
  if (c >= num_inliers_for_certain_tracking) return reprojection_error_px < kMaxReprojectionErrorPx;
  return (c >= kMinInliersWithoutHistory || num_good_frames >= kMinGoodFramesForFewInliers) && c >= kMinInliers &&
         c / total > kMinInlierRatio && reprojection_error_px < kMaxReprojectionErrorPx;
}

TooN::Vector<3> Tracker::Impl::measured_down(const boost::optional<TooN::Vector<3> >& gravity) const {
  if (gravity) return *gravity;
  if (accelerometer_jolted) return TooN::Ones * std::numeric_limits<double>::quiet_NaN();
  return accelerometer;
}

void Tracker::Impl::add_map_acceleration(double dt) {
  if (accelerometer_jolted || !vision::all_finite(accelerometer)) return;
  const TooN::Vector<3> reading = pose.get_rotation().inverse() * accelerometer;
  if (!vision::all_finite(reading)) return;
  const double keep = std::exp(-dt / kGravityTimeConstant);
  map_acceleration_sum = keep * map_acceleration_sum + reading;
  map_acceleration_weight = keep * map_acceleration_weight + 1;
}

TooN::Vector<3> Tracker::Impl::keyframe_gravity() const {
  if (!(map_acceleration_weight > 0)) return accelerometer;
  const TooN::Vector<3> mean = pose.get_rotation() * (map_acceleration_sum / map_acceleration_weight);
  return vision::all_finite(mean) ? mean : accelerometer;
}

bool Tracker::Impl::confirms_unconfirmed_pose(const Pass& pass, const TooN::Vector<3>& down) const {
  if (!(num_inliers >= kMinConfirmationFoundRatio * pass.searched)) return false;
  const TooN::Vector<3> up = map->up_direction();
  if (!all_finite_direction(down) || !all_finite_direction(up)) return true;
  const TooN::Vector<3> world_down = pose.get_rotation().inverse() * TooN::unit(down);
  return -(world_down * TooN::unit(up)) >= kMaxConfirmationTiltCosine;
}

double Tracker::Impl::tracked_area(const vision::CameraModel& camera) const {
  const std::vector<PoseOptimizer::Measurement>& observations = optimizer.measurements;
  if (observations.empty()) return std::numeric_limits<double>::infinity();
  TooN::Vector<2> low = observations.front().observed, high = low;
  for (const PoseOptimizer::Measurement& o : observations)
    for (int i = 0; i < 2; ++i) {
      low[i] = std::min(low[i], o.observed[i]);
      high[i] = std::max(high[i], o.observed[i]);
    }
  return (high[0] - low[0]) * (high[1] - low[1]) / (camera.inv_fx * camera.inv_fx + camera.inv_fy * camera.inv_fy);
}

void Tracker::Impl::update_velocity(const boost::optional<TooN::Vector<3> >& rotation_rate, bool gyro_only,
                                    double dt, bool elapsed) {
  // A relocalized pose has no motion history.
  if (reinitialize) {
    velocity = TooN::Zeros;
    return;
  }
  // After a loss the pose jumps from where it was lost to where the camera is:
  // that is no motion. A frame that finds the camera again within a short gap
  // measures the motion since the last tracked frame instead, as the old
  // velocity says nothing any more; without it the next frame would start
  // from a standing camera and, at brisk motion, be lost again, every other
  // frame. After a longer gap the camera may have stopped or turned: zero.
  if (after_loss) {
    const int measured_components = rotation_rate ? 3 : 6;  // the gyroscope keeps the rotation
    if (tracking && time_since_tracked >= kMinFrameInterval && time_since_tracked <= kMaxFrameInterval) {
      const TooN::Vector<6> measured = (pose * last_tracked_pose.inverse()).ln() / time_since_tracked;
      for (int i = 0; i < measured_components; ++i) velocity[i] = measured[i];
      has_previous_pose = true;
    } else {
      for (int i = 0; i < measured_components; ++i) velocity[i] = 0;
    }
    return;
  }
  if (!elapsed) return;
  TooN::Vector<6> measured = TooN::Zeros;
  const int accepted = std::accumulate(accepted_per_level.begin(), accepted_per_level.end(), 0);
  if (pose_variance < kMaxPoseVarianceForMotion && accepted != 0 &&
      static_cast<double>(num_inliers) / accepted > kMinInlierRatio) {
    if (has_previous_pose) measured = (pose * previous_pose.inverse()).ln() / dt;
    has_previous_pose = true;
  }
  const int smoothed = rotation_rate ? 3 : 6;
  for (int i = 0; i < smoothed; ++i)
    velocity[i] = (kMeasuredWeight * measured[i] + kOldWeight * velocity[i]) * kVelocityDecay;
  if (rotation_rate && gyro_only && pose_variance < kMaxPoseVarianceForBias &&
      *rotation_rate * *rotation_rate < kMaxRateSquaredForBias) {
    g_gyro_bias = kBiasKeep * g_gyro_bias + (1 - kBiasKeep) * (*rotation_rate - measured.slice<3, 3>());
    std::ostringstream line;
    line << "Gyro error: " << g_gyro_bias[0] << " " << g_gyro_bias[1] << " " << g_gyro_bias[2] << " \n";
    diagnostics += line.str();
  }
}

void Tracker::Impl::update_border_emptiness() {
  const bool few = std::accumulate(accepted_per_level.begin(), accepted_per_level.end(), 0) < kMinMatchesForBorders;
  for (int i = 0; i < 4; ++i) {
    const double e = few ? 1.0 : 1.0 - std::min(border_accumulators[i], 1.0);
    border_emptiness[i] = kBorderKeep * border_emptiness[i] + (1 - kBorderKeep) * e;
  }
}

void Tracker::Impl::align_to_gravity(const TooN::Vector<3>& gravity) {
  const TooN::Vector<3> up = map->up_direction();
  const TooN::SO3<double> rotation = pose.get_rotation();
  const TooN::Vector<3> world_gravity = rotation.inverse() * gravity;
  // A reading without direction cannot turn the pose.
  if (!vision::all_finite(up) || !all_finite_direction(world_gravity)) return;
  const TooN::Vector<3> centre = camera_centre(pose);
  const TooN::SO3<double> turned = rotation * rotation_onto(world_gravity, -up).inverse();
  pose = TooN::SE3<double>(turned, -(turned * centre));
}

int Tracker::Impl::find_closest_keyframe(const Map& tracked) const {
  std::vector<int> counts(tracked.cameras.size(), 0);
  for (const std::vector<Candidate>& list : level_candidates)
    for (const Candidate& candidate : list) {
      if (!candidate.found) continue;
      // Only the id: after a new map the candidate's keyframe pointer is stale.
      const int index = tracked.point_index(candidate.point_id);
      if (index < 0) continue;
      for (const MeasurementRef& ref : tracked.points[index].observations)
        if (ref.camera_index < counts.size()) ++counts[ref.camera_index];
    }
  int best_index = -1, best_count = 0;
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i] > best_count) {
      best_count = counts[i];
      best_index = static_cast<int>(i);
    }
  return best_index;
}

void Tracker::Impl::look_up_closest_keyframe() {
  const int index = find_closest_keyframe(*map);
  std::cout << "New closest index: " << index << std::endl;
  closest_keyframe_id = index >= 0 ? map->cameras[index].id : -1;
  std::cout << "New closest id: " << closest_keyframe_id << std::endl;
}

}  // namespace slam
