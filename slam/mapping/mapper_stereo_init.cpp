// The stereo initialisation: the first map from two views, on its own thread.
#include <cmath>
#include <exception>
#include <vector>

#include <boost/make_shared.hpp>

#include "config/debug_settings.h"
#include "config/thread_name.h"
#include "slam/mapping/mapper.h"
#include "slam/tracking/relocalizer.h"
#include "vision/numeric.h"

namespace slam {

// Returns as soon as the worker is launched. The outcome shows later, when stereo_initializing_
// drops, with or without a newly published map.
bool Mapper::start_stereo_initialization(const vision::CameraModel& camera, const TooN::SE3<double>& relative_pose,
                                         const std::vector<CornerMatch>& correspondences,
                                         const std::vector<int>& point_ids,
                                         const boost::shared_ptr<SIFT::Pyramid>& reference,
                                         const boost::shared_ptr<SIFT::Pyramid>& current,
                                         const TooN::Vector<3>& reference_gravity,
                                         const TooN::Vector<3>& current_gravity) {
  // Cleared before the thread exists, so a stop requested for an earlier run cannot end this one
  // at its first check.
  initialization_stopped_ = false;
  // Raised before the launch: a quick worker could otherwise lower the flag first, and it would
  // then stay up with nobody left to drop it.
  stereo_initializing_.store(true, std::memory_order_release);
  // boost::thread copies every argument into the new thread.
  thread_ = boost::thread(&Mapper::stereo_init_worker, this, camera, relative_pose, correspondences, point_ids,
                         reference, current, reference_gravity, current_gravity);
  return true;
}

void Mapper::stereo_init_worker(vision::CameraModel camera, TooN::SE3<double> relative_pose,
                                std::vector<CornerMatch> correspondences, std::vector<int> point_ids,
                                boost::shared_ptr<SIFT::Pyramid> reference, boost::shared_ptr<SIFT::Pyramid> current,
                                TooN::Vector<3> reference_gravity, TooN::Vector<3> current_gravity) {
  set_thread_name("MapperStereoInitWorker");
  try {
    // The result is stored even when it is null. initialize_from_stereo puts the previous map back
    // when it fails, but this assignment then drops it, so a failed run leaves no working map and
    // publishes nothing.
    working_map_ = initialize_from_stereo(camera, correspondences, point_ids, reference, current, relative_pose,
                                         reference_gravity, current_gravity, false);
  } catch (const std::exception&) {
    // Nothing may leave the worker: a failure like any other.
    in_stereo_initialization_ = false;
    // An exception skips the clean-up in fail(), so working_map_ may still be the half-built map;
    // without the reset it would be published below.
    working_map_.reset();
  }
  if (working_map_) {
    publish_map();
    // publish_map has replaced working_map_ with a private copy, so the planes are recomputed on
    // that copy and the published map stays untouched.
    if (current_mode_.load(std::memory_order_relaxed) != kModeContinuous) {
      working_map_->clear_planes();
      working_map_->update_planes(last_frame_.load());
    }
  }
  // Last: whoever sees the flag drop finds the published map in place.
  stereo_initializing_.store(false, std::memory_order_release);
}

boost::shared_ptr<Map> Mapper::initialize_from_stereo(const vision::CameraModel& camera,
                                                      const std::vector<CornerMatch>& correspondences,
                                                      const std::vector<int>& point_ids,
                                                      const boost::shared_ptr<SIFT::Pyramid>& reference,
                                                      const boost::shared_ptr<SIFT::Pyramid>& current,
                                                      const TooN::SE3<double>& relative_pose,
                                                      const TooN::Vector<3>& reference_gravity,
                                                      const TooN::Vector<3>& current_gravity, bool refine) {
  const TooN::Vector<3>& t = relative_pose.get_translation();
  // Without a baseline the two views have no parallax and give no depth. This return comes before
  // any state has changed.
  if (t * t == 0) return boost::shared_ptr<Map>();

  const boost::shared_ptr<Map> map = boost::make_shared<Map>();
  map->relocalization_uses_gravity = true;
  register_map(map);
  const boost::shared_ptr<Map> previous = working_map_;
  // The new map stands in as working_map_ while it is built, since global_bundle_adjust is not
  // passed a map. Both fail() and the successful end put the previous one back.
  working_map_ = map;
  in_stereo_initialization_ = true;
  const auto fail = [&]() {
    in_stereo_initialization_ = false;
    working_map_ = previous;
    return boost::shared_ptr<Map>();
  };
  const auto stopped = [this]() { return initialization_stopped_.load(); };
  // The comparison is made in signed numbers; against an unsigned size, a negative minimum would
  // turn huge and reject every map.
  const auto big_enough = [&]() {
    return map->cameras.size() >= 2 &&
           static_cast<long>(map->points.size()) >= static_cast<long>(settings_.min_points_in_map);
  };
  // Repeats the adjustment until it returns 0, the reruns are used up or a stop is requested: with
  // 2 reruns it runs at most three times. A stop hands back the last nonzero result, so callers
  // also test stopped() themselves.
  const auto adjust = [&]() {
    int result = global_bundle_adjust();
    for (int rerun = 0; result != 0 && rerun < settings_.init_bundleadjuster_reruns && !stopped(); ++rerun)
      result = global_bundle_adjust();
    return result;
  };

  // The reference camera sits at the identity pose, so relative_pose serves directly as the second
  // camera's pose in the map.
  const int a_id = map->add_camera(
      Camera(TooN::SE3<double>(), camera, reference, true, reference_gravity, vision::current_time()));
  const int b_id =
      map->add_camera(Camera(relative_pose, camera, current, false, current_gravity, vision::current_time()));
  for (const Camera& keyframe : map->cameras) {
    register_keyframe_pyramid(keyframe.pyramid);
    register_keyframe_histogram(keyframe.thumbnail);
  }

  triangulate_matches(map->camera(a_id), map->camera(b_id), correspondences, refine, point_ids);

  // The first pass may stop with progress; the second must converge.
  if (stopped() || adjust() == 1 || stopped()) return fail();
  if (!big_enough()) return fail();
  map->camera(a_id).reproject_measurements();
  map->camera(b_id).reproject_measurements();

  if (!debug_settings.point_search_disabled)
    search_new_points(settings_.epipolar, *map, map->camera(a_id), b_id, last_frame_.load(), true, nullptr);
  // Stricter than the first check: a nonzero result other than 1 was accepted there but fails
  // here.
  if (stopped() || adjust() != 0 || stopped()) return fail();
  if (!big_enough()) return fail();

  in_stereo_initialization_ = false;
  working_map_ = previous;
  map->restart_version();
  // Two views leave the scale open, so outside continuous mode the dominant plane's point, or the
  // centroid when there is no plane, is brought to distance 1 from the origin. A point at (0, 0,
  // 4) has distance 4 and gives the factor 0.25.
  if (current_mode_.load(std::memory_order_relaxed) != kModeContinuous) {
    map->clear_planes();
    map->update_planes(last_frame_.load());
    const boost::optional<vision::Plane> plane = map->dominant_plane();
    const TooN::Vector<3> v = plane ? plane->point : map->point_centroid();
    const double distance = std::sqrt(v * v);
    // A zero or non-finite distance has no usable inverse, so the map then keeps its scale.
    if (distance > 0 && std::isfinite(distance)) map->scale(1 / distance);
  }
  // Repeated because the second adjustment and the scaling came after the last reprojection. The
  // relocalizer gets the keyframes after this, once the map has its final scale.
  map->camera(a_id).reproject_measurements();
  map->camera(b_id).reproject_measurements();
  map->relocalizer->add_keyframe(*map, a_id);
  map->relocalizer->add_keyframe(*map, b_id);
  return map;
}

}  // namespace slam
