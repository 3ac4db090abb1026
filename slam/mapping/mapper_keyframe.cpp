// Keyframe processing: one queued keyframe into the working map.
#include <cmath>
#include <iostream>

#include "config/debug_settings.h"
#include "slam/map/patch_search.h"
#include "slam/map/pose_optimizer.h"
#include "slam/mapping/mapper.h"

namespace slam {

namespace {

// Damping of the keyframe pose refinement.
const double kKeyframePoseLambda = 0.001;

}  // namespace

void Mapper::add_observation(PoseOptimizer& optimizer, const Map& map, const Camera& keyframe,
                             const Measurement& measurement) {
  const int index = map.point_index(measurement.point_id);
  if (index < 0) return;
  const int level = measurement.level();
  PoseOptimizer::Measurement observation;
  observation.observed = keyframe.camera_model.unproject(
      TooN::makeVector(SIFT::level_coordinate(measurement.image_position[0], level, 0),
                       SIFT::level_coordinate(measurement.image_position[1], level, 0)));
  observation.residual_scale = std::ldexp(1.0, -level);
  observation.weight = 1.0;
  observation.point = &map.points[index];
  optimizer.measurements.push_back(observation);
}

void Mapper::measure_existing_points(Map& map, int id, PoseOptimizer& optimizer) {
  // The optimizer points into map.points, which this loop does not resize.
  Camera& keyframe = map.camera(id);
  for (Point& point : map.points) {
    if (point.has_valid_observation(id)) continue;
    const boost::optional<TooN::Vector<2> > predicted = point.is_visible_in(keyframe);
    if (!predicted) continue;
    const boost::optional<Measurement> found = PatchSearch::find_point(map, keyframe, point, *predicted);
    if (found) {
      if (keyframe.add_measurement(*found) >= 0) add_observation(optimizer, map, keyframe, *found);
    } else if (!point.keep && point.observations.size() <= 2) {
      point.mark_bad_once();
    }
  }
}

void Mapper::mark_measured_points(const Map& map, const Camera& keyframe, const Camera& nearest,
                                  OccupancyMasks& masks) {
  for (const Measurement& m : keyframe.measurements) {
    const int index = map.point_index(m.point_id);
    if (index < 0) continue;
    const Point& point = map.points[index];
    if (point.is_observed_in(nearest.index)) continue;
    // A point behind the nearest keyframe would mark mirrored cells, and a
    // non-finite projection has no cell at all.
    const TooN::Vector<3> in_camera = nearest.pose * point.position;
    if (!(in_camera[2] > 0)) continue;
    const TooN::Vector<2> pixel = nearest.camera_model.project(in_camera);
    const int level = m.level();
    const double x = std::round(SIFT::level_coordinate(pixel[0], 0, level));
    const double y = std::round(SIFT::level_coordinate(pixel[1], 0, level));
    if (!(std::abs(x) < 1e8 && std::abs(y) < 1e8)) continue;
    masks[level].mark_neighbourhood(static_cast<int>(x), static_cast<int>(y));
  }
}

void Mapper::process_keyframe() {
  if (keyframe_queue_.size() == 0 || !working_map_) return;
  Map& map = *working_map_;

  // Room first, so that the keyframe being added is never culled with it.
  set_status(kStatusCleanupAndCulling);
  map.cleanup();
  cull_keyframes();

  set_status(kStatusAddingKeyframe);
  const KeyframeQueueEntry entry = keyframe_queue_.pop_front();
  ++keyframes_taken_;
  register_keyframe_pyramid(entry.keyframe.pyramid);
  register_keyframe_histogram(entry.keyframe.thumbnail);
  const int id = map.add_camera(entry.keyframe);
  PoseOptimizer optimizer;
  {
    Camera& keyframe = map.camera(id);
    for (const Measurement& measurement : entry.measurements) {
      keyframe.add_measurement(measurement);
      add_observation(optimizer, map, keyframe, measurement);
    }
  }

  // New points from the tracker's matches with the previous keyframe.
  if (map.camera_index(previous_keyframe_id_) >= 0)
    triangulate_matches(map.camera(previous_keyframe_id_), map.camera(id), entry.matches, true, boost::none);
  previous_keyframe_id_ = id;
  map.camera(id).reproject_measurements();
  map.notify_changed();

  set_status(kStatusSearchingPoints);
  measure_existing_points(map, id, optimizer);

  map.cleanup();
  if (map.camera_index(id) < 0) {
    std::cout << "Added camera deleted." << std::endl;
    return;
  }
  map.notify_changed();

  {
    Camera& keyframe = map.camera(id);
    const vision::CameraModel& model = keyframe.camera_model;
    const double variance =
        settings_.max_inlier_variance_px * (model.inv_fx * model.inv_fx + model.inv_fy * model.inv_fy);
    optimizer.optimize(keyframe.pose, kKeyframePoseLambda, variance);
  }

  set_status(kStatusNewPoints);
  const int nearest = find_nearest_keyframe(map.camera_index(id), nullptr, false);
  if (nearest >= 0) {
    // The nearest keyframe's pyramid stays alive for the search even if the
    // keyframe itself goes.
    const boost::shared_ptr<SIFT::Pyramid> nearest_pyramid = map.camera(nearest).pyramid;
    if (nearest_pyramid) {
      OccupancyMasks masks;
      for (int l = 0; l < SIFT::Pyramid::kNumLevels; ++l)
        masks[l].resize(nearest_pyramid->levels[l].image.width, nearest_pyramid->levels[l].image.height);
      nearest_pyramid->detect_corners(SIFT::default_fast_thresholds, true);
      map.notify_changed();
      mark_measured_points(map, map.camera(id), map.camera(nearest), masks);
      if (!debug_settings.point_search_disabled) {
        search_new_points(settings_.epipolar, map, map.camera(nearest), id, last_frame_.load(), true, &masks);
        map.notify_changed();
      }
    }
  }

  ++map.version;
  map.keyframe_added = true;
  unadjusted_keyframes_.insert(id);

  // Adjustment: local above the threshold, global for a small map; at once, or
  // marked pending for the loop.
  int result = 1;
  if (count_above(map.cameras.size(), settings_.local_bundleadjustment_threshold)) {
    if (settings_.force_local_ba_after_new_keyframe) {
      result = local_bundle_adjust();
    } else {
      local_ba_pending_ = true;
    }
    if (settings_.should_run_big_local_bundleadjustment) big_local_ba_pending_ = true;
    if (settings_.should_run_global_bundleadjustment) global_ba_pending_ = true;
  } else if (settings_.force_local_ba_after_new_keyframe) {
    result = global_bundle_adjust();
  } else {
    global_ba_pending_ = true;
  }

  if (map.camera_index(id) >= 0) {
    // A keyframe whose immediate adjustment failed goes again, unless its
    // removal is refused (a fixed keyframe, or one a neighbour depends on); then
    // it stays like any other.
    const bool removed = settings_.force_local_ba_after_new_keyframe && result != 0 && map.camera(id).remove_from_map();
    if (removed) {
      unadjusted_keyframes_.erase(id);
    } else {
      const size_t points = map.points.size();
      map.cleanup();
      if (map.points.size() != points) ++map.version;
      if (current_mode_.load(std::memory_order_relaxed) == kModeNone) map.update_planes(last_frame_.load());
      relocalizer_backlog_.push_back(id);
    }
  }

  estimate_normals();
}

}  // namespace slam
