// The frame analyzer's map initialisation: the basic initializer finds two
// views, the mapper's stereo initialisation builds the map from them on its
// worker thread, and the new map is validated before it is tracked for good.
#include <cmath>
#include <cstdint>

#include "api/video_frame_analyzer_impl.h"

#include "slam/map/pose_optimizer.h"
#include "slam/mapping/basic_initializer.h"

namespace slam {

namespace {

// Validation: the window of tracker frames in which the keyframes' view of the
// map's plane is checked, and the frame from which the planes are re-detected.
const int kFirstPlaneCheckFrame = 6;
const int kLastPlaneCheckFrame = 29;
const int kPlaneRedetectionFrame = 30;
// The world frame is held on the first plane once the map is tracked, for the
// session: while the first plane's points spread wider than their own noise
// about it (a young map's slab through a board and the floor beside it), the
// validation waits for the mapper's next keyframes to tell the surfaces apart,
// up to this tracker frame.
const int kLastFirstPlaneWaitFrame = 60;
// A keyframe centre seen from the plane's point closer to the plane than this
// (|cos| of the angle to the normal) makes the map fail.
const double kMinPlaneViewCosine = 0.25;
// A published map above this version has had its first adjustments.
const int kInitializedMapVersion = 4;

// The new map's pose of the frame it arrives on, from the initializer's tracks
// (pixel thresholds): the tracks are the homography tracker's inliers, so the
// fit starts as plain least squares from a pose that may be many frames old,
// then narrows its robust threshold; it is taken when enough tracks agree.
const double kArrivalThresholds[] = {1000, 20, 4};
const double kArrivalInlierError = 3;
const int kMinArrivalInliers = 12;

}  // namespace

TooN::SE3<double> VideoFrameAnalyzer::Impl::arrival_pose(const Map& map,
                                                       const std::vector<HomographyTracker::TrackedCorner>& records,
                                                       const std::vector<bool>& flags,
                                                       const std::vector<std::uint32_t>& ids,
                                                       const vision::CameraModel& camera,
                                                       const TooN::SE3<double>& start) {
  PoseOptimizer optimizer;
  const double scale = 0.5 * (camera.fx + camera.fy);
  for (std::size_t i = 0; i < records.size() && i < flags.size() && i < ids.size(); ++i) {
    const TooN::Vector<3>& ray = records[i].second;
    if (!flags[i] || !(ray[2] > 0)) continue;
    const int index = map.point_index(static_cast<int>(ids[i]));
    if (index < 0 || map.points[index].bad) continue;
    optimizer.measurements.push_back(
        {TooN::makeVector(ray[0] / ray[2], ray[1] / ray[2]), scale, 1.0, &map.points[index]});
  }
  if (static_cast<int>(optimizer.measurements.size()) < kMinArrivalInliers) return start;
  TooN::SE3<double> pose = start;
  for (const double threshold : kArrivalThresholds) optimizer.optimize(pose, 0, threshold * threshold);
  int inliers = 0;
  for (const PoseOptimizer::Measurement& m : optimizer.measurements) {
    const TooN::Vector<3> x = pose * m.point->position;
    if (!(x[2] > 0)) continue;
    const TooN::Vector<2> error = m.residual_scale * (TooN::makeVector(x[0] / x[2], x[1] / x[2]) - m.observed);
    inliers += error * error <= kArrivalInlierError * kArrivalInlierError;
  }
  // The optimizer never applies a non-finite update, so the pose is finite.
  return inliers >= kMinArrivalInliers && 2 * inliers >= static_cast<int>(optimizer.measurements.size()) ? pose
                                                                                                          : start;
}

void VideoFrameAnalyzer::Impl::create_initializer() { initializer = new BasicInitializer(); }

void VideoFrameAnalyzer::Impl::destroy_initializer() {
  delete initializer;
  initializer = nullptr;
}

std::vector<std::pair<float, float> > VideoFrameAnalyzer::Impl::get_initial_features() const {
  std::vector<std::pair<float, float> > features;
  const auto& flags = initializer->tracked_flags();
  const auto& corners = initializer->tracked_corners();
  const std::size_t n = std::min<std::size_t>(flags.size(), corners.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += flags[i] ? 1 : 0;
  features.reserve(count);
  for (std::size_t i = 0; i < n; ++i) {
    if (!flags[i]) continue;
    const TooN::Vector<3>& ray = corners[i].second;
    features.emplace_back(static_cast<float>(ray[0] / ray[2]), static_cast<float>(ray[1] / ray[2]));
  }
  return features;
}

boost::optional<TooN::SE3<double> > VideoFrameAnalyzer::Impl::step_initializer() {
  return initializer->process(frame_pyramid, camera_model, gravity_input(), rotation_rate, frame_interval);
}

void VideoFrameAnalyzer::Impl::enter_track_initial_features() {
  enter_idle();
  initializer->reset();
  map_loaded = false;
}

void VideoFrameAnalyzer::Impl::process_track_initial_features() {
  slam_started = true;
  const boost::optional<TooN::SE3<double> > pose = step_initializer();
  if (!pose) return;
  // A mapper still held here is one whose stereo initialisation runs: it is
  // never used again.
  dispose_mapper();
  mapper = new Mapper();
  mapper->start_stereo_initialization(camera_model, *pose, initializer->correspondences(),
                                      initializer->corner_ids(), initializer->reference_image(), frame_pyramid,
                                      initializer->start_gravity(), accelerometer);
  push_state("wait_for_mapper_initialization");
}

void VideoFrameAnalyzer::Impl::exit_track_initial_features() { initializer->reset(); }


void VideoFrameAnalyzer::Impl::process_wait_for_mapper_initialization() {
  step_initializer();
  if (mapper->stereo_initializing()) return;
  mapper->join();
  if (mapper->get_map()) {
    start_tracking_new_map();
    set_state("validate_slam_map");
    // The new map is tracked from this frame on: a frame left untracked here
    // would only delay the first pose.
    process_validate_slam_map();
    return;
  }
  delete_mapper();
  if (current_state->exit != nullptr) (this->*(current_state->exit))();
  if (!state_stack.empty()) {
    current_state = state_stack.back();
    state_stack.pop_back();
  }
}

void VideoFrameAnalyzer::Impl::start_tracking_new_map() {
  const boost::shared_ptr<Map> map = mapper->get_map();
  TooN::SE3<double> pose;
  if (map && map->cameras.size() > 1) pose = map->cameras[1].pose;
  // The map is that of the frame the initializer accepted, often many frames
  // old by the time the worker has published (seconds on a slow or busy
  // device): the camera's pose now comes from the initializer's tracks of the
  // map's points, and the first frame is searched as a re-initialisation
  // (wider search), which set_pose would not do.
  // The tracks start from the map's reference frame unless the initializer
  // has restarted since it accepted the pair.
  if (map && map->cameras.size() > 1 && initializer->reference_image() == map->cameras.front().pyramid) {
    pose = arrival_pose(*map, initializer->tracked_corners(), initializer->tracked_flags(),
                        initializer->tracked_indices(), camera_model, pose);
  }
  delete_tracker();
  tracker = make_tracker(map);
  if (map && !map->cameras.empty()) tracker->reset_pose(map->cameras.back().id, pose);
  mapper->start();
}

bool VideoFrameAnalyzer::Impl::initializer_has_map() const {
  if (map_loaded) return true;
  if (tracker == nullptr || mapper == nullptr) return false;
  const boost::shared_ptr<Map> map = mapper->get_map();
  return map && map->version > kInitializedMapVersion;
}

void VideoFrameAnalyzer::Impl::process_validate_slam_map() {
  track_frame();
  // The mapper's newest published map: once published, only the frame thread
  // touches it.
  const boost::shared_ptr<Map> map = mapper != nullptr ? mapper->get_map() : tracker->map();
  const int n = tracker->frame_count();
  if (n >= kFirstPlaneCheckFrame && n <= kLastPlaneCheckFrame) {
    bool failed = true;
    const boost::optional<vision::Plane> plane = map ? map->dominant_plane() : boost::none;
    if (plane) {
      failed = false;
      for (const Camera& keyframe : map->cameras) {
        const TooN::Vector<3> centre = keyframe.centre();
        const TooN::Vector<3> offset = centre - plane->point;
        const double length = std::sqrt(offset * offset);
        const double cosine = (offset / length) * plane->normal;
        if (!(std::fabs(cosine) >= kMinPlaneViewCosine)) {
          failed = true;
          break;
        }
      }
      if (!failed && !tracker->is_tracking()) failed = true;
    }
    if (failed) {
      set_state("track_initial_features");
      return;
    }
  }
  if (!initializer_has_map() && !tracker->is_tracking()) {
    set_state("track_initial_features");
    return;
  }
  if (n >= kPlaneRedetectionFrame && map) {
    if (n < kLastFirstPlaneWaitFrame && !map->planes.empty() && map->planes.front().is_slab()) return;
    // The planes are detected afresh on a copy: the tracked map keeps the
    // planes the mapper found and refines, so the world frame the host sees
    // (the first plane's) does not jump to this detection's and back to the
    // mapper's when its next map arrives.
    Map probe(*map);
    probe.clear_planes();
    probe.update_planes(n);
    if (probe.has_planes()) {
      set_state("track_slam_map");
    } else if (map->cameras.size() >= 4) {
      set_state("track_initial_features");
    }
  }
}

}  // namespace slam
