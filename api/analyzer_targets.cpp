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


void VideoFrameAnalyzer::Impl::ensure_finder() {
  if (finder != nullptr) return;
  finder = new PlanarObjectFinder();
  const boost::shared_ptr<DetectionSettler> settling = settler;
  finder->set_settler([settling](PlanarObjectFinder::Detection& detection, const std::function<bool()>& aborted) {
    return settling->settle(detection, aborted);
  });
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
  DetectionSettler::Target settling;
  settling.map = planar_map_handler->get_map(target_image, params.width, params.height);
  settling.model = planar_map_handler->get_camera_model(target_image);
  settling.params = params;
  settler->add_target(name, settling);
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
  settler->remove_target(name);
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
  DetectionSettler::Readings readings;
  readings.accelerometer = accelerometer;
  readings.previous_accelerometer = previous_accelerometer;
  readings.gravity = gravity;
  readings.frame_interval = frame_interval;
  readings.map_expansion = map_expansion;
  settler->set_readings(readings);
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
  // The scanner thread has made the target's map, posed it in the detection
  // frame and settled the pose there (DetectionSettler); a detection it could
  // not track never arrives. Here the settled tracker takes over and tracks
  // the current frame, which a still camera shows as it showed the detection
  // frame: the still hold then keeps the settled pose.
  if (!detection.tracker || targets.count(detection.target_id) == 0) return;
  if (tracker != nullptr) {
    delete_tracker();
    dispose_mapper();
  }
  tracker = new Tracker(*detection.tracker);
  tracker->set_map_expansion(map_expansion);
  tracker->set_previous_accelerometer(previous_accelerometer);
  track_frame();
  if (tracker->is_tracking()) {
    current_target = frame_target;
    const boost::shared_ptr<Map> map = tracker->map();
    Camera& first = map->cameras[0];
    const TooN::Vector<3> g = gravity_input();
    first.gravity_acceleration = first.pose.get_rotation() * (tracker->pose().get_rotation().inverse() * g);
    finder->abort_scan();
    set_state("track_planar_object");
  } else {
    delete_tracker();
  }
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
