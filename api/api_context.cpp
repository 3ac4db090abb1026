// The context of the C interface: creation, sensors, the frame gate, the
// world frame, matrices, conversions, points, maps and the inspection
// operations.
#include "api/api_context.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "config/builtin_config.h"
#include "config/config.h"
#include "config/thread_name.h"
#include "slam/map/map_serialization.h"
#include "slam/mapping/map_loader.h"
#include "slam/tracking/tracker.h"
#include "vision/file_io.h"

namespace {

ApiContext* global_context = nullptr;

// What the C interface's calls share with the exit handler. Built on first use
// and never destroyed: calls may come from a host's static destructors, and
// the exit handler runs among them.
struct ProcessState {
  std::mutex call_mutex;
  // Set while the exit handler waits for call_mutex and works under it: calls
  // that begin meanwhile let it go first (the mutex is not fair, and a host
  // may call in a tight loop).
  std::atomic<bool> exit_pending{false};
  // The thread inside a call while it holds call_mutex; no thread otherwise.
  std::atomic<std::thread::id> call_owner{};
  bool exiting = false;                  // under call_mutex
  bool exit_handler_registered = false;  // under call_mutex
};

ProcessState& process_state() {
  static ProcessState* const state = new ProcessState();
  return *state;
}

// Polls `condition` every millisecond until it holds (true) or `limit` has
// passed (false). The exit handler waits by polling rather than through timed
// waits, which ThreadSanitizer does not follow.
template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
  const std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Deletes `context` on a thread of its own and waits up to `limit` for it to
// finish; a deletion that takes longer goes on in the background.
void destroy_within(ApiContext* context, std::chrono::milliseconds limit) {
  const std::shared_ptr<std::atomic<bool> > done = std::make_shared<std::atomic<bool> >(false);
  std::thread destroyer;
  try {
    destroyer = std::thread([context, done]() {
      slam::set_thread_name("OrbweaveExit");
      delete context;
      done->store(true);
    });
  } catch (const std::system_error&) {
    // No thread to spare: stop the kit on this one.
    delete context;
    return;
  }
  if (within(limit, [&done]() { return done->load(); })) {
    destroyer.join();
  } else {
    destroyer.detach();
  }
}

// Video sizes: the pyramid halves the frame four times, and 4096 is the largest
// keyframe image a map file holds. 160 x 120 is the smallest frame.
const int kMinVideoWidth = 160;
const int kMinVideoHeight = 120;
const int kMaxVideoSide = 4096;
// The focus value of the camera model made at creation; frames pass 0.
const int kCreationFocus = 127;

// A reading whose three components are finite, else nothing.
ApiContext::Reading reading(float x, float y, float z) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return boost::none;
  return TooN::makeVector(x, y, z);
}

orbweave_vector_3 vector_3(const TooN::Vector<3>& v) {
  orbweave_vector_3 result = {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
  return result;
}

// The field-of-view unprojection of the C interface: no correction below a
// distorted radius of 0.01.
TooN::Vector<3> unproject_fov(const vision::CameraModel& camera, double x, double y) {
  const double a = (x - camera.cx) / camera.fx;
  const double b = (y - camera.cy) / camera.fy;
  const double r = std::sqrt(a * a + b * b);
  double g = 1;
  if (!(r < 0.01) && camera.omega != 0) g = std::tan(camera.omega * r) * camera.inv_two_tan_half_omega / r;
  return TooN::makeVector(a * g, b * g, 1.0);
}

// The exit handler (see api_context.h).
void stop_kit_at_exit() {
  // Nothing may leave an exit handler.
  try {
    ProcessState& state = process_state();
    // A call that this very thread is inside (exit() from a signal handler that
    // interrupted it) can never return to let the handler in: the kit is left
    // as it is and the process ends under it (see api_context.h).
    if (state.call_owner.load() == std::this_thread::get_id()) return;
    state.exit_pending.store(true);
    // A call in progress on another thread is waited for: none waits for the
    // host (see api_context.h).
    std::unique_lock<std::mutex> lock(state.call_mutex);
    state.exiting = true;
    ApiContext* context = exchange_api_context(nullptr);
    state.exit_pending.store(false);
    lock.unlock();
    if (context != nullptr) destroy_within(context, std::chrono::milliseconds(kExitStopWaitMilliseconds));
  } catch (...) {
  }
}

}  // namespace

