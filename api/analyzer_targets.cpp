// The frame analyzer's image targets: registration, scanning and the tracking
// of a detected target through its planar map.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <istream>

#include "api/video_frame_analyzer_impl.h"
#include "config/config.h"
#include "config/debug_settings.h"
#include "targets/image_model.h"
#include "targets/points_to_track.h"
#include "vision/epnp.h"
#include "vision/file_io.h"
#include "vision/memory_stream.h"
#include "vision/plane.h"

namespace slam {

namespace {

// The plane detection's distance tolerance for a target's plane (2^-48).
const double kTargetPlaneTolerance = 3.552713678800501e-15;

// The detection frame is tracked again until the pose settles: at most this
// many more times, until a look moves it less than these (radians, and
// units of the target's distance from its keyframe).
const int kMaxSettlingLooks = 12;
const double kSettledTurn = 1e-4;
const double kSettledShift = 1e-4;

double cross_2d(const TooN::Vector<2>& a, const TooN::Vector<2>& b) { return a[0] * b[1] - a[1] * b[0]; }

}  // namespace

void VideoFrameAnalyzer::Impl::ensure_finder() {
  if (finder == nullptr) finder = new PlanarObjectFinder();
}

void VideoFrameAnalyzer::Impl::add_image_target(const std::string& name, const std::string& path,
                                                const TargetParams& params) {
  if (targets.count(name) != 0) return;
  // A relative path is the host's own: it is opened relative to the working
  // directory, as any file call of the host would be. The file is read whole
  // first, after a look at its size and header: a path that names no regular
  // file (a named pipe) is refused without waiting on it, and a file larger
  // than any model file or without a model file's header before it is read.
  std::size_t size = 0;
  FileRefusal refusal;
  const FileBytes bytes = load_file_to_buffer(path, ImageModel::file_format(), &size, &refusal);
  if (!bytes) {
    if (refusal.kind == FileRefusal::kUnreadable) {
      std::cerr << "Cannot open image target model " << path << " for target \"" << name
                << "\": " << refusal.reason << std::endl;
    } else {
      std::cerr << "Cannot load image target model " << path << " for target \"" << name << "\": " << refusal.reason
                << "; the target is not registered" << std::endl;
    }
    return;
  }
  // Read from the buffer in place.
  vision::MemoryStreamBuffer buffer(bytes.get(), size);
  std::istream model(&buffer);
  ensure_finder();
  std::string problem;
  if (!finder->add_target(name, model, problem)) {
    // The name stays free.
    std::cerr << "Cannot load image target model " << path << " for target \"" << name << "\": " << problem
              << "; the target is not registered" << std::endl;
    return;
  }
  const boost::shared_ptr<SIFT::Pyramid> target_image = finder->get_target_pyramid(name);
  targets[name] = params;
  target_names.push_back(name);
  planar_map_handler->get_map(target_image, params.width, params.height);
}

void VideoFrameAnalyzer::Impl::activate_target(const std::string& name) {
  if (finder == nullptr) return;
  finder->activate_target(name);
  report_target_model(name);
}

void VideoFrameAnalyzer::Impl::report_target_model(const std::string& name) {
  const auto registered = targets.find(name);
  if (registered == targets.end() || target_models_reported.count(name) != 0) return;
  target_models_reported.insert(name);
  const boost::shared_ptr<SIFT::Pyramid> image = finder->get_target_pyramid(name);
  const int points = static_cast<int>(
      planar_map_handler->get_map(image, registered->second.width, registered->second.height)->points.size());
  const std::string line = target_activation_line(name, image->levels[0].image.width,
                                                  image->levels[0].image.height, points);
  if (!line.empty()) std::cerr << line << std::endl;
}

void VideoFrameAnalyzer::Impl::deactivate_target(const std::string& name) {
  if (finder != nullptr) finder->deactivate_target(name);
}

void VideoFrameAnalyzer::Impl::remove_target(const std::string& name) {
  if (targets.erase(name) == 0) return;
  // A target registered again under the name is judged again.
  target_models_reported.erase(name);
  if (finder != nullptr) finder->remove_target(name);
  target_names.erase(std::remove(target_names.begin(), target_names.end(), name), target_names.end());
  if (target_names.empty()) {
    target_cursor = 0;
  } else {
    target_cursor %= static_cast<int>(target_names.size());
  }
  if (current_target != name) return;
  current_target.clear();
  // Its planar map is not tracked on: back to idle, which drops the tracker,
  // the mapper and the planar maps, and scans again while a target is active.
  // A SLAM map grown from the target stays.
  if (in_state("track_planar_object")) set_state("idle");
}

void VideoFrameAnalyzer::Impl::deactivate_all_targets() {
  if (finder == nullptr) return;
  for (const auto& target : targets) finder->deactivate_target(target.first);
}

bool VideoFrameAnalyzer::Impl::any_target_active() const {
  if (finder == nullptr) return false;
  for (const auto& target : targets) {
    if (finder->is_target_active(target.first)) return true;
  }
  return false;
}

void VideoFrameAnalyzer::Impl::enter_scan_for_targets() {
  ensure_finder();
  map_loaded = false;
  // Detections of frames from before the scanning began are stale.
  finder->abort_scan();
}

void VideoFrameAnalyzer::Impl::process_scan_for_targets() { scan_for_targets(); }

void VideoFrameAnalyzer::Impl::scan_for_targets() {
  if (finder == nullptr || !any_target_active()) return;
  int n = global_config.get_int("slam.planar_object_finder.track_per_frame", 5);
  if (tracker != nullptr) tracker->reset();
  const int count = static_cast<int>(target_names.size());
  if (n < count) deactivate_all_targets();
  if (count > 0) {
    if (!current_target.empty() && n >= 2) {
      finder->activate_target(current_target);
      n -= 1;
    }
    for (int i = 0; i < n; ++i) {
      target_cursor = (target_cursor + 1) % count;
      finder->activate_target(target_names[target_cursor]);
    }
  }
  current_target.clear();
  finder->scan(frame_pyramid, camera_model, device_moving);
  if (debug_settings.synchronous_target_scan) finder->wait_for_scan();
  const boost::optional<std::vector<PlanarObjectFinder::Detection> > detections = finder->get_detections();
  if (!detections || detections->empty()) return;
  const PlanarObjectFinder::Detection* best = &detections->front();
  for (const PlanarObjectFinder::Detection& detection : *detections) {
    if (detection.inliers > best->inliers) best = &detection;
  }
  if (best->inliers < kMinDetectionInliers) return;
  frame_target = best->target_id;
  if (debug_settings.homography_target_tracking) {
    if (homography_tracker == nullptr) homography_tracker = new HomographyTracker();
    const TooN::Matrix<3> k = best->camera_model->calibration_matrix();
    const TooN::Matrix<3> k_inverse = best->camera_model->inverse_calibration_matrix();
    const TooN::Matrix<3> normalised = k_inverse * best->homography * k;
    homography_tracker->start(best->target_image, *best->camera_model, normalised);
    homography_tracker->track(frame_pyramid, camera_model);
    if (!debug_settings.planar_map_target_tracking) {
      set_state("track_planar_object_homography");
      return;
    }
    if (homography_tracker->num_tracked() < 6) return;
  } else if (!debug_settings.planar_map_target_tracking) {
    return;
  }
  track_detection(*best);
}

void VideoFrameAnalyzer::Impl::track_detection(const PlanarObjectFinder::Detection& detection) {
  const auto found = targets.find(detection.target_id);
  if (found == targets.end()) return;  // removed since its pass started
  const TargetParams& params = found->second;
  const boost::shared_ptr<Map> map = planar_map_handler->get_map(detection.target_image, params.width, params.height);
  if (!map || map->points.empty() || map->cameras.empty()) return;
  map->tracking_uses_up_direction = params.use_up_direction;
  map->relocalization_uses_gravity = params.use_gravity_prior;
  const vision::CameraModel target_model = planar_map_handler->get_camera_model(detection.target_image);
  const double target_width = detection.target_image->levels[0].image.width;
  const double target_height = detection.target_image->levels[0].image.height;
  const double z0 = map->points[0].position[2];

  const double corners[4][2] = {{0, 0}, {0, target_height}, {target_width, target_height}, {target_width, 0}};
  TooN::Matrix<TooN::Dynamic, 3> world_points(4, 3);
  TooN::Matrix<TooN::Dynamic, 2> image_points(4, 2);
  TooN::Vector<2> frame_points[4];
  for (int i = 0; i < 4; ++i) {
    const TooN::Vector<3> mapped = detection.homography * TooN::makeVector(corners[i][0], corners[i][1], 1.0);
    frame_points[i] = TooN::makeVector(mapped[0] / mapped[2], mapped[1] / mapped[2]);
    const TooN::Vector<2> ray = target_model.unproject(TooN::makeVector(corners[i][0], corners[i][1]));
    world_points[i] = TooN::makeVector(ray[0] * z0, ray[1] * z0, z0);
    image_points[i] = frame_points[i];
  }
  if (global_config.get_double("slam.relocalizer.required_area", 0.0) > 0) {
    const double w = camera_model.width, h = camera_model.height;
    TooN::Vector<2> p[4];
    for (int i = 0; i < 4; ++i) {
      p[i] = TooN::makeVector(std::min(std::max(frame_points[i][0], 0.0), w),
                              std::min(std::max(frame_points[i][1], 0.0), h));
    }
    const double area =
        (std::fabs(cross_2d(p[1] - p[0], p[3] - p[0])) + std::fabs(cross_2d(p[1] - p[2], p[3] - p[2]))) / 2;
    if (area / (w * h) < 0.25) return;
  }
  TooN::SE3<double> pose;
  vision::estimate_pose_epnp(world_points, image_points, camera_model, pose);

  if (tracker != nullptr && tracker->map() != map) {
    delete_tracker();
    dispose_mapper();
  }
  if (tracker == nullptr) tracker = make_tracker(map);
  map->clear_planes();
  map->detect_planes_from(vision::Plane(TooN::makeVector(0.0, 0.0, z0), TooN::makeVector(0.0, 0.0, -1.0)),
                          TooN::makeVector(1.0, 0.0, 0.0), kTargetPlaneTolerance, params.plane_detection_flag);
  tracker->reset_pose(map->cameras[0].id, pose);
  track_frame();
  settle_on_detection_frame(z0);
  if (tracker->is_tracking()) {
    current_target = frame_target;
    Camera& first = map->cameras[0];
    const TooN::Vector<3> g = gravity_input();
    first.gravity_acceleration = first.pose.get_rotation() * (tracker->pose().get_rotation().inverse() * g);
    finder->abort_scan();
    set_state("track_planar_object");
  } else {
    delete_tracker();
  }
}

void VideoFrameAnalyzer::Impl::settle_on_detection_frame(double target_distance) {
  // The pose from the detection's corners and the tracker's fit of all the
  // target's points agree when the model is the print seen head-on. A model
  // trained from a photograph taken off the print's axis is the print under
  // a homography no camera explains together with the frames: the two fits
  // are then different compromises, tens of degrees apart, and the tracker
  // walks from one to the other over the next frames while the camera stands
  // still. The host's first pose is the tracker's settled fit of this frame,
  // which the frames after it keep. The frame's interval is not counted
  // again: the camera has not moved between the looks.
  // The looks see one image, which the tracker's still test would take for a
  // camera at rest after the first of them, keeping a fit that is still on
  // its way; the still hold starts from the settled pose. Each look searches
  // all of the target's points: with a frame's budget of matches every look
  // fitted another subset of them, whose minima lie up to a fifth of the
  // target's width apart along the fit's shallow valley, and the looks
  // wandered between them until their cap. Most models settle within ten
  // looks; a few end at the cap going back and forth between two fits a few
  // tenths of a per cent of the width apart. Where the fit has two minima
  // far apart (the print seen head-on, its model from a photograph 20 degrees
  // off its axis: 40 % of the width), a start between them can leave the
  // looks wandering from one towards the other; no number of looks settles
  // those.
  // Every look counts as a good frame of the tracker, and the looks go on
  // until the pose is confirmed: the tracker fits an unconfirmed frame afresh,
  // without the still hold, and three unconfirmed frames after the detection
  // moved the host's pose of a still camera by up to 2 % of the width and
  // half a degree. The tests of an unconfirmed pose (the share of the
  // searched points found, the down direction against the accelerometer) run
  // on every look, on the image the next frames of a still camera repeat. The
  // looks also count towards the good frames before the map's first keyframe,
  // which then comes a few frames after the detection.
  const double interval = frame_interval;
  frame_interval = 0;
  tracker->set_still_hold(false);
  tracker->set_full_search(true);
  for (int look = 0; look < kMaxSettlingLooks && tracker->is_tracking(); ++look) {
    const TooN::SE3<double> before = tracker->pose();
    track_frame();
    const TooN::Vector<6> step = (tracker->pose() * before.inverse()).ln();
    if (TooN::norm(step.slice<0, 3>()) < kSettledShift * target_distance &&
        TooN::norm(step.slice<3, 3>()) < kSettledTurn &&
        tracker->num_good_frames() >= Tracker::kConfirmedGoodFrames) {
      break;
    }
  }
  tracker->set_full_search(false);
  tracker->set_still_hold(true);
  frame_interval = interval;
}

void VideoFrameAnalyzer::Impl::enter_track_planar_object() { failure_count = 0; }

void VideoFrameAnalyzer::Impl::process_track_planar_object() {
  const bool was_tracking = tracker->is_tracking();
  failure_count = was_tracking ? std::max(failure_count - 1, 0) : std::min(failure_count + 1, 20);
  if (slam_started) {
    if (mapper != nullptr) {
      mapper->stop();
      const boost::shared_ptr<Map> published = mapper->get_map();
      dispose_mapper();
      if (published) tracker->set_map(published);
    }
    create_mapper_for_planar_map();
    set_state("track_slam_map");
    return;
  }
  if (was_tracking && mapper == nullptr) create_mapper_for_planar_map();
  if (was_tracking) {
    if (target_out_of_view()) {
      failure_count = 20;
      set_state("scan_for_targets");
    } else {
      track_frame();
    }
    return;
  }
  if (failure_count >= 20) {
    tracker->reset();
    set_state("scan_for_targets");
  } else if (failure_count >= 4) {
    tracker->reset();
    scan_for_targets();
    if (tracker == nullptr) set_state("scan_for_targets");
  } else {
    track_frame();
  }
}

bool VideoFrameAnalyzer::Impl::target_out_of_view() const {
  if (tracker == nullptr || mapper == nullptr) return false;
  const boost::shared_ptr<Map> map = tracker->map();
  if (!map) return false;
  const TooN::SE3<double>& pose = tracker->pose();
  int counted = 0, inside = 0;
  for (const Point& point : map->points) {
    if (!point.keep) continue;
    ++counted;
    const TooN::Vector<2> pixel = camera_model.project(pose * point.position);
    if (pixel[0] >= 0 && pixel[0] <= camera_model.width - 1 && pixel[1] >= 0 &&
        pixel[1] <= camera_model.height - 1) {
      ++inside;
    }
  }
  if (counted == 0) return false;
  return static_cast<double>(inside) / counted < 0.1;
}

void VideoFrameAnalyzer::Impl::create_mapper_for_planar_map() {
  mapper = new Mapper();
  mapper->set_map(tracker->map(), false, true);
  if (slam_started) return;
  const std::string strategy = global_config.get_string("slam.planar_tracking_strategy", "onekeyframe");
  if (strategy == "continuous") {
    mapper->request_mode(Mapper::kModeContinuous);
  } else if (strategy == "onekeyframe") {
    mapper->request_mode(Mapper::kModeOneKeyframe);
  }
}

void VideoFrameAnalyzer::Impl::process_track_planar_object_homography() {
  if (homography_tracker->num_tracked() > 3) homography_tracker->track(frame_pyramid, camera_model);
  if (homography_tracker->num_tracked() < 7) scan_for_targets();
  if (homography_tracker->num_tracked() > 6) return;
  set_state("scan_for_targets");
}

}  // namespace slam
