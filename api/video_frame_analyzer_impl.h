// The frame analyzer's implementation: its fields, its state machine and the
// handlers of every state.
//
// States (the table built by build_state_table; "-" no handler):
//   "idle"                            enter_idle / process_idle
//   "scan_for_targets"                enter_scan_for_targets / process_scan_for_targets
//   "track_planar_object"             enter_track_planar_object / process_track_planar_object
//   "track_planar_object_homography"  - / process_track_planar_object_homography
//   "track_initial_features"          enter / process / exit_track_initial_features
//   "validate_slam_map"               - / process_validate_slam_map
//   "track_slam_map"                  - / process_track_slam_map
//   "wait_for_mapper_initialization"  - / process_wait_for_mapper_initialization
// set_state leaves the current state and every state stacked below it (exit
// handlers innermost first) and enters the new one; push_state stacks the
// current state without leaving it. Only "track_initial_features" is ever
// stacked, under "wait_for_mapper_initialization".
//
// Mapper lifetime: a mapper with a published map is deleted on the frame thread
// when the analyzer goes idle, starts an initialisation, installs a loaded map
// or gives up a map; a mapper whose stereo initialisation still runs, and a
// mapper replaced while a target is tracked, is stopped and handed to the
// disposal queue. The analyzer's destruction waits for all of them.
//
// Data shared with other threads: the frame pyramid (the scanner, keyframes,
// detections; a pyramid held elsewhere is never refilled), the tracker's map
// (published by the mapper; relocalization requests get their own pyramid and
// copy what they read of the map).
#ifndef ORBWEAVE_API_VIDEO_FRAME_ANALYZER_IMPL_H
#define ORBWEAVE_API_VIDEO_FRAME_ANALYZER_IMPL_H

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/destructor_queue.h"
#include "api/detection_settler.h"
#include "api/video_frame_analyzer.h"
#include "slam/mapping/mapper.h"
#include "slam/tracking/homography_tracker.h"
#include "slam/tracking/tracker.h"
#include "targets/planar_map_handler.h"
#include "targets/planar_object_finder.h"

namespace slam {

class BasicInitializer;

struct VideoFrameAnalyzer::Impl {
  struct State {
    typedef void (Impl::*Handler)();
    const char* name;
    Handler enter;
    Handler process;
    Handler exit;
  };

  // Frame pyramids kept for refilling (see convert_frame).
  static const std::size_t kPyramidPoolSize = 4;
  // Below this many inliers a target detection is not used.
  static const int kMinDetectionInliers = 11;

  Impl();
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // ---- Per frame (video_frame_analyzer.cpp) ----
  void process_frame(const void* pixels, double interval, orbweave_video_format format, double width,
                     double height, const Reading& accelerometer_reading, const Reading& rotation_reading,
                     const Reading& user_acceleration_reading, const Reading& gravity_reading, bool gyro_only_flag,
                     int focus);
  void detect_motion(const Reading& accelerometer_reading, const Reading& rotation_reading,
                     const Reading& user_acceleration_reading);
  void update_camera_model(double width, double height, int focus);
  // False for a format the pyramid cannot take (the frame is skipped).
  bool convert_frame(const void* pixels, orbweave_video_format format, int width, int height);
  void handle_requests_and_run_state();

  // ---- State machine ----
  void build_state_table();
  State* find_state(const char* name);
  void set_state(const char* name);
  void push_state(const char* name);
  bool in_state(const char* name) const;
  bool is_initializing() const;
  orbweave_state get_state() const;

  // ---- Idle and shared steps ----
  void enter_idle();
  void process_idle();
  void track_frame();
  // A tracker on `map` with the map-expansion switch applied, told the
  // reading before the frame it will track first (see previous_accelerometer).
  Tracker* make_tracker(const boost::shared_ptr<Map>& map);
  void delete_tracker();
  // Stops the mapper and hands it to the disposal queue; mapper := null.
  void dispose_mapper();
  void delete_mapper();
  // The gravity reading when present, else the accelerometer vector.
  TooN::Vector<3> gravity_input() const;
  bool mapper_below_limit(int point_id) const;
  std::vector<std::pair<float, float> > get_initial_features() const;
  // Fixes the world frame at the first frame whose state reports tracking:
  // the tracker's map's first-plane frame, else the map frame.
  void hold_world_frame();

  // ---- Initialisation (analyzer_initialization.cpp) ----
  void create_initializer();
  void destroy_initializer();
  void enter_track_initial_features();
  void process_track_initial_features();
  void exit_track_initial_features();
  void process_wait_for_mapper_initialization();
  void process_validate_slam_map();
  void start_tracking_new_map();
  bool initializer_has_map() const;
  // One step of the initializer on the current frame.
  boost::optional<TooN::SE3<double> > step_initializer();
  // The pose of the current frame in a map built from the initializer's
  // accepted pair, from the initializer's tracks of it: `records` (the ray in
  // the current camera is .second), their inlier `flags` and start-corner
  // `ids`, which are the map's ids of the points made from them. The tracks
  // of the map's good points are fitted from `start` (the accepted frame's
  // pose), robustly; `start` comes back when fewer than 12 tracks are of the
  // map's points, or fewer than 12, or than half of them, fit the pose found.
  static TooN::SE3<double> arrival_pose(const Map& map, const std::vector<HomographyTracker::TrackedCorner>& records,
                                        const std::vector<bool>& flags, const std::vector<std::uint32_t>& ids,
                                        const vision::CameraModel& camera, const TooN::SE3<double>& start);