ApiContext* api_context() { return global_context; }

ApiContext* exchange_api_context(ApiContext* context) {
  ApiContext* previous = global_context;
  global_context = context;
  return previous;
}

namespace {

// The functions that have reported a call without a context. Never destroyed:
// a host may still call in while the process's statics go.
std::mutex& missing_context_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::set<std::string>& missing_context_reported() {
  static std::set<std::string>* reported = new std::set<std::string>();
  return *reported;
}

}  // namespace

void report_missing_context(const char* function) {
  std::lock_guard<std::mutex> lock(missing_context_mutex());
  if (!missing_context_reported().insert(function).second) return;
  std::cerr << function
            << ": no context (orbweave_create has not been called, or orbweave_destroy has); the call has no "
               "effect. Call orbweave_create first. (Said once per function.)"
            << std::endl;
}

ApiCall::ApiCall() {
  ProcessState& state = process_state();
  while (state.exit_pending.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state.call_mutex.lock();
  state.call_owner.store(std::this_thread::get_id());
}

ApiCall::~ApiCall() {
  ProcessState& state = process_state();
  state.call_owner.store(std::thread::id());
  state.call_mutex.unlock();
}

bool process_exiting() { return process_state().exiting; }

void register_exit_handler() {
  ProcessState& state = process_state();
  if (state.exit_handler_registered) return;
  // When registration fails (no memory) exit stays safe, only slower to
  // quieten: the kit's threads run until the process ends.
  state.exit_handler_registered = std::atexit(stop_kit_at_exit) == 0;
}

void print_warning_banner(const std::string& message) {
  const std::string frame = "\n" + std::string(66, '!') + "\n";
  std::cerr << frame << message << frame << std::endl;
}

void update_rotation_rate(float x, float y, float z) {
  try {
    ApiCall call;
    if (ApiContext* context = api_context()) context->on_rotation_rate(x, y, z);
  } catch (const std::exception& error) {
    std::cerr << "update_rotation_rate: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "update_rotation_rate: unknown error" << std::endl;
  }
}

// ---------------------------------------------------------------------------
// Creation

ApiContext::ApiContext(int viewport_width_, int viewport_height_, int video_width_, int video_height_,
                       orbweave_video_format video_format_, const char* device)
    : cached_revision(-1),
      revision(-1),
      revision_key(-1, -1),
      world_frame(),
      video_crop_x(0),
      video_crop_y(0),
      video_width(video_width_),
      video_height(video_height_),
      viewport_width(viewport_width_),
      viewport_height(viewport_height_),
      video_format(video_format_),
      device_motion_available(false),
      sensor_data_received(false),
      focus(0),
      analyzer(),
      last_timestamp(0),
      gyro_only(false),
      gate_warning_printed(false) {
  orbweave_init_config(device);
  device_motion_available = slam::global_config.get_bool("slam.device_motion_available", false);
  analyzer.set_video_size(video_width, video_height, kCreationFocus);
  const std::pair<int, int> crop = compute_crop(video_width, video_height, viewport_width, viewport_height);
  video_crop_x = crop.first;
  video_crop_y = crop.second;
}

bool ApiContext::valid_creation(int viewport_width, int viewport_height, int video_width, int video_height,
                                int video_format, std::string& reason) {
  if (video_format < ORBWEAVE_RGB_565 || video_format > ORBWEAVE_GRAY_8) {
    reason = "unknown video format " + std::to_string(video_format);
  } else if (viewport_width <= 0 || viewport_height <= 0) {
    reason = "viewport size " + std::to_string(viewport_width) + "x" + std::to_string(viewport_height) +
             " is not positive";
  } else if (video_width < kMinVideoWidth || video_width > kMaxVideoSide || video_height < kMinVideoHeight ||
             video_height > kMaxVideoSide) {
    reason = "video size " + std::to_string(video_width) + "x" + std::to_string(video_height) +
             " is outside 160..4096 x 120..4096";
  } else {
    return true;
  }
  return false;
}

std::pair<int, int> ApiContext::compute_crop(int video_width, int video_height, int viewport_width,
                                             int viewport_height) {
  const double W = video_width, H = video_height, w = viewport_width, h = viewport_height;
  int crop_x = 0, crop_y = 0;
  if (H / W > w / h) crop_y = static_cast<int>((H - (W / h) * w) * 0.5);
  if (W / H > h / w) crop_x = static_cast<int>((W - (H / w) * h) * 0.5);
  return std::make_pair(crop_x, crop_y);
}

orbweave_context ApiContext::public_fields() const {
  orbweave_context fields = {video_format,    video_width,  video_height, viewport_width,
                             viewport_height, video_crop_x, video_crop_y};
  return fields;
}

// ---------------------------------------------------------------------------
// Sensors and frames

void ApiContext::on_accelerometer(float x, float y, float z) {
  accelerometer = reading(x, y, z);
  sensor_data_received = sensor_data_received || !device_motion_available;
}

void ApiContext::on_device_motion(float x, float y, float z, float rot_x, float rot_y, float rot_z, float g_x,
                                  float g_y, float g_z) {
  gyro_only = false;
  rotation_rate = reading(rot_x, rot_y, rot_z);
  user_acceleration = reading(x, y, z);
  gravity = reading(g_x, g_y, g_z);
  sensor_data_received = true;
}

void ApiContext::on_rotation_rate(float x, float y, float z) {
  rotation_rate = reading(x, y, z);
  gyro_only = true;
}

void ApiContext::on_camera_frame(const char* data, double timestamp) {
  if (!sensor_data_received) {
    // Said once per context: every frame is dropped until the reading comes,
    // and a host that never sends one would otherwise print 30 banners a second.
    if (gate_warning_printed) return;
    gate_warning_printed = true;
    // A device-motion reading opens the gate whatever the configuration, also
    // with every value missing.
    const std::string without_sensors =
        " A host without motion sensors calls orbweave_on_device_motion_update(NAN, NAN, NAN, NAN, NAN, NAN, NAN, "
        "NAN, NAN, timestamp) once before its first frame.";
    if (device_motion_available) {
      print_warning_banner(
          "This device supports 'device motion' but no previous call to orbweave_on_device_motion_update was "
          "made, which is required before calling orbweave_on_camera_frame." +
          without_sensors);
    } else {
      print_warning_banner(
          "No previous call to orbweave_on_accelerometer_update was made, which is required before calling "
          "orbweave_on_camera_frame." +
          without_sensors);
    }
    return;
  }
  const double previous = last_timestamp;
  last_timestamp = timestamp;
  if (data == nullptr) return;
  analyzer.process_frame(data, timestamp - previous, video_format, video_width, video_height, accelerometer,
                         rotation_rate, user_acceleration, gravity, gyro_only, static_cast<int>(focus));
}

// ---------------------------------------------------------------------------
// World frame, matrices and conversions

int ApiContext::point_cloud_revision() {
  const boost::shared_ptr<slam::Map> map = tracker_map();
  if (!map) return -1;
  // Every new map starts again at version 1: the map's serial (which its
  // published copies share) tells maps apart, and the number counts the
  // (serial, version) pairs seen, so that it never repeats.
  const std::pair<int, int> key(map->serial, map->version);
  if (key != revision_key) {
    revision_key = key;
    ++revision;
  }
  return revision;
}

void ApiContext::refresh_world_frame() {
  world_frame = TooN::SE3<double>();
  const boost::shared_ptr<slam::Map> map = tracker_map();
  if (!map) return;
  const boost::optional<TooN::SE3<double> > frame = map->plane_frame();
  if (frame) world_frame = *frame;
}

const TooN::SE3<double>& ApiContext::current_world_frame() {
  // Once the host has been given a pose, its frame stays where it was: later
  // re-fits of the plane move the plane, not the host's content.
  if (const TooN::SE3<double>* held = analyzer.reported_world_frame()) return *held;
  const int revision = point_cloud_revision();
  if (revision != cached_revision) {
    refresh_world_frame();
    cached_revision = revision;
  }
  return world_frame;
}

bool ApiContext::pose_reported() const {
  const slam::Tracker* tracker = analyzer.get_tracker();
  if (tracker == nullptr || !tracker->is_tracking()) return false;
  // While a new map is validated (INITIALIZING) and while a recovered pose is
  // confirmed (RELOCALIZING) the tracker has poses too, but in a frame that
  // may still move or be given up: the host gets none of them.
  const orbweave_state state = analyzer.get_state();
  return state == ORBWEAVE_TRACKING_SLAM_MAP || state == ORBWEAVE_TRACKING_IMAGES;
}

TooN::SE3<double> ApiContext::camera_transform(const TooN::SE3<double>& pose, const TooN::SE3<double>& frame) {
  return pose * frame;
}

orbweave_matrix_4x4 ApiContext::to_matrix(const TooN::SE3<double>& transform) {
  orbweave_matrix_4x4 m = {};
  const TooN::Matrix<3> r = transform.get_rotation().get_matrix();
  const TooN::Vector<3> t = transform.get_translation();
  for (int c = 0; c < 3; ++c) {
    for (int row = 0; row < 3; ++row) m.data[4 * c + row] = static_cast<float>(r(row, c));
  }
  for (int row = 0; row < 3; ++row) m.data[12 + row] = static_cast<float>(t[row]);
  m.data[15] = 1;
  return m;
}

orbweave_matrix_4x4 ApiContext::identity_matrix() { return to_matrix(TooN::SE3<double>()); }

orbweave_matrix_4x4 ApiContext::camera_matrix() {
  if (!pose_reported()) return identity_matrix();
  const TooN::SE3<double>& frame = current_world_frame();
  return to_matrix(camera_transform(analyzer.get_camera_pose(), frame));
}

orbweave_matrix_4x4 ApiContext::camera_pose() {
  if (!pose_reported()) return identity_matrix();
  const TooN::SE3<double>& frame = current_world_frame();
  return to_matrix(camera_transform(analyzer.get_camera_pose(), frame).inverse());
}

orbweave_matrix_4x4 ApiContext::frustum(const vision::CameraModel& camera, float near, float far) const {
  orbweave_matrix_4x4 m = {};
  if (!std::isfinite(near) || !std::isfinite(far) || !(near > 0) || !(near < far)) return m;
  const float n = near, f = far;
  const float two_n = 2 * n, two_n_f = 2 * n * f;
  const TooN::Vector<3> c0 = unproject_fov(camera, video_crop_x - 0.5, video_crop_y - 0.5);
  const TooN::Vector<3> c1 =
      unproject_fov(camera, video_width - video_crop_x - 0.5, video_height - video_crop_y - 0.5);
  const double x0 = n * c0[0], y0 = n * c0[1], x1 = n * c1[0], y1 = n * c1[1];
  m.data[1] = static_cast<float>(two_n / (x0 - x1));
  m.data[4] = static_cast<float>(-two_n / (y1 - y0));
  m.data[8] = static_cast<float>((y0 + y1) / (y1 - y0));
  m.data[9] = static_cast<float>((x0 + x1) / (x1 - x0));
  m.data[10] = (n + f) / (f - n);
  m.data[11] = 1;
  m.data[14] = two_n_f / (n - f);
  return m;
}

orbweave_vector_3 ApiContext::map_to_camera(float x, float y, float z) {
  if (!pose_reported()) return orbweave_vector_3{0, 0, 0};
  const TooN::SE3<double>& frame = current_world_frame();
  return vector_3(camera_transform(analyzer.get_camera_pose(), frame) * TooN::makeVector(x, y, z));
}

orbweave_vector_3 ApiContext::camera_to_map(float x, float y, float z) {
  if (!pose_reported()) return orbweave_vector_3{0, 0, 0};
  const TooN::SE3<double>& frame = current_world_frame();
  return vector_3(camera_transform(analyzer.get_camera_pose(), frame).inverse() * TooN::makeVector(x, y, z));
}

TooN::Vector<2> ApiContext::camera_to_video(const TooN::Vector<3>& point) const {
  const vision::CameraModel camera = camera_model();
  const double a = point[0] / point[2], b = point[1] / point[2];
  const double r = std::sqrt(a * a + b * b);
  double g = 1;
  if (!(r < 0.001) && camera.omega != 0) g = camera.inv_omega * std::atan(camera.two_tan_half_omega * r) / r;
  return TooN::makeVector(camera.cx + a * g * camera.fx, camera.cy + b * g * camera.fy);
}

TooN::Vector<3> ApiContext::video_to_camera(const TooN::Vector<2>& pixel) const {
  return unproject_fov(camera_model(), pixel[0], pixel[1]);
}

TooN::Vector<2> ApiContext::video_to_viewport(const TooN::Vector<2>& pixel) const {
  const double W = video_width, H = video_height, w = viewport_width, h = viewport_height;
  const double cx = video_crop_x, cy = video_crop_y;
  return TooN::makeVector(w * (H - pixel[1] - cy) / (H - 2 * cy), h * (pixel[0] - cx) / (W - 2 * cx));
}

TooN::Vector<2> ApiContext::viewport_to_video(const TooN::Vector<2>& pixel) const {
  const double W = video_width, H = video_height, w = viewport_width, h = viewport_height;
  const double cx = video_crop_x, cy = video_crop_y;
  return TooN::makeVector(cx + pixel[1] * (W - 2 * cx) / h, (H - cy) - pixel[0] * (H - 2 * cy) / w);
}

boost::optional<TooN::Vector<3> > ApiContext::up_direction() const {
  const boost::shared_ptr<slam::Map> map = tracker_map();
  if (!map) return boost::none;
  return map->up_direction();
}

orbweave_vector_3 ApiContext::gravity_vector() {
  const orbweave_vector_3 zero = {0, 0, 0};
  if (!tracker_map()) return zero;
  const TooN::SE3<double>& frame = current_world_frame();
  const boost::optional<TooN::Vector<3> > up = up_direction();
  if (!up) return zero;
  const TooN::Vector<3> u = *up;
  if (!std::isfinite(u[0]) || !std::isfinite(u[1]) || !std::isfinite(u[2])) return zero;
  return vector_3(frame.get_rotation().inverse() * u);
}

// ---------------------------------------------------------------------------
// Points

orbweave_point_cloud* ApiContext::map_point_cloud(const slam::Map& map, const TooN::SE3<double>& frame,
                                                  const std::function<bool(int)>& accept) {
  const std::size_t n = map.points.size();
  orbweave_point_cloud* cloud = new orbweave_point_cloud();
  cloud->points = new orbweave_vector_3[n];
  cloud->point_ids = new unsigned int[n];
  const TooN::SE3<double> to_world = frame.inverse();
  unsigned int k = 0;
  for (const slam::Point& point : map.points) {
    // marks[2] is the point's fixed flag.
    if (!(point.marks[2] != 0 || point.observations.size() >= 3)) continue;
    if (!accept(point.id)) continue;
    cloud->point_ids[k] = static_cast<unsigned int>(point.id);
    cloud->points[k] = vector_3(to_world * point.position);
    ++k;
  }
  cloud->size = k;
  return cloud;
}

orbweave_point_cloud* ApiContext::get_points() {
  // The map's points in the world frame go with a reported pose, which the
  // host draws them with.
  const boost::shared_ptr<slam::Map> map = tracker_map();
  if (map && pose_reported()) {
    const TooN::SE3<double>& frame = current_world_frame();
    return map_point_cloud(*map, frame, [this](int id) { return analyzer.mapper_below_limit(id); });
  }
  if (analyzer.get_state() == ORBWEAVE_INITIALIZING) return initial_point_cloud();
  return nullptr;
}

std::vector<TooN::Vector<3> > ApiContext::initial_feature_rays() const {
  std::vector<TooN::Vector<3> > rays;
  // While a new map is validated the initializer follows nothing any more:
  // the followed features are the map's points the tracker found in the frame,
  // as rays through the pose it found them with.
  const slam::Tracker* tracker = analyzer.get_tracker();
  const boost::shared_ptr<slam::Map> map = tracker_map();
  if (map && tracker->is_tracking()) {
    for (const int id : tracker->inlier_point_ids()) {
      const int index = map->point_index(id);
      if (index < 0) continue;
      const TooN::Vector<3> camera = tracker->pose() * map->points[index].position;
      if (camera[2] > 0) rays.push_back(camera / camera[2]);
    }
    return rays;
  }
  for (const std::pair<float, float>& feature : analyzer.get_initial_features()) {
    rays.push_back(TooN::makeVector(feature.first, feature.second, 1.0));
  }
  return rays;
}

orbweave_point_cloud* ApiContext::initial_point_cloud() const {
  if (analyzer.get_state() != ORBWEAVE_INITIALIZING) return nullptr;
  const std::vector<TooN::Vector<3> > rays = initial_feature_rays();
  orbweave_point_cloud* cloud = new orbweave_point_cloud();
  cloud->points = new orbweave_vector_3[rays.size()];
  cloud->point_ids = nullptr;
  cloud->size = static_cast<unsigned int>(rays.size());
  for (std::size_t i = 0; i < rays.size(); ++i) cloud->points[i] = vector_3(rays[i]);
  return cloud;
}

bool ApiContext::has_points() const {
  const boost::shared_ptr<slam::Map> map = tracker_map();
  return map && !map->points.empty();
}

// ---------------------------------------------------------------------------
// Targets and maps

void ApiContext::add_image_target(const std::string& name, const std::string& path, float width, float height) {
  if (analyzer.has_target(name)) {
    std::cerr << "Cannot register image target model " << path << " as \"" << name
              << "\": a target of that name is already registered" << std::endl;
    return;
  }
  slam::VideoFrameAnalyzer::TargetParams params;
  params.width = width;
  params.height = height;
  // The target's plane is the target: locked, so that its frame (the world
  // frame of a map built from the target) is never derived again from a re-fit
  // of the plane's points.
  params.plane_detection_flag = true;
  analyzer.add_image_target(name, path, params);
}

namespace {

// The storage behind orbweave_get_tracked_images' result. Built on first use
// and never destroyed, like the rest of the kit's process-wide data; the host
// calls from one thread.
struct TrackedImageStore {
  std::string name;
  orbweave_tracked_image image;
};

TrackedImageStore& tracked_image_store() {
  static TrackedImageStore* const store = new TrackedImageStore();
  return *store;
}

}  // namespace

orbweave_tracked_images ApiContext::get_tracked_images() {
  orbweave_tracked_images result = {nullptr, 0};
  if (analyzer.get_state() != ORBWEAVE_TRACKING_IMAGES) return result;
  // Only a registered target is reported: while the kit searches again for a
  // target it has lost, it holds no name.
  const std::string name = analyzer.tracked_target_name();
  if (!analyzer.has_target(name)) return result;
  TrackedImageStore& store = tracked_image_store();
  store.name = name;
  const std::pair<double, double> size = analyzer.tracked_target_size();
  store.image.name = store.name.c_str();
  store.image.width = static_cast<float>(size.first);
  store.image.height = static_cast<float>(size.second);
  result.images = &store.image;
  result.count = 1;
  return result;
}

orbweave_vector_2 ApiContext::image_dimensions() const {
  const std::pair<double, double> size = first_keyframe_image_size();
  orbweave_vector_2 result = {static_cast<float>(size.first), static_cast<float>(size.second)};
  return result;
}

void ApiContext::activate_image_target(const std::string& name) {
  if (known_target("orbweave_activate_image_target", name)) analyzer.activate_target(name);
}

void ApiContext::deactivate_image_target(const std::string& name) {
  if (known_target("orbweave_deactivate_image_target", name)) analyzer.deactivate_target(name);
}

void ApiContext::remove_image_target(const std::string& name) {
  if (known_target("orbweave_remove_image_target", name)) analyzer.remove_target(name);
}

bool ApiContext::known_target(const char* function, const std::string& name) const {
  if (analyzer.has_target(name)) return true;
  std::cerr << function << ": no image target named \"" << name << "\" is registered" << std::endl;
  return false;
}

void ApiContext::load_map(const std::string& path) {
  std::size_t size = 0;
  FileRefusal refusal;
  const FileBytes bytes = load_file_to_buffer(path, slam::map_file_format(), &size, &refusal);
  std::string reason = refusal.reason;
  boost::shared_ptr<slam::Map> map;
  if (bytes) {
    map = slam::load_map(bytes.get(), static_cast<int>(size));
    if (!map) reason = slam::kNoMapInFile;
  }
  if (!map) {
    std::cout << "Error loading map from " << path << ": " << reason << std::endl;
    return;
  }
  analyzer.set_map(map);
  cached_revision = -1;
}

void ApiContext::save_current_map(const std::string& path) {
  std::string problem;
  int left_out = 0;
  const boost::shared_ptr<slam::Map> map = analyzer.map_to_save(&problem, &left_out);
  if (!map) {
    std::cerr << "Error saving map to " << path << ": " << problem << std::endl;
    return;
  }
  std::vector<unsigned char> bytes;
  // The file keeps the world frame the host draws in: a load gives it back.
  if (!slam::save_map(map, path, bytes, &current_world_frame())) {
    // Its file would load as nothing: a good file there stays.
    std::cerr << "Error saving map to " << path << ": the map has no keyframe or no point to save" << std::endl;
    return;
  }
  std::string reason;
  if (!save_buffer_to_file(path, bytes, &reason)) {
    std::cerr << "Error saving map to " << path << ": " << reason << std::endl;
  } else if (left_out > 0) {
    std::cerr << "Saved map to " << path << " without its newest " << left_out
              << (left_out == 1 ? " keyframe" : " keyframes") << ": the mapper had not taken "
              << (left_out == 1 ? "it" : "them") << " in after " << slam::VideoFrameAnalyzer::kSaveWaitSeconds
              << " s" << std::endl;
  }
}

// ---------------------------------------------------------------------------
// Inspection

boost::shared_ptr<slam::Map> ApiContext::tracker_map() const {
  const slam::Tracker* tracker = analyzer.get_tracker();
  if (tracker == nullptr) return boost::shared_ptr<slam::Map>();
  return tracker->map();
}

int ApiContext::tracker_frame_count() const {
  const slam::Tracker* tracker = analyzer.get_tracker();
  return tracker != nullptr ? tracker->frame_count() : -1;
}

int ApiContext::tracker_lost_frames() const {
  const slam::Tracker* tracker = analyzer.get_tracker();
  return tracker != nullptr ? tracker->num_lost_frames() : -1;
}

int ApiContext::tracker_keyframe_reason() const {
  const slam::Tracker* tracker = analyzer.get_tracker();
  return static_cast<int>(tracker != nullptr ? tracker->keyframe_reason() : slam::Tracker::KeyframeReason::kNone);
}

std::vector<int> ApiContext::tracker_inlier_ids() const {
  const slam::Tracker* tracker = analyzer.get_tracker();
  return tracker != nullptr ? tracker->inlier_point_ids() : std::vector<int>();
}

int ApiContext::keyframe_count() const {
  const boost::shared_ptr<slam::Map> map = tracker_map();
  return map ? static_cast<int>(map->cameras.size()) : 0;
}

const slam::Camera* ApiContext::keyframe(int index) const {
  const boost::shared_ptr<slam::Map> map = tracker_map();
  if (!map || index < 0 || index >= static_cast<int>(map->cameras.size())) return nullptr;
  // The map stays alive through the tracker, which holds it.
  return &map->cameras[index];
}

std::pair<double, double> ApiContext::first_keyframe_image_size() const {
  const slam::Camera* first = keyframe(0);
  if (first == nullptr) return std::make_pair(0.0, 0.0);
  return std::make_pair(first->camera_model.width, first->camera_model.height);
}

double ApiContext::newest_keyframe_time() const {
  const slam::Camera* newest = keyframe(keyframe_count() - 1);
  return newest != nullptr ? newest->time_stamp : 0;
}

TooN::SE3<double> ApiContext::keyframe_pose(int index) const {
  const slam::Camera* camera = keyframe(index);
  return camera != nullptr ? camera->pose : TooN::SE3<double>();
}

boost::shared_ptr<SIFT::Pyramid> ApiContext::keyframe_pyramid(int index) const {
  const slam::Camera* camera = keyframe(index);
  return camera != nullptr ? camera->pyramid : boost::shared_ptr<SIFT::Pyramid>();
}

orbweave_matrix_4x4 ApiContext::keyframe_frustum(int index, float near, float far) const {
  const slam::Camera* camera = keyframe(index);
  if (camera == nullptr) return orbweave_matrix_4x4{};
  return frustum(camera->camera_model, near, far);
}

std::vector<std::pair<int, TooN::SE3<double> > > ApiContext::keyframe_poses() const {
  std::vector<std::pair<int, TooN::SE3<double> > > poses;
  const boost::shared_ptr<slam::Map> map = tracker_map();
  if (!map) return poses;
  for (const slam::Camera& camera : map->cameras) poses.emplace_back(camera.id, camera.pose);
  return poses;
}

std::vector<std::pair<int, TooN::SE3<double> > > ApiContext::keyframe_poses_in_world() {
  std::vector<std::pair<int, TooN::SE3<double> > > poses;
  const TooN::SE3<double> frame_inverse = current_world_frame().inverse();
  for (const auto& entry : keyframe_poses()) {
    poses.emplace_back(entry.first, frame_inverse * entry.second.inverse());
  }
  return poses;
}

std::pair<std::map<int, std::pair<TooN::SE3<double>, boost::shared_ptr<SIFT::Pyramid> > >,
          std::pair<double, double> >
ApiContext::keyframe_views() {
  std::map<int, std::pair<TooN::SE3<double>, boost::shared_ptr<SIFT::Pyramid> > > views;
  const TooN::SE3<double> frame_inverse = current_world_frame().inverse();
  const boost::shared_ptr<slam::Map> map = tracker_map();
  if (map) {
    for (const slam::Camera& camera : map->cameras) {
      views[camera.id] = std::make_pair(frame_inverse * camera.pose.inverse(), camera.pyramid);
    }
  }
  return std::make_pair(views, first_keyframe_image_size());
}

std::vector<std::pair<int, TooN::Vector<3> > > ApiContext::map_points() const {
  std::vector<std::pair<int, TooN::Vector<3> > > points;
  const boost::shared_ptr<slam::Map> map = tracker_map();
  if (!map) return points;
  for (const slam::Point& point : map->points) {
    if (!point.bad) points.emplace_back(point.id, point.position);
  }
  return points;
}

std::vector<std::pair<int, TooN::Vector<3> > > ApiContext::map_points_in_world() {
  const TooN::SE3<double> frame_inverse = current_world_frame().inverse();
  std::vector<std::pair<int, TooN::Vector<3> > > points = map_points();
  for (auto& entry : points) entry.second = frame_inverse * entry.second;
  return points;
}
