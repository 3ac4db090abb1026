// The context behind the C interface: one global ApiContext, created by
// orbweave_create and destroyed by orbweave_destroy, holding the creation
// arguments, the newest motion readings, the frame gate and the frame analyzer.
//
// The orbweave_* functions (api/orbweave.cpp) look the context up through
// api_context(); every function catches whatever its body throws, so no
// exception reaches the host. The context itself has no lock: the host calls
// from one thread. Each of those calls holds the process-wide call lock
// (ApiCall, below) only so that the exit handler never destroys the context
// under a call in progress.
#ifndef ORBWEAVE_API_API_CONTEXT_H
#define ORBWEAVE_API_API_CONTEXT_H

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "api/orbweave.h"
#include "api/video_frame_analyzer.h"
#include "slam/map/map.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"

namespace slam {
class Tracker;
}

class ApiContext {
 public:
  typedef slam::VideoFrameAnalyzer::Reading Reading;

  // Starts the configuration afresh for `device` (orbweave_init_config), reads
  // slam.device_motion_available, gives the analyzer the video size and works
  // out the viewport crop; the caller checks the arguments first
  // (valid_creation) and stores the context. Throws what the analyzer, the
  // configuration or the camera model factory throw.
  ApiContext(int viewport_width, int viewport_height, int video_width, int video_height,
             orbweave_video_format video_format, const char* device);
  ApiContext(const ApiContext&) = delete;
  ApiContext& operator=(const ApiContext&) = delete;

  // The creation arguments the C interface accepts: one of the four formats,
  // viewport sides above 0, video sides within 160..4096. False with a reason.
  static bool valid_creation(int viewport_width, int viewport_height, int video_width, int video_height,
                             int video_format, std::string& reason);
  // The crop of a video of W x H on a viewport of w x h: video pixels cut on
  // each side, (x, y).
  static std::pair<int, int> compute_crop(int video_width, int video_height, int viewport_width,
                                          int viewport_height);

  orbweave_context public_fields() const;

  // ---- Sensors and frames ----
  void on_accelerometer(float x, float y, float z);
  void on_device_motion(float x, float y, float z, float rot_x, float rot_y, float rot_z, float g_x, float g_y,
                        float g_z);
  void on_rotation_rate(float x, float y, float z);
  void on_camera_frame(const char* data, double timestamp);
  orbweave_state get_state() const { return analyzer.get_state(); }

  // ---- Poses, matrices and conversions ----
  // The revision the host sees: -1 without a map; otherwise a number that
  // changes whenever the tracked map's (serial, version) differs from the one
  // of the previous call, and never repeats within the context (a new map
  // starts at version 1 again, as the one before it did).
  int point_cloud_revision();
  void refresh_world_frame();
  // The world frame of the host's poses: the one the analyzer fixed when the
  // map was first reported as tracked; before that, the tracked map's
  // first-plane frame (else identity), refreshed when the revision changes.
  const TooN::SE3<double>& current_world_frame();
  vision::CameraModel camera_model() const { return analyzer.get_camera_model(); }
  // Whether the host is given the camera's pose (the matrices, the map/camera
  // conversions, the map's points): the tracker tracks and the state says so,
  // ORBWEAVE_TRACKING_SLAM_MAP or ORBWEAVE_TRACKING_IMAGES.
  bool pose_reported() const;
  // The model-view transform, world frame to camera frame: pose ∘ world frame.
  static TooN::SE3<double> camera_transform(const TooN::SE3<double>& pose, const TooN::SE3<double>& world_frame);
  static orbweave_matrix_4x4 to_matrix(const TooN::SE3<double>& transform);
  static orbweave_matrix_4x4 identity_matrix();
  orbweave_matrix_4x4 camera_matrix();
  orbweave_matrix_4x4 camera_pose();
  // The projection matrix of the cropped video through `camera`; 16 zeros
  // unless 0 < near < far, both finite.
  orbweave_matrix_4x4 frustum(const vision::CameraModel& camera, float near, float far) const;
  orbweave_vector_3 map_to_camera(float x, float y, float z);
  orbweave_vector_3 camera_to_map(float x, float y, float z);
  TooN::Vector<2> camera_to_video(const TooN::Vector<3>& point) const;
  TooN::Vector<3> video_to_camera(const TooN::Vector<2>& pixel) const;
  TooN::Vector<2> video_to_viewport(const TooN::Vector<2>& pixel) const;
  TooN::Vector<2> viewport_to_video(const TooN::Vector<2>& pixel) const;
  boost::optional<TooN::Vector<3> > up_direction() const;
  orbweave_vector_3 gravity_vector();

