// The frame analyzer's map tracking state with its relocalization, and the
// installation of a loaded map.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "api/video_frame_analyzer_impl.h"
#include "config/debug_settings.h"
#include "slam/tracking/relocalizer.h"
#include "slam/tracking/thumbnail_pose.h"
#include "vision/numeric.h"
#include "vision/relocalizer_template.h"

namespace slam {

namespace {

// Below this length the x-y part of a gravity vector gives no direction.
const double kMinGravityDirection = 1e-6;

}  // namespace

// Tracks the frame against the map and counts failures with hysteresis: a lost frame adds one, a
// tracked frame takes one off, and relocalization runs from 5 up. The cap leaves the count at 10,
// so after a long loss six tracked frames are needed to bring it down to 4.
void VideoFrameAnalyzer::Impl::process_track_slam_map() {
  // A map that set_map installed before slam_started was set has no mapper; it gets one here,
  // built on the tracker's map.
  if (slam_started && mapper == nullptr) create_mapper_for_planar_map();
  if (mapper != nullptr && debug_settings.mapper_tracker_mode) mapper->request_mode(Mapper::kModeTracker);
  track_frame();
  if (tracker->is_tracking()) {
    failure_count = std::max(failure_count - 1, 0);
    return;
  }
  // A map built from an image target that has not grown yet is given up.
  if (mapper != nullptr && !current_target.empty()) {
    // This check comes before the failure count, so with fewer than five published keyframes a
    // single lost frame sends the analyzer back to scanning. The return is needed because the
    // tracker used below has just been deleted.
    const boost::shared_ptr<Map> published = mapper->get_map();
    if (published && published->cameras.size() < 5) {
      delete_tracker();
      delete_mapper();
      set_state("scan_for_targets");
      return;
    }
  }
  failure_count += 1;
  if (failure_count < 5) return;
  if (failure_count >= 11) failure_count = 10;
  // Collects the result of a search that relocalize_with_gravity started on an earlier frame,
  // before another attempt is made. About one lost frame in five then compares keyframe thumbnails
  // instead of starting a gravity search.
  relocalize_with_relocalizer();
  if (std::rand() % 5 == 0) {
    relocalize_with_keyframe_images();
  } else {
    relocalize_with_gravity();
  }
}

TooN::Vector<3> VideoFrameAnalyzer::Impl::relocalization_gravity() const {
  TooN::Vector<3> g = gravity_input();
  const double length = std::sqrt(g * g);
  // NaN components stay NaN; a zero vector gives NaN too.
  return g / length;
}

void VideoFrameAnalyzer::Impl::relocalize_with_relocalizer() {
  const boost::shared_ptr<Map> map = tracker->map();
  if (!map || !map->relocalizer) return;
  boost::optional<TooN::SE3<double> > pose;
  if (map->relocalizer->try_get_result(pose) && pose) {
    tracker->reset_pose(0, *pose);
    // From 2, the next two lost frames only count up to 3 and 4, which gives the tracker time to
    // lock on to the new pose; a third reaches 5 and relocalizes again.
    failure_count = 2;
    map->relocalizer->cancel();
  }
}

void VideoFrameAnalyzer::Impl::relocalize_with_gravity() {
  const boost::shared_ptr<Map> map = tracker->map();
  if (!map || !map->relocalizer) return;
  const TooN::Vector<3> g = relocalization_gravity();
  // The worker may detect corners in the pyramid it is given while keyframes
  // and the tracker read the frame's own pyramid, so it gets a pyramid of its
  // own made from the frame's level 0.
  boost::shared_ptr<SIFT::Pyramid> own(new SIFT::Pyramid());
  own->set_image(frame_pyramid->levels[0].image);
  // The synchronous search applies its pose within this frame; the asynchronous one below leaves
  // its result for relocalize_with_relocalizer to pick up on a later frame.
  if (debug_settings.synchronous_relocalization) {
    const boost::optional<TooN::SE3<double> > pose = map->relocalizer->relocalize(*map, *own, g, camera_model);
    if (pose) {
      tracker->reset_pose(0, *pose);
      failure_count = 2;
    }
    return;
  }
  map->relocalizer->relocalize_async(map, own, g, camera_model);
}

// Signed angle in the image plane that turns the frame's gravity direction onto the keyframe's, or
// 0 when either has no usable x-y part. Frame (1, 0) and keyframe (0, 1) give a sine of 1 and an
// angle of pi/2.
double VideoFrameAnalyzer::Impl::thumbnail_start_angle(const TooN::Vector<3>& frame_gravity,
                                                       const TooN::Vector<3>& keyframe_gravity) {
  const double frame_length = std::hypot(frame_gravity[0], frame_gravity[1]);
  const double keyframe_length = std::hypot(keyframe_gravity[0], keyframe_gravity[1]);
  // !(x >= y) also holds for NaN.
  if (!(frame_length >= kMinGravityDirection) || !(keyframe_length >= kMinGravityDirection)) return 0;
  const double u = frame_gravity[0] / frame_length, v = frame_gravity[1] / frame_length;
  const double gx = keyframe_gravity[0] / keyframe_length, gy = keyframe_gravity[1] / keyframe_length;
  // Rounding can push the cross product of two unit vectors just past 1, where asin would return
  // NaN.
  const double sine = std::max(-1.0, std::min(1.0, u * gy - v * gx));
  double angle = std::asin(sine);
  // asin covers only -pi/2 to pi/2, so a negative dot product moves the angle to the other half
  // turn: opposite directions have sine 0 and dot product -1, which gives pi rather than 0.
  if (u * gx + v * gy < 0) angle = M_PI - angle;
  return angle;
}

// Aligns a thumbnail of the frame with keyframe thumbnails and derives a pose from the best
// alignment. In the best-thumbnail mode the lowest SSD picks one keyframe and its alignment is
// accepted whatever its error; otherwise a limited number of keyframes is aligned in random order
// and the best error must pass the threshold.
void VideoFrameAnalyzer::Impl::relocalize_with_keyframe_images() {
  const boost::shared_ptr<Map> map = tracker->map();
  if (!map || map->cameras.empty()) return;
  RelocalizerTemplate frame_thumbnail(frame_pyramid->levels[Camera::kThumbnailLevel].image,
                                      Camera::kThumbnailSigma);
  TooN::Vector<6> best_transform = TooN::makeVector(1, 0, 0, 1, 0, 0);
  double best_error = std::numeric_limits<double>::infinity();
  int best_index = -1;
  std::vector<Camera>& keyframes = map->cameras;
  const int n = static_cast<int>(keyframes.size());
  if (debug_settings.relocalize_best_thumbnail) {
    double best_ssd = std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i) {
      if (!keyframes[i].thumbnail) continue;
      const double ssd = frame_thumbnail.ssd(*keyframes[i].thumbnail);
      if (best_index < 0 || ssd < best_ssd) {
        best_ssd = ssd;
        best_index = i;
      }
    }
    if (best_index < 0) return;
    best_error = frame_thumbnail.align(*keyframes[best_index].thumbnail, best_transform);
  } else {
    const double now = vision::current_time();
    const TooN::Vector<3> frame_gravity = gravity_input();
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    // A Fisher-Yates shuffle: since only a few keyframes are tested per frame, a fixed order would
    // keep favouring the same ones.
    for (int i = 1; i < n; ++i) std::swap(order[i], order[std::rand() % (i + 1)]);
    int tests = 0;
    for (int w : order) {
      Camera& keyframe = keyframes[w];
      if (!keyframe.thumbnail) continue;
      const int id = keyframe.id;
      if (id < 0) continue;
      // Retry times are indexed by keyframe id, not by position in the map, so the list grows to
      // id + 1 entries.
      if (thumbnail_retry_times.size() <= static_cast<std::size_t>(id)) thumbnail_retry_times.resize(id + 1, 0.0);
      if (now - thumbnail_retry_times[id] < relocalization_min_retry_time &&
          !debug_settings.relocalization_accept_any) {
        continue;
      }
      const double angle = thumbnail_start_angle(frame_gravity, keyframe.gravity_acceleration);
      // The first four values are a rotation by -angle, row by row: an angle of pi/2 gives 0, 1,
      // -1, 0. Starting from the gravity angle spares the alignment from having to find a large
      // roll itself.
      TooN::Vector<6> transform =
          TooN::makeVector(std::cos(-angle), -std::sin(-angle), std::sin(-angle), std::cos(-angle), 0, 0);
      const double error = frame_thumbnail.align(*keyframe.thumbnail, transform);
      // The negated comparison also puts a keyframe with a NaN error on hold, and such an error
      // can never become the best one below.
      if (!(error < relocalization_ssd_threshold)) thumbnail_retry_times[id] = now;
      if (error < best_error) {
        best_error = error;
        best_transform = transform;
        best_index = w;
      }
      if (++tests >= relocalization_max_tests_per_frame) break;
    }
    // The best keyframe is put on hold even if it passed the threshold, so if its pose does not
    // track, the next attempts turn to other keyframes first.
    if (best_index >= 0) thumbnail_retry_times[keyframes[best_index].id] = now;
  }
  if (best_index < 0) return;
  const bool accepted = best_error < relocalization_ssd_threshold || debug_settings.relocalization_accept_any ||
                        debug_settings.relocalize_best_thumbnail;
  if (!accepted) return;
  const boost::optional<TooN::SE3<double> > pose =
      pose_from_thumbnail_alignment(best_transform, keyframes[best_index]);
  // No pose from the alignment: nothing is applied.
  if (!pose) return;
  tracker->reset_pose(keyframes[best_index].id, *pose);
  // Unlike the 2 set after a relocalizer result, 5 grants no grace: the next lost frame makes it 6
  // and relocalizes at once, while a tracked one brings it to 4.
  failure_count = 5;
}