  // ---- Map tracking and relocalization (analyzer_tracking.cpp) ----
  void process_track_slam_map();
  void relocalize_with_relocalizer();
  void relocalize_with_gravity();
  void relocalize_with_keyframe_images();
  // The start angle of the thumbnail comparison of a frame with gravity
  // `frame_gravity` against a keyframe with gravity `keyframe_gravity`.
  static double thumbnail_start_angle(const TooN::Vector<3>& frame_gravity,
                                      const TooN::Vector<3>& keyframe_gravity);
  // The relocalization gravity: gravity_input scaled to unit length.
  TooN::Vector<3> relocalization_gravity() const;
  void set_map(const boost::shared_ptr<Map>& map);
  boost::shared_ptr<Map> map_to_save(std::string* problem, int* left_out);
  void flush_destructor_queue();

  // ---- Image targets (analyzer_targets.cpp) ----
  void add_image_target(const std::string& name, const std::string& path, const TargetParams& params);
  void activate_target(const std::string& name);
  // One line on standard error, once per registered target, at its first
  // activation, when its model gives too few points to track
  // (points_to_track.h). The video's size says nothing of the width the
  // frames will show the target at, so the model's size is named nowhere.
  void report_target_model(const std::string& name);
  void deactivate_target(const std::string& name);
  void remove_target(const std::string& name);
  void deactivate_all_targets();
  bool any_target_active() const;
  void ensure_finder();
  void enter_scan_for_targets();
  void process_scan_for_targets();
  void scan_for_targets();
  // Takes over the tracker the scanner thread settled on the detection frame.
  void track_detection(const PlanarObjectFinder::Detection& detection);
  void enter_track_planar_object();
  void process_track_planar_object();
  bool target_out_of_view() const;
  void create_mapper_for_planar_map();
  void process_track_planar_object_homography();

  // ---- Fields ----
  double relocalization_ssd_threshold;
  double relocalization_min_retry_time;
  int relocalization_max_tests_per_frame;
  BasicInitializer* initializer;
  boost::shared_ptr<SIFT::Pyramid> frame_pyramid;
  // The pyramids frames are made in (frame_pyramid among them), and the one
  // the next new pyramid replaces when all are held and the pool is full.
  std::vector<boost::shared_ptr<SIFT::Pyramid> > pyramid_pool;
  std::size_t pool_cursor = 0;
  vision::CameraModel camera_model;
  std::vector<double> thumbnail_retry_times;
  Mapper* mapper;
  Tracker* tracker;
  PlanarObjectFinder* finder;
  HomographyTracker* homography_tracker;
  PlanarMapHandler* planar_map_handler;
  // Settles the finder's detections on its scanner thread.
  boost::shared_ptr<DetectionSettler> settler;
  bool map_loaded;
  std::map<std::string, TargetParams> targets;
  std::vector<std::string> target_names;
  int target_cursor;
  std::string current_target;
  std::string frame_target;
  // The targets report_target_model has judged.
  std::set<std::string> target_models_reported;
  int failure_count;
  double frame_interval;
  TooN::Vector<3> accelerometer;
  // During a frame, the accelerometer reading of the frame before; between
  // frames, that of the last frame: the reading before the next frame a new
  // tracker tracks, against which it tells a jolt on that frame.
  TooN::Vector<3> previous_accelerometer;
  boost::optional<TooN::Vector<3> > rotation_rate;
  boost::optional<TooN::Vector<3> > user_acceleration;
  boost::optional<TooN::Vector<3> > gravity;
  bool gyro_only;
  bool device_moving;
  bool last_sample_moving;
  int motion_run_length;
  bool moving_state;
  TooN::Vector<3> filtered_acceleration;
  vision::CameraModelFactory* camera_model_factory;
  DestructorQueue<Mapper> mapper_disposal;
  bool slam_started;
  bool reset_requested;
  bool start_requested;
  bool map_expansion;
  // The world frame the host has been given poses in (world to map
  // coordinates), fixed at the first tracking frame of the tracked map; empty
  // until then. Cleared with the tracker, that is when its map is given up:
  // idle (reset, a new start, a failed validation), a loaded map, a detected
  // target's new map.
  boost::optional<TooN::SE3<double> > world_frame;
  std::vector<State> states;
  State* current_state;
  std::deque<State*> state_stack;
  // Aligned copy of an RGB 565 frame that arrived at an odd address.
  std::vector<std::uint16_t> rgb565_buffer;
};

}  // namespace slam

#endif  // ORBWEAVE_API_VIDEO_FRAME_ANALYZER_IMPL_H