  // ---- Points ----
  orbweave_point_cloud* get_points();
  // The followed features as rays (x, y, 1) while initialising: the
  // initializer's tracks, and while a new map is validated the map's points
  // the tracker found in the frame, through the pose it found them with.
  std::vector<TooN::Vector<3> > initial_feature_rays() const;
  orbweave_point_cloud* initial_point_cloud() const;
  bool has_points() const;
  // The points of `map` that the host sees: fixed or observed at least three
  // times, and accepted by `accept` (the mapper's tracker-mode bound), in the
  // world frame `world_frame`. The arrays have room for every point.
  static orbweave_point_cloud* map_point_cloud(const slam::Map& map, const TooN::SE3<double>& world_frame,
                                               const std::function<bool(int)>& accept);

  // ---- Targets, control and maps ----
  void add_image_target(const std::string& name, const std::string& path, float width, float height);
  // A name that is not registered changes nothing and is reported.
  void activate_image_target(const std::string& name);
  void deactivate_image_target(const std::string& name);
  void remove_image_target(const std::string& name);
  // The result points into storage of the process, not of the context: it
  // stays valid until the next call, whatever happens to the context between
  // (a second orbweave_create destroys the old one).
  orbweave_tracked_images get_tracked_images();
  orbweave_vector_2 image_dimensions() const;
  void reset() { analyzer.reset(); }
  void start_slam() { analyzer.request_start_slam(); }
  void set_map_expansion(bool enabled) { analyzer.set_map_expansion(enabled); }
  void load_map(const std::string& path);
  void save_current_map(const std::string& path);

  // ---- Inspection (no C function calls these) ----
  bool has_tracker() const { return analyzer.get_tracker() != nullptr; }
  boost::shared_ptr<slam::Map> tracker_map() const;
  bool mapper_below_limit(int point_id) const { return analyzer.mapper_below_limit(point_id); }
  int tracker_frame_count() const;
  int tracker_lost_frames() const;
  int tracker_keyframe_reason() const;
  std::vector<int> tracker_inlier_ids() const;
  int keyframe_count() const;
  std::pair<double, double> first_keyframe_image_size() const;
  double newest_keyframe_time() const;
  TooN::SE3<double> keyframe_pose(int index) const;
  boost::shared_ptr<SIFT::Pyramid> keyframe_pyramid(int index) const;
  orbweave_matrix_4x4 keyframe_frustum(int index, float near, float far) const;
  std::vector<std::pair<int, TooN::SE3<double> > > keyframe_poses() const;
  std::vector<std::pair<int, TooN::SE3<double> > > keyframe_poses_in_world();
  std::pair<std::map<int, std::pair<TooN::SE3<double>, boost::shared_ptr<SIFT::Pyramid> > >,
            std::pair<double, double> >
  keyframe_views();
  std::vector<std::pair<int, TooN::Vector<3> > > map_points() const;
  std::vector<std::pair<int, TooN::Vector<3> > > map_points_in_world();

  // ---- Fields ----
  // The revision world_frame was computed for.
  int cached_revision;
  // point_cloud_revision's count and the (serial, version) it counted last.
  int revision;
  std::pair<int, int> revision_key;
  TooN::SE3<double> world_frame;
  int video_crop_x;
  int video_crop_y;
  int video_width;
  int video_height;
  int viewport_width;
  int viewport_height;
  orbweave_video_format video_format;
  bool device_motion_available;
  bool sensor_data_received;
  Reading accelerometer;
  Reading rotation_rate;
  Reading user_acceleration;
  Reading gravity;
  double focus;
  slam::VideoFrameAnalyzer analyzer;
  double last_timestamp;
  bool gyro_only;
  // Whether the warning about frames before the first motion reading has been
  // printed; it is printed once per context.
  bool gate_warning_printed;
  // The subjects of the lines orbweave_set_config_value has said in this
  // context: each line is said once per subject and context (a key, with
  // the kind of line in front; a refused value's subject names the value
  // too).
  std::set<std::string> said_subjects;