// Replaces whatever is running with the given map; a null map changes nothing. Going idle comes
// first because it drops the old tracker and mapper, so the mapper test further down sees only a
// mapper made here.
void VideoFrameAnalyzer::Impl::set_map(const boost::shared_ptr<Map>& map) {
  if (!map) return;
  enter_idle();
  map_loaded = true;
  if (slam_started) {
    mapper = new Mapper();
    mapper->set_map(map, true, true);
  } else {
    map->clear_planes();
    map->reset_planes_to_frame();
  }
  reset_requested = false;
  tracker = make_tracker(mapper != nullptr ? mapper->get_map() : map);
  set_state("track_slam_map");
}

// Returns the map to write, or null with the reason in problem, which is otherwise left untouched.
// The initialization test precedes the null test because a map still being validated already has a
// tracker and would pass as saveable.
boost::shared_ptr<Map> VideoFrameAnalyzer::Impl::map_to_save(std::string* problem, int* left_out) {
  *left_out = 0;
  boost::shared_ptr<Map> map = tracker != nullptr ? tracker->map() : boost::shared_ptr<Map>();
  if (is_initializing()) {
    *problem = "a new map is being initialised (ORBWEAVE_INITIALIZING): a map is saved once it is tracked";
    return boost::shared_ptr<Map>();
  }
  if (!map) {
    *problem = "there is no map to save";
    return map;
  }
  if (mapper != nullptr) {
    // The keyframes the tracker handed over are taken in, as far as the time
    // allows; then the mapper's newest map, which the tracker takes at its
    // next frame, is saved.
    const std::uint64_t lacking = mapper->wait_for_queued_keyframes(kSaveWaitSeconds);
    *left_out = static_cast<int>(std::min<std::uint64_t>(lacking, INT_MAX));
    // If the mapper has published nothing, the tracker's own map is saved.
    if (const boost::shared_ptr<Map> newest = mapper->get_map()) map = newest;
  }
  return map;
}

}  // namespace slam
