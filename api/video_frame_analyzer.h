// The frame analyzer: decides what every camera frame is used for.
//
// The C interface's context owns one analyzer and hands it each frame with the
// newest motion readings. The analyzer turns the frame into an image pyramid,
// keeps the camera model current, decides whether the device is still, applies
// the host's start and reset requests, and runs the handler of its current
// state: idle, scanning for image targets and tracking one, initialising and
// validating a new map, or tracking a map and relocalizing (see
// video_frame_analyzer_impl.h for the state machine).
//
// It owns every pipeline component it drives: the basic initializer, the
// mapper, the tracker, the image-target finder, the homography tracker, the
// planar map handler, the camera model factory and the current frame pyramid.
// Everything runs on the host's frame thread; replaced mappers are deleted on
// a disposal thread. Destruction returns when every thread the analyzer's
// components started has ended.
//
// A facade over a shared implementation.
#ifndef ORBWEAVE_API_VIDEO_FRAME_ANALYZER_H
#define ORBWEAVE_API_VIDEO_FRAME_ANALYZER_H

#include <string>
#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "api/orbweave.h"
#include "slam/map/map.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"

namespace slam {

class Tracker;

class VideoFrameAnalyzer {
 public:
  // Parameters of a registered image target.
  struct TargetParams {
    double width = -1;   // physical width, the planar map's unit (<= 0: not given)
    double height = -1;  // physical height (<= 0: not given)
    bool plane_detection_flag = false;  // the plane detection's lock flag for its planar map
    bool use_up_direction = false;      // copied into Map::tracking_uses_up_direction
    bool use_gravity_prior = false;     // copied into Map::relocalization_uses_gravity
  };

  typedef boost::optional<TooN::Vector<3, float> > Reading;

  struct Impl;

  VideoFrameAnalyzer();

  // One frame: `pixels` a tightly packed frame of `width` x `height` in
  // `format`; `frame_interval` seconds since the previous frame; readings in
  // the camera frame. An unknown format is skipped.
  void process_frame(const void* pixels, double frame_interval, orbweave_video_format format, double width,
                     double height, const Reading& accelerometer, const Reading& rotation_rate,
                     const Reading& user_acceleration, const Reading& gravity, bool gyro_only, int focus);
  // Creates the camera model factory for the size and the model for `focus`.
  void set_video_size(double width, double height, int focus);

  orbweave_state get_state() const;
  vision::CameraModel get_camera_model() const;
  // Null when there is none.
  Tracker* get_tracker() const;
  // The tracker's pose; needs a tracker.
  TooN::SE3<double> get_camera_pose() const;
  // The world frame (world to map coordinates) fixed when the tracked map was
  // first reported as tracked (its first plane's frame then, else the map
  // frame); null before that and after the map was given up. Plane re-fits
  // and map revisions after that moment leave it where it is.
  const TooN::SE3<double>* reported_world_frame() const;
  // False only for ids the mapper's tracker mode leaves out of the point cloud.
  bool mapper_below_limit(int point_id) const;
  // The normalised (x/z, y/z) of the features the initializer follows.
  std::vector<std::pair<float, float> > get_initial_features() const;

  void request_start_slam();
  void reset();
  void add_image_target(const std::string& name, const std::string& model_path, const TargetParams& params);
  void activate_target(const std::string& name);
  void deactivate_target(const std::string& name);
  void remove_target(const std::string& name);
  // Whether a target of that name is registered.
  bool has_target(const std::string& name) const;
  // Whether the image-target finder has been built (at the first target whose
  // model file opened); it reads its configuration keys then.
  bool has_target_finder() const;
  // The name of the tracked image target (empty when none) and its registered size.
  std::string tracked_target_name() const;
  std::pair<double, double> tracked_target_size() const;
  void set_map_expansion(bool enabled);
  // Tracks `map` from the next frame (null: nothing).
  void set_map(const boost::shared_ptr<Map>& map);
  // The map a save writes: the tracked map, but never while a new map is
  // initialised (ORBWEAVE_INITIALIZING), whose poses are provisional. With a
  // mapper, it
  // is the mapper's newest map, after the mapper has taken in the keyframes
  // queued so far (waiting up to kSaveWaitSeconds for them; `*left_out`
  // receives how many it had not taken in by then). Null, with `*problem`
  // saying why, when there is no map to save.
  boost::shared_ptr<Map> map_to_save(std::string* problem, int* left_out);
  static constexpr double kSaveWaitSeconds = 2.0;

  // Read-only views for tests.
  const char* state_name() const;
  int failure_count() const;
  bool device_moving() const;
  const boost::shared_ptr<SIFT::Pyramid>& frame_pyramid() const;

 private:
  // Tests that must see inside reach the implementation through this class
  // (tools/scene/impl_access.h).
  friend class VideoFrameAnalyzerTestAccess;

  boost::shared_ptr<Impl> impl_;
};

}  // namespace slam

#endif  // ORBWEAVE_API_VIDEO_FRAME_ANALYZER_H