 private:
  // Whether `name` is a registered target; if not, one line naming `function`.
  bool known_target(const char* function, const std::string& name) const;
  // The keyframe of the tracker's map at `index`, or null.
  const slam::Camera* keyframe(int index) const;
};

// The global context; null while none exists.
ApiContext* api_context();
// Replaces the global context (the previous one is returned, not destroyed).
ApiContext* exchange_api_context(ApiContext* context);

// ---- The end of the process ----
//
// A host may end the process (return from main, exit(), or exit() on another
// thread) with a context alive, while the kit's threads (mapper loop, stereo
// initialisation, relocalizer workers, target scanner, mapper disposal) run.
// Two measures make that safe:
//   - Nothing process-wide that the kit's code touches is ever destroyed: the
//     configuration store, the debug settings, the random streams, the built-in
//     texts and the other constant tables are built once and left alive, and so
//     is the call lock below. A kit thread that still runs while static objects
//     are destroyed, in whatever order they were registered, finds everything it
//     uses in place. (Thread-local scratch data belongs to its own thread and
//     ends with it.)
//   - The first successful creation registers stop_kit_at_exit with
//     std::atexit (once per process). It runs before every static object
//     built before that creation is destroyed, and stops the kit: it waits
//     for a call in progress on another thread to return, however long it
//     takes (calls that begin meanwhile wait for the handler; no call waits
//     for a file the host names, since those are opened without waiting and
//     refused unless they are regular files, but a call waits in a write of
//     a message to a standard stream that the host does not drain, and the
//     handler with it: orbweave.h, "Messages"; a call that the process ended
//     under would leave its threads running), marks the process as
//     exiting (a later orbweave_create does nothing; every other call finds
//     no context), takes the context out of the global pointer and destroys
//     it on a thread of its own, waiting up to kExitStopWaitMilliseconds for
//     it (stopping the mapper aborts an adjustment in progress and a stereo
//     initialisation gives up after its current step, so this normally takes
//     a fraction of a second). When that wait runs out, the rest of the
//     destruction goes on while the process ends, which the first measure
//     makes harmless.
// What the wait for the call in progress covers: the context, and the static
// objects of other libraries that were built before the first creation, which
// exit destroys only after the handler (boost's serialization registries,
// which a model file's reading uses, are built when the program or the
// plug-in starts). Static objects that a library builds later, at their first
// use after the first creation, exit destroys before the handler runs: the
// wait does not cover them. Nor does it cover a call in progress on the
// exiting thread itself (exit() from a signal handler that interrupted it),
// which can never return to let the handler in: the handler leaves the kit
// as it is. That is no supported way to end the process (orbweave.h, "Signal
// handlers"): exit() has by then destroyed the thread's thread-local data,
// which the interrupted call may be using, and may wait for a lock the
// interrupted call holds.

// Held for the whole of every C-interface call that uses the global context
// (orbweave_create, orbweave_destroy and orbweave_set_config_value included).
// Never held by the kit's own threads. The host calls from one thread, so only
// the exit handler contends.
class ApiCall {
 public:
  ApiCall();
  ~ApiCall();
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;
};

// How long the exit handler waits for the context's threads to end.
constexpr int kExitStopWaitMilliseconds = 2000;

// True once the exit handler has run (call lock held).
bool process_exiting();
// Registers the exit handler (stop_kit_at_exit, see above) with std::atexit,
// once per process (call lock held).
void register_exit_handler();

// The rotation-rate-only input (a raw gyroscope reading) on the global
// context; not part of the public header.
void update_rotation_rate(float x, float y, float z);

// Writes `message` to standard error inside two lines of 66 '!'.
void print_warning_banner(const std::string& message);

// One line on standard error for a call of `function` that needs a context and
// finds none, once per function and process (a host polling before
// orbweave_create is told once, not every frame). Any thread.
void report_missing_context(const char* function);

#endif  // ORBWEAVE_API_API_CONTEXT_H
