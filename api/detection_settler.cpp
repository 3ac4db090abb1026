#include "api/detection_settler.h"

#include <algorithm>
#include <cmath>

#include <boost/make_shared.hpp>

#include "config/config.h"
#include "slam/tracking/tracker.h"
#include "vision/epnp.h"
#include "vision/plane.h"

namespace slam {

namespace {

// The plane detection's distance tolerance for a target's plane (2^-48).
const double kTargetPlaneTolerance = 3.552713678800501e-15;

double cross_2d(const TooN::Vector<2>& a, const TooN::Vector<2>& b) { return a[0] * b[1] - a[1] * b[0]; }

}  // namespace

void DetectionSettler::add_target(const std::string& name, const Target& target) {
  boost::mutex::scoped_lock lock(mutex_);
  targets_[name] = target;
}

void DetectionSettler::remove_target(const std::string& name) {
  boost::mutex::scoped_lock lock(mutex_);
  targets_.erase(name);
}

void DetectionSettler::set_readings(const Readings& readings) {
  boost::mutex::scoped_lock lock(mutex_);
  readings_ = readings;
}

bool DetectionSettler::settle(PlanarObjectFinder::Detection& detection, const std::function<bool()>& aborted) {
  Target target;
  Readings readings;
  {
    boost::mutex::scoped_lock lock(mutex_);
    const auto found = targets_.find(detection.target_id);
    if (found == targets_.end()) return false;  // removed since its pass started
    target = found->second;
    readings = readings_;
  }
  if (!target.map || target.map->points.empty() || target.map->cameras.empty() || !detection.frame ||
      !detection.camera_model) {
    return false;
  }
  const vision::CameraModel& camera = *detection.camera_model;
  const double target_width = detection.target_image->levels[0].image.width;
  const double target_height = detection.target_image->levels[0].image.height;
  const double z0 = target.map->points[0].position[2];

  // The pose from the target's corners.
  const double corners[4][2] = {{0, 0}, {0, target_height}, {target_width, target_height}, {target_width, 0}};
  TooN::Matrix<TooN::Dynamic, 3> world_points(4, 3);
  TooN::Matrix<TooN::Dynamic, 2> image_points(4, 2);
  TooN::Vector<2> frame_points[4];
  for (int i = 0; i < 4; ++i) {
    const TooN::Vector<3> mapped = detection.homography * TooN::makeVector(corners[i][0], corners[i][1], 1.0);
    frame_points[i] = TooN::makeVector(mapped[0] / mapped[2], mapped[1] / mapped[2]);
    const TooN::Vector<2> ray = target.model.unproject(TooN::makeVector(corners[i][0], corners[i][1]));
    world_points[i] = TooN::makeVector(ray[0] * z0, ray[1] * z0, z0);
    image_points[i] = frame_points[i];
  }
  if (global_config.get_double("slam.relocalizer.required_area", 0.0) > 0) {
    const double w = camera.width, h = camera.height;
    TooN::Vector<2> p[4];
    for (int i = 0; i < 4; ++i) {
      p[i] = TooN::makeVector(std::min(std::max(frame_points[i][0], 0.0), w),
                              std::min(std::max(frame_points[i][1], 0.0), h));
    }
    const double area =
        (std::fabs(cross_2d(p[1] - p[0], p[3] - p[0])) + std::fabs(cross_2d(p[1] - p[2], p[3] - p[2]))) / 2;
    if (area / (w * h) < 0.25) return false;
  }
  TooN::SE3<double> pose;
  vision::estimate_pose_epnp(world_points, image_points, camera, pose);

  const boost::shared_ptr<Map> map = boost::make_shared<Map>(*target.map);
  map->tracking_uses_up_direction = target.params.use_up_direction;
  map->relocalization_uses_gravity = target.params.use_gravity_prior;
  map->clear_planes();
  map->detect_planes_from(vision::Plane(TooN::makeVector(0.0, 0.0, z0), TooN::makeVector(0.0, 0.0, -1.0)),
                          TooN::makeVector(1.0, 0.0, 0.0), kTargetPlaneTolerance, target.params.plane_detection_flag);

  // The tracker searches a pyramid of its own, made from the frame's level 0:
  // the frame thread may be tracking in the submitted one.
  const vision::ImageSlice<unsigned char>& image = detection.frame->levels[0].image;
  const boost::shared_ptr<SIFT::Pyramid> frame = boost::make_shared<SIFT::Pyramid>();
  frame->resize(image.width, image.height, false);
  frame->set_image(image);

  const boost::shared_ptr<Tracker> tracker = boost::make_shared<Tracker>(map);
  tracker->set_map_expansion(readings.map_expansion);
  tracker->set_previous_accelerometer(readings.previous_accelerometer);
  tracker->reset_pose(map->cameras[0].id, pose);
  const auto look = [&](double interval) {
    tracker->track(frame, readings.accelerometer, boost::none, boost::none, readings.gravity, camera, interval, false,
                   nullptr);
  };
  look(readings.frame_interval);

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
  tracker->set_still_hold(false);
  tracker->set_full_search(true);
  for (int i = 0; i < kMaxSettlingLooks && tracker->is_tracking() && !aborted(); ++i) {
    const TooN::SE3<double> before = tracker->pose();
    look(0);
    const TooN::Vector<6> step = (tracker->pose() * before.inverse()).ln();
    if (TooN::norm(step.slice<0, 3>()) < kSettledShift * z0 && TooN::norm(step.slice<3, 3>()) < kSettledTurn &&
        tracker->num_good_frames() >= Tracker::kConfirmedGoodFrames) {
      break;
    }
  }
  tracker->set_full_search(false);
  tracker->set_still_hold(true);
  if (aborted() || !tracker->is_tracking() || tracker->num_good_frames() < Tracker::kConfirmedGoodFrames) return false;
  detection.tracker = tracker;
  return true;
}

}  // namespace slam
