// The frame analyzer's core: construction, the per-frame entry, the state
// machine mechanics, the idle state and the small queries.
#include "api/video_frame_analyzer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <boost/make_shared.hpp>

#include "api/video_frame_analyzer_impl.h"
#include "config/config.h"
#include "config/debug_settings.h"

namespace slam {

namespace {

// A reading as doubles, or nothing.
boost::optional<TooN::Vector<3> > to_double(const VideoFrameAnalyzer::Reading& reading) {
  // An absent reading stays absent instead of becoming zeros, so later code can tell a missing
  // sensor from one that reads zero.
  if (!reading) return boost::none;
  const TooN::Vector<3, float>& r = *reading;
  return TooN::makeVector(double(r[0]), double(r[1]), double(r[2]));
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

VideoFrameAnalyzer::Impl::Impl()
    : relocalization_ssd_threshold(global_config.get_double("slam.relocalizer.ssd_threshold", 30.0)),
      relocalization_min_retry_time(global_config.get_double("slam.relocalizer.min_retry_time", 0.01)),
      relocalization_max_tests_per_frame(global_config.get_int("slam.relocalizer.max_test_per_frame", 30)),
      initializer(nullptr),
      mapper(nullptr),
      tracker(nullptr),
      finder(nullptr),
      homography_tracker(nullptr),
      planar_map_handler(nullptr),
      map_loaded(false),
      target_cursor(0),
      failure_count(0),
      frame_interval(0),
      accelerometer(TooN::makeVector(NAN, NAN, NAN)),
      previous_accelerometer(TooN::makeVector(NAN, NAN, NAN)),
      gyro_only(false),
      device_moving(true),
      last_sample_moving(false),
      motion_run_length(0),
      moving_state(true),
      filtered_acceleration(TooN::Zeros),
      camera_model_factory(nullptr),
      slam_started(false),
      reset_requested(false),
      start_requested(false),
      map_expansion(true),
      current_state(nullptr) {
  // The table comes first because current_state and state_stack hold pointers into it. Once they
  // are set, it must not be rebuilt or resized.
  build_state_table();
  // Assigned directly because set_state reads current_state, which is still null here. It would
  // also run enter_idle, which needs the planar_map_handler created below.
  current_state = find_state("idle");
  create_initializer();
  planar_map_handler = new PlanarMapHandler();
  settler = boost::make_shared<DetectionSettler>();
}

// Each raw pointer here is owned by Impl. Those never created, or already given up, are null, and
// deleting null does nothing.
VideoFrameAnalyzer::Impl::~Impl() {
  destroy_initializer();
  delete mapper;
  delete tracker;
  delete finder;
  delete homography_tracker;
  delete planar_map_handler;
  delete camera_model_factory;
  // mapper_disposal joins its threads and deletes what is left as a member.
}

// Rows hold the name, then the enter, process and exit handlers. A null handler means there is
// nothing to run at that step. The names are matched by strcmp, so renaming one means changing
// each find_state, in_state and set_state call that uses it.
void VideoFrameAnalyzer::Impl::build_state_table() {
  states = {
      {"idle", &Impl::enter_idle, &Impl::process_idle, nullptr},
      {"scan_for_targets", &Impl::enter_scan_for_targets, &Impl::process_scan_for_targets, nullptr},
      {"track_planar_object", &Impl::enter_track_planar_object, &Impl::process_track_planar_object, nullptr},
      {"track_planar_object_homography", nullptr, &Impl::process_track_planar_object_homography, nullptr},
      {"track_initial_features", &Impl::enter_track_initial_features, &Impl::process_track_initial_features,
       &Impl::exit_track_initial_features},
      {"validate_slam_map", nullptr, &Impl::process_validate_slam_map, nullptr},
      {"track_slam_map", nullptr, &Impl::process_track_slam_map, nullptr},
      {"wait_for_mapper_initialization", nullptr, &Impl::process_wait_for_mapper_initialization, nullptr},
  };
}

// ---------------------------------------------------------------------------
// One frame

void VideoFrameAnalyzer::Impl::process_frame(const void* pixels, double interval, orbweave_video_format format,
                                             double width, double height, const Reading& accelerometer_reading,
                                             const Reading& rotation_reading,
                                             const Reading& user_acceleration_reading,
                                             const Reading& gravity_reading, bool gyro_only_flag, int focus) {
  // Motion is sampled before the frame is converted, so a rejected frame still counts towards the
  // run of still or moving samples.
  detect_motion(accelerometer_reading, rotation_reading, user_acceleration_reading);
  update_camera_model(width, height, focus);
  // A frame the pyramid cannot take would leave the levels unfilled (or
  // those of an earlier frame): nothing runs on it.
  if (!convert_frame(pixels, format, static_cast<int>(width), static_cast<int>(height))) return;
  // From here on the per-frame inputs are stored as members, since the state handlers take no
  // arguments and read them from there.
  frame_interval = interval;
  previous_accelerometer = accelerometer;
  if (accelerometer_reading) {
    const TooN::Vector<3, float>& a = *accelerometer_reading;
    accelerometer = TooN::makeVector(a[0], a[1], a[2]);
  } else {
    // NaN marks a missing reading, so one from an earlier frame is not taken for the current one.
    accelerometer = TooN::makeVector(NAN, NAN, NAN);
  }
  rotation_rate = to_double(rotation_reading);
  user_acceleration = to_double(user_acceleration_reading);
  gravity = to_double(gravity_reading);
  // A snapshot for this frame. The device_moving query returns this copy, so it stays as it was
  // when a later frame is rejected, even if moving_state changes.
  device_moving = moving_state;
  gyro_only = gyro_only_flag;
  handle_requests_and_run_state();
  // While the state handlers run, previous_accelerometer holds the reading of the frame before,
  // which make_tracker passes to a new tracker. Only afterwards does it take this frame's reading,
  // so a tracker made between frames gets the latest one.
  previous_accelerometer = accelerometer;
}

// Debounces the motion flag: each sample is judged still or moving, and moving_state changes only
// after enough equal samples in a row. User acceleration with rotation is preferred, and the plain
// accelerometer is the fallback.
void VideoFrameAnalyzer::Impl::detect_motion(const Reading& accelerometer_reading, const Reading& rotation_reading,
                                             const Reading& user_acceleration_reading) {
  bool moving;
  int required;
  if (user_acceleration_reading && rotation_reading) {
    const TooN::Vector<3, float>& u = *user_acceleration_reading;
    const TooN::Vector<3, float>& r = *rotation_reading;
    // NaN fails every comparison, so it counts as moving.
    const bool still = std::fabs(u[0]) < 0.02f && std::fabs(u[1]) < 0.02f && std::fabs(u[2]) < 0.02f &&
                       std::fabs(r[0]) < 0.2f && std::fabs(r[1]) < 0.2f && std::fabs(r[2]) < 0.2f;
    moving = !still;
    required = 5;
  } else if (accelerometer_reading) {
    const TooN::Vector<3, float>& a = *accelerometer_reading;
    bool still = true;
    for (int i = 0; i < 3; ++i) {
      // The filter moves halfway to the reading, so the difference left is half the jump from the
      // old value. From 0, a reading of 0.03 leaves 0.015 and counts as still, while 0.05 leaves
      // 0.025 and counts as moving. The filter starts at zero, so a constant 1.0 leaves 0.5, 0.25
      // and so on, and first counts as still on the sixth sample, at about 0.016.
      filtered_acceleration[i] = 0.5 * a[i] + 0.5 * filtered_acceleration[i];
      const float difference = a[i] - static_cast<float>(filtered_acceleration[i]);
      // Written as a negated comparison so that a NaN difference counts as moving.
      if (!(std::fabs(difference) < 0.02f)) still = false;
    }
    moving = !still;
    required = 3;
  } else {
    // Without a usable sensor the run and moving_state stay as they were, so a gap in the readings
    // neither confirms nor breaks a run.
    return;
  }
  if (moving == last_sample_moving) {
    ++motion_run_length;
  } else {
    motion_run_length = 1;
  }
  last_sample_moving = moving;
  // With three samples required, still, still, moving, still leaves a moving device marked as
  // moving, because the run restarts at 1 on each change. Three still samples in a row then clear
  // the flag.
  if (motion_run_length >= required) moving_state = moving;
}

void VideoFrameAnalyzer::Impl::update_camera_model(double width, double height, int focus) {
  // Created on the first call, which may come from set_video_size or from a frame, and kept until
  // destruction. Later calls look up the model for the given focus in the same factory.
  if (camera_model_factory == nullptr) camera_model_factory = new vision::CameraModelFactory(width, height);
  camera_model = camera_model_factory->get_model(static_cast<double>(focus));
}

bool VideoFrameAnalyzer::Impl::convert_frame(const void* pixels, orbweave_video_format format, int width,
                                             int height) {
  // Checked before anything is touched, so an unsupported format leaves the current pyramid and
  // the pool as they were.
  if (format != ORBWEAVE_RGB_565 && format != ORBWEAVE_NV21 && format != ORBWEAVE_BGRA_8888 &&
      format != ORBWEAVE_GRAY_8) {
    return false;
  }
  // A pyramid that anyone else holds (the scanner, a keyframe, a detection, a
  // relocalization) is never refilled. While targets are scanned for, the
  // scanner holds every frame for a while: the frames come from a few
  // pyramids that the scanner hands back in turn, not a new one each frame.
  frame_pyramid.reset();
  // The reset above drops this object's own reference first. A count of 1 then means that only the
  // pool holds the pyramid, so the last frame's pyramid can be reused at once if nobody else kept
  // it.
  for (const boost::shared_ptr<SIFT::Pyramid>& pooled : pyramid_pool) {
    if (pooled.use_count() == 1 && pooled->levels[0].image.width == width &&
        pooled->levels[0].image.height == height) {
      frame_pyramid = pooled;
      break;
    }
  }
  if (!frame_pyramid) {
    frame_pyramid.reset(new SIFT::Pyramid());
    frame_pyramid->resize(width, height, false);
    // A pooled pyramid of another size, or one held elsewhere for long (a
    // keyframe's), makes room for the new one.
    if (pyramid_pool.size() < kPyramidPoolSize) {
      pyramid_pool.push_back(frame_pyramid);
    } else {
      // Replacement goes round the slots in turn. Only the pool's reference is dropped: a pyramid
      // still held elsewhere lives on until its last holder lets go.
      pyramid_pool[pool_cursor] = frame_pyramid;
      pool_cursor = (pool_cursor + 1) % kPyramidPoolSize;
    }
  }
  // The setters build the other levels and forget the previous frame's corners.
  // The host's buffer may have any alignment, so 16-bit pixels are copied bytewise
  // into an aligned row buffer first.
  switch (format) {
    case ORBWEAVE_RGB_565: {
      const std::size_t count = static_cast<std::size_t>(width) * height;
      if (reinterpret_cast<std::uintptr_t>(pixels) % alignof(std::uint16_t) == 0) {
        frame_pyramid->set_image_rgb565(static_cast<const std::uint16_t*>(pixels));
      } else {
        // The buffer is a member, so its storage can be reused between frames. A 640 by 480 frame
        // has 307200 pixels and copies 614400 bytes.
        rgb565_buffer.resize(count);
        std::memcpy(rgb565_buffer.data(), pixels, count * sizeof(std::uint16_t));
        frame_pyramid->set_image_rgb565(rgb565_buffer.data());
      }
      break;
    }
    case ORBWEAVE_NV21:
      // NV21 stores its full-size brightness plane first, so the start of the buffer can be read
      // as 8-bit gray and the colour data after it is not needed.
      frame_pyramid->set_image_gray(static_cast<const unsigned char*>(pixels));
      break;
    case ORBWEAVE_BGRA_8888:
      frame_pyramid->set_image_32bit(static_cast<const unsigned char*>(pixels));
      break;
    case ORBWEAVE_GRAY_8:
      frame_pyramid->set_image_data(static_cast<const unsigned char*>(pixels));
      break;
  }
  return true;
}

// Requests are applied before the state runs, so a state entered here already processes this
// frame. Reset is handled before start: if both are pending, the analyzer goes to idle and then
// starts initialising within the same frame.
void VideoFrameAnalyzer::Impl::handle_requests_and_run_state() {
  frame_target.clear();
  if (reset_requested) {
    reset_requested = false;
    // Called explicitly because set_state returns early when the state is already idle. From
    // another state enter_idle runs twice, and the second run finds the tracker and mapper already
    // null.
    enter_idle();
    set_state("idle");
  }
  if (start_requested) {
    start_requested = false;
    // A start request works as a toggle: from idle it begins initialisation, from any other state
    // it goes back to idle.
    set_state(in_state("idle") ? "track_initial_features" : "idle");
  }
  if (current_state->process != nullptr) (this->*(current_state->process))();
  // Runs after the state's handler, so the world frame can be fixed on the very frame where
  // tracking is first reported.
  hold_world_frame();
}

// Fixes the world frame once per tracker. Later changes to the map's plane do not move it, and
// only delete_tracker clears it for the next map.
void VideoFrameAnalyzer::Impl::hold_world_frame() {
  if (world_frame || tracker == nullptr) return;
  const orbweave_state state = get_state();
  if (state != ORBWEAVE_TRACKING_SLAM_MAP && state != ORBWEAVE_TRACKING_IMAGES) return;
  const boost::shared_ptr<Map> map = tracker->map();
  const boost::optional<TooN::SE3<double> > plane = map ? map->plane_frame() : boost::none;
  // Without a map or a plane the identity is held, so the world frame then coincides with the
  // map's own coordinates.
  world_frame = plane ? *plane : TooN::SE3<double>();
}

// ---------------------------------------------------------------------------
// State machine

VideoFrameAnalyzer::Impl::State* VideoFrameAnalyzer::Impl::find_state(const char* name) {
  for (State& state : states) {
    if (std::strcmp(state.name, name) == 0) return &state;
  }
  return nullptr;
}

bool VideoFrameAnalyzer::Impl::in_state(const char* name) const {
  return std::strcmp(current_state->name, name) == 0;
}

// Leaves the current state and every state stacked under it, then enters the new one. Unknown
// names and the state already current are ignored, without running any handler.
void VideoFrameAnalyzer::Impl::set_state(const char* name) {
  State* next = find_state(name);
  if (next == nullptr || next == current_state) return;
  // With A on the stack and B current, a change to C runs B's exit, pops A, runs A's exit and then
  // enters C. current_state is updated at each step, so an exit handler sees its own state as
  // current.
  for (;;) {
    if (current_state->exit != nullptr) (this->*(current_state->exit))();
    if (state_stack.empty()) break;
    current_state = state_stack.back();
    state_stack.pop_back();
  }
  // Assigned before the enter handler runs, so that handler sees the new state as current.
  current_state = next;
  if (current_state->enter != nullptr) (this->*(current_state->enter))();
}

void VideoFrameAnalyzer::Impl::push_state(const char* name) {
  State* next = find_state(name);
  if (next == nullptr) return;
  // The covered state is suspended, not left: its exit handler does not run now, but when
  // set_state unwinds the stack.
  state_stack.push_back(current_state);
  current_state = next;
  if (current_state->enter != nullptr) (this->*(current_state->enter))();
}

bool VideoFrameAnalyzer::Impl::is_initializing() const {
  return in_state("track_initial_features") || in_state("wait_for_mapper_initialization") ||
         in_state("validate_slam_map");
}

orbweave_state VideoFrameAnalyzer::Impl::get_state() const {
  // A camera model alone is not enough: after set_video_size the analyzer still waits until a
  // frame has been converted.
  if (!frame_pyramid || camera_model.width == 0) return ORBWEAVE_WAITING_FOR_CAMERA_FRAMES;
  if (is_initializing()) return ORBWEAVE_INITIALIZING;
  if (in_state("track_slam_map")) {
    // A tracker that has only just found its position still reports relocalizing until it has
    // enough good frames.
    if (tracker != nullptr && tracker->is_tracking() && tracker->num_good_frames() >= Tracker::kConfirmedGoodFrames) {
      return ORBWEAVE_TRACKING_SLAM_MAP;
    }
    return ORBWEAVE_RELOCALIZING;
  }
  if (in_state("track_planar_object")) return ORBWEAVE_TRACKING_IMAGES;
  if (in_state("scan_for_targets")) return ORBWEAVE_LOOKING_FOR_IMAGES;
  return ORBWEAVE_IDLE;
}

// ---------------------------------------------------------------------------
// Idle and shared steps

void VideoFrameAnalyzer::Impl::enter_idle() {
  // Drops everything tied to the current target or map. Safe to repeat is a requirement here,
  // since reset and the reset request both call it again after a change to idle.
  current_target.clear();
  map_loaded = false;
  delete_tracker();
  if (mapper != nullptr) {
    if (mapper->get_map()) {
      delete_mapper();
    } else {
      // Its stereo initialisation still runs: the disposal thread waits for it.
      dispose_mapper();
    }
  }
  planar_map_handler->clear();
}

void VideoFrameAnalyzer::Impl::process_idle() {
  // Scanning starts by itself only when a finder exists and at least one target is active.
  // Otherwise idle lasts until a request or another call changes the state.
  if (debug_settings.auto_target_scan_disabled || finder == nullptr) return;
  if (any_target_active()) set_state("scan_for_targets");
}

void VideoFrameAnalyzer::Impl::track_frame() {
  // A tracker must exist when this is called. The mapper may be null and is passed on as it is.
  tracker->track(frame_pyramid, accelerometer, rotation_rate, user_acceleration, gravity, camera_model,
                 frame_interval, gyro_only, mapper);
}

// The caller owns the tracker returned, as the member is not set here. The stored expansion
// setting is applied so that a choice made before this tracker existed still takes effect.
Tracker* VideoFrameAnalyzer::Impl::make_tracker(const boost::shared_ptr<Map>& map) {
  Tracker* made = new Tracker(map);
  made->set_map_expansion(map_expansion);
  made->set_previous_accelerometer(previous_accelerometer);
  return made;
}

void VideoFrameAnalyzer::Impl::delete_tracker() {
  delete tracker;
  tracker = nullptr;
  // The tracker goes with its map: whatever is tracked next is a new map.
  world_frame = boost::none;
}

void VideoFrameAnalyzer::Impl::dispose_mapper() {
  if (mapper == nullptr) return;
  // Stopped before it is handed over. After the push the disposal queue owns the mapper, so the
  // member is cleared and must not be used to delete it again.
  mapper->stop();
  mapper_disposal.push(mapper);
  mapper = nullptr;
  flush_destructor_queue();
}

void VideoFrameAnalyzer::Impl::delete_mapper() {
  delete mapper;
  mapper = nullptr;
}

void VideoFrameAnalyzer::Impl::flush_destructor_queue() { mapper_disposal.flush(); }

// The fallback is the accelerometer, which also contains the device's own motion and is NaN when
// the frame had no reading. Callers have to allow for both.
TooN::Vector<3> VideoFrameAnalyzer::Impl::gravity_input() const { return gravity ? *gravity : accelerometer; }

bool VideoFrameAnalyzer::Impl::mapper_below_limit(int point_id) const {
  // With no mapper there is no bound to exceed, so every point passes.
  if (mapper == nullptr) return true;
  return mapper->below_tracker_mode_bound(point_id);
}

// ---------------------------------------------------------------------------
// The facade

VideoFrameAnalyzer::VideoFrameAnalyzer() : impl_(new Impl()) {}

void VideoFrameAnalyzer::process_frame(const void* pixels, double frame_interval, orbweave_video_format format,
                                       double width, double height, const Reading& accelerometer,
                                       const Reading& rotation_rate, const Reading& user_acceleration,
                                       const Reading& gravity, bool gyro_only, int focus) {
  impl_->process_frame(pixels, frame_interval, format, width, height, accelerometer, rotation_rate,
                       user_acceleration, gravity, gyro_only, focus);
}

void VideoFrameAnalyzer::set_video_size(double width, double height, int focus) {
  impl_->update_camera_model(width, height, focus);
}

orbweave_state VideoFrameAnalyzer::get_state() const { return impl_->get_state(); }
vision::CameraModel VideoFrameAnalyzer::get_camera_model() const { return impl_->camera_model; }
Tracker* VideoFrameAnalyzer::get_tracker() const { return impl_->tracker; }
// Needs a tracker: check get_tracker for null before calling this.
TooN::SE3<double> VideoFrameAnalyzer::get_camera_pose() const { return impl_->tracker->pose(); }
const TooN::SE3<double>* VideoFrameAnalyzer::reported_world_frame() const {
  // The pointer leads into the analyzer's own storage. It is null until a world frame is held and
  // must not be kept past the tracker's deletion.
  return impl_->world_frame ? &*impl_->world_frame : nullptr;
}
bool VideoFrameAnalyzer::mapper_below_limit(int point_id) const { return impl_->mapper_below_limit(point_id); }
boost::shared_ptr<Map> VideoFrameAnalyzer::map_to_save(std::string* problem, int* left_out) {
  return impl_->map_to_save(problem, left_out);
}
std::vector<std::pair<float, float> > VideoFrameAnalyzer::get_initial_features() const {
  return impl_->get_initial_features();
}
// Only sets a flag, which the next converted frame acts on. Two requests before that frame count
// as one, so they do not cancel each other.
void VideoFrameAnalyzer::request_start_slam() { impl_->start_requested = true; }

void VideoFrameAnalyzer::reset() {
  // Runs the exit handlers at once, while the tracker and mapper still exist, before enter_idle is
  // called again below.
  impl_->set_state("idle");
  // A start requested before the reset is dropped. One requested afterwards survives and takes
  // effect on the next converted frame, after that frame has handled the reset.
  impl_->start_requested = false;
  impl_->reset_requested = true;
  impl_->enter_idle();
}

void VideoFrameAnalyzer::add_image_target(const std::string& name, const std::string& model_path,
                                          const TargetParams& params) {
  impl_->add_image_target(name, model_path, params);
}
void VideoFrameAnalyzer::activate_target(const std::string& name) { impl_->activate_target(name); }
void VideoFrameAnalyzer::deactivate_target(const std::string& name) { impl_->deactivate_target(name); }
void VideoFrameAnalyzer::remove_target(const std::string& name) { impl_->remove_target(name); }
bool VideoFrameAnalyzer::has_target(const std::string& name) const { return impl_->targets.count(name) != 0; }
bool VideoFrameAnalyzer::has_target_finder() const { return impl_->finder != nullptr; }
std::string VideoFrameAnalyzer::tracked_target_name() const { return impl_->current_target; }

std::pair<double, double> VideoFrameAnalyzer::tracked_target_size() const {
  const auto found = impl_->targets.find(impl_->current_target);
  // Zero sizes mean that no target is tracked or that its name is no longer registered.
  if (found == impl_->targets.end()) return std::make_pair(0.0, 0.0);
  return std::make_pair(found->second.width, found->second.height);
}

void VideoFrameAnalyzer::set_map_expansion(bool enabled) {
  // Stored as well as passed on, because trackers come and go while the setting must outlast them.
  impl_->map_expansion = enabled;
  if (impl_->tracker != nullptr) impl_->tracker->set_map_expansion(enabled);
}

void VideoFrameAnalyzer::set_map(const boost::shared_ptr<Map>& map) { impl_->set_map(map); }
const char* VideoFrameAnalyzer::state_name() const { return impl_->current_state->name; }
int VideoFrameAnalyzer::failure_count() const { return impl_->failure_count; }
bool VideoFrameAnalyzer::device_moving() const { return impl_->device_moving; }
// Null before the first converted frame, and the reference follows later frames. Copying the
// pointer keeps that pyramid from being refilled for as long as the copy lives.
const boost::shared_ptr<SIFT::Pyramid>& VideoFrameAnalyzer::frame_pyramid() const { return impl_->frame_pyramid; }

}  // namespace slam
