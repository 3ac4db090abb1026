/*
 * Implements the C interface on top of one global Kit that holds both the scripted answers and the
 * record of what happened. Each extern "C" function logs its call first, even when it then does
 * nothing, and afterwards reads or updates the Kit. Creating a context stores the sizes and crops
 * that the video and viewport conversions depend on, and several queries give an empty answer
 * until then. Tests set fields through kit(), run the code under test, then inspect the log and
 * counters; reset() separates one test from the next.
 */
#include "tools/stub/orbweave_stub.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>

namespace stub {

orbweave_matrix_4x4 identity() {
  orbweave_matrix_4x4 m = {};
  // Index 5 * i steps along the diagonal of a 4x4 array: 0, 5, 10, 15.
  for (int i = 0; i < 4; ++i) m.data[5 * i] = 1;
  return m;
}

// The layout is column-major, with the translation in 12 to 14. The point (1, 0, 0) turns to (0,
// 1, 0) and is then shifted to (1, 3, 3).
orbweave_matrix_4x4 quarter_turn_about_z_then_123() {
  orbweave_matrix_4x4 m = identity();
  m.data[0] = 0;
  m.data[1] = 1;
  m.data[4] = -1;
  m.data[5] = 0;
  m.data[12] = 1;
  m.data[13] = 2;
  m.data[14] = 3;
  return m;
}

namespace {

Kit make_kit() {
  // The Kit's matrices have no default initializers, so they are filled here; the other script
  // fields bring their own defaults.
  Kit fresh;
  fresh.camera_matrix = identity();
  fresh.camera_pose = identity();
  fresh.frustum = identity();
  return fresh;
}

void record(const char* name, std::initializer_list<double> numbers = {}, std::string text = "") {
  kit().calls.push_back(Call{name, std::vector<double>(numbers), std::move(text)});
}

// Keeps a null argument visible in the log, since building a std::string from a null pointer is
// undefined.
std::string text_of(const char* s) { return s != nullptr ? s : "(null)"; }

bool file_exists(const char* path) {
  struct stat status;
  // Tests existence only: a directory passes as well, and permission to read is not checked.
  return path != nullptr && stat(path, &status) == 0;
}

}  // namespace

Kit& kit() {
  // Built on first use, so it is ready even when called during another file's static
  // initialization.
  static Kit the_kit = make_kit();
  return the_kit;
}

// Replaces the whole Kit, counters included. Destroy point clouds beforehand: live_point_clouds
// restarts at 0, and a late destroy would take it to -1.
void reset() { kit() = make_kit(); }

std::vector<std::string> call_names() {
  std::vector<std::string> names;
  for (const Call& call : kit().calls) names.push_back(call.name);
  return names;
}

// Returns copies, so the result outlives clear_calls() and reset().
std::vector<Call> calls_named(const std::string& name) {
  std::vector<Call> found;
  for (const Call& call : kit().calls)
    if (call.name == name) found.push_back(call);
  return found;
}

// Drops the log alone; the script, the context and the counters keep their values.
void clear_calls() { kit().calls.clear(); }

}  // namespace stub

using stub::kit;
using stub::record;

extern "C" {

void orbweave_create(int viewport_width, int viewport_height, int video_width, int video_height,
                     orbweave_video_format video_format, const char* device) {
  // The casts are required because int to double counts as narrowing inside a braced list.
  record("orbweave_create", {double(viewport_width), double(viewport_height), double(video_width),
                          double(video_height), double(video_format)},
      stub::text_of(device));
  stub::Kit& k = kit();
  k.created = true;
  k.device = stub::text_of(device);
  k.context = orbweave_context{video_format, video_width, video_height, viewport_width, viewport_height, 0, 0};
  // The viewport is turned a quarter against the video, so its width w pairs with the video height
  // H. At most one crop applies, as the two conditions exclude each other. Video 640x480 on
  // viewport 320x480: 0.75 > 0.667, so video_crop_y = (480 - 640 / 480 * 320) / 2 = 26.67, cut to
  // 26.
  const double W = video_width, H = video_height, w = viewport_width, h = viewport_height;
  if (H / W > w / h) k.context.video_crop_y = int((H - (W / h) * w) * 0.5);
  if (W / H > h / w) k.context.video_crop_x = int((W - (H / w) * h) * 0.5);
}

void orbweave_destroy(void) {
  record("orbweave_destroy");
  // The map flag, the points, the state and the log survive, so a later create carries on with
  // them.
  kit().created = false;
  kit().context = orbweave_context{};
}

orbweave_context orbweave_get_context(void) {
  record("orbweave_get_context");
  return kit().created ? kit().context : orbweave_context{};
}

void orbweave_on_accelerometer_update(float x, float y, float z, double timestamp) {
  record("orbweave_on_accelerometer_update", {x, y, z, timestamp});
}

void orbweave_on_device_motion_update(float x, float y, float z, float rot_x, float rot_y, float rot_z,
                                      float g_x, float g_y, float g_z, double timestamp) {
  record("orbweave_on_device_motion_update", {x, y, z, rot_x, rot_y, rot_z, g_x, g_y, g_z, timestamp});
}

void orbweave_on_camera_frame(char* data, double timestamp) {
  record("orbweave_on_camera_frame", {timestamp}, data != nullptr ? "data" : "(null)");
  if (data == nullptr) return;
  ++kit().frames;
  // ORBWEAVE_NOT_CREATED serves as "no change" here. The state moves even without a context, but
  // orbweave_get_state hides it until one is created.
  if (kit().state_after_frame != ORBWEAVE_NOT_CREATED) kit().state = kit().state_after_frame;
  // Copies 16 bytes unconditionally, so a non-null buffer must hold at least that many.
  kit().last_frame.assign(data, data + 16);
}

orbweave_state orbweave_get_state(void) {
  record("orbweave_get_state");
  return kit().created ? kit().state : ORBWEAVE_NOT_CREATED;
}

orbweave_matrix_4x4 orbweave_get_camera_matrix(void) {
  record("orbweave_get_camera_matrix");
  return kit().camera_matrix;
}

orbweave_matrix_4x4 orbweave_get_camera_pose(void) {
  record("orbweave_get_camera_pose");
  return kit().camera_pose;
}

orbweave_matrix_4x4 orbweave_get_frustum(float near, float far) {
  record("orbweave_get_frustum", {near, far});
  return kit().frustum;
}

orbweave_vector_3 orbweave_map_to_camera(float x, float y, float z) {
  record("orbweave_map_to_camera", {x, y, z});
  // Column-major: each output row takes elements four apart, plus the translation from 12 to 14.
  const float* m = kit().camera_matrix.data;
  return orbweave_vector_3{m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
                           m[2] * x + m[6] * y + m[10] * z + m[14]};
}

orbweave_vector_3 orbweave_camera_to_map(float x, float y, float z) {
  record("orbweave_camera_to_map", {x, y, z});
  const float* m = kit().camera_matrix.data;
  // Inverts the pose by removing the translation and multiplying by the transposed rotation, which
  // holds only if that part is orthonormal. With the quarter-turn matrix, (1, 3, 3) becomes (0, 1,
  // 0) and then (1, 0, 0), undoing orbweave_map_to_camera.
  const float p[3] = {x - m[12], y - m[13], z - m[14]};
  return orbweave_vector_3{m[0] * p[0] + m[1] * p[1] + m[2] * p[2], m[4] * p[0] + m[5] * p[1] + m[6] * p[2],
                           m[8] * p[0] + m[9] * p[1] + m[10] * p[2]};
}

orbweave_vector_2 orbweave_camera_to_video(float x, float y, float z) {
  record("orbweave_camera_to_video", {x, y, z});
  const stub::Kit& k = kit();
  // Pinhole projection, so z must not be 0. With the default camera, (0.5, 0, 1) lands at x = 240
  // + 400 * 0.5 = 440, y = 180.
  return orbweave_vector_2{float(k.cx + k.fx * x / z), float(k.cy + k.fy * y / z)};
}

orbweave_vector_3 orbweave_video_to_camera(float x, float y) {
  record("orbweave_video_to_camera", {x, y});
  const stub::Kit& k = kit();
  // Gives the point at depth 1 on the pixel's ray; scale it by a depth to reach other points on
  // that ray.
  return orbweave_vector_3{float((x - k.cx) / k.fx), float((y - k.cy) / k.fy), 1};
}

orbweave_vector_2 orbweave_video_to_viewport(float x, float y) {
  record("orbweave_video_to_viewport", {x, y});
  const orbweave_context& c = kit().context;
  const double W = c.video_width, H = c.video_height, w = c.viewport_width, h = c.viewport_height;
  // Viewport x runs against video y, and viewport y along video x. With the 640x480 video, 320x480
  // viewport and crop 26, video y = 454 maps to x = 0 and y = 26 to 320 * 428 / 428 = 320. Before
  // a create the sizes are 0 and the result is not meaningful.
  return orbweave_vector_2{float(w * (H - y - c.video_crop_y) / (H - 2 * c.video_crop_y)),
                           float(h * (x - c.video_crop_x) / (W - 2 * c.video_crop_x))};
}

orbweave_vector_2 orbweave_viewport_to_video(float x, float y) {
  record("orbweave_viewport_to_video", {x, y});
  const orbweave_context& c = kit().context;
  const double W = c.video_width, H = c.video_height, w = c.viewport_width, h = c.viewport_height;
  // Exact inverse of orbweave_video_to_viewport with the same crops: in that example x = 0 gives
  // back 480 - 26 = 454. A change to one formula must be mirrored in the other.
  return orbweave_vector_2{float(c.video_crop_x + y * (W - 2 * c.video_crop_x) / h),
                           float((H - c.video_crop_y) - x * (H - 2 * c.video_crop_y) / w)};
}

orbweave_vector_3 orbweave_get_gravity_vector(void) {
  record("orbweave_get_gravity_vector");
  return orbweave_vector_3{0, 0, 1};
}

orbweave_point_cloud* orbweave_get_points(void) {
  record("orbweave_get_points");
  const stub::Kit& k = kit();
  // Null means no context or no scripted points; has_points with an empty list gives a real cloud
  // of size 0 that must still be destroyed.
  if (!k.created || !k.has_points) return nullptr;
  orbweave_point_cloud* cloud = new orbweave_point_cloud;
  cloud->size = static_cast<unsigned int>(k.points.size());
  cloud->points = new orbweave_vector_3[k.points.size()];
  std::copy(k.points.begin(), k.points.end(), cloud->points);
  cloud->point_ids = nullptr;
  if (k.with_ids) {
    cloud->point_ids = new unsigned int[k.points.size()];
    // Ids start at 100, so an id never equals its index and code that confuses the two shows up.
    for (unsigned int i = 0; i < cloud->size; ++i) cloud->point_ids[i] = 100 + i;
  }
  // Paired with the decrement in orbweave_destroy_point_cloud, so a test can detect leaked clouds
  // by a count other than 0.
  ++kit().live_point_clouds;
  return cloud;
}

void orbweave_destroy_point_cloud(orbweave_point_cloud* cloud) {
  record("orbweave_destroy_point_cloud");
  if (cloud == nullptr) return;
  delete[] cloud->points;
  // point_ids may be null when ids were switched off; delete[] accepts that. The arrays go before
  // the struct that holds their pointers.
  delete[] cloud->point_ids;
  delete cloud;
  --kit().live_point_clouds;
}

unsigned int orbweave_point_cloud_size(void) {
  record("orbweave_point_cloud_size");
  return kit().created && kit().has_map ? 1 : 0;
}

int orbweave_get_point_cloud_revision(void) {
  record("orbweave_get_point_cloud_revision");
  // Without a context or map the revision is -1, whereas the size query answers 0.
  return kit().created && kit().has_map ? 1 : -1;
}

void orbweave_add_image_target(const char* name, const char* path, float width, float height) {
  // Image targets are only logged; nothing is registered, and orbweave_get_tracked_images reports
  // none whatever was added or activated.
  record("orbweave_add_image_target", {width, height}, stub::text_of(name) + " " + stub::text_of(path));
}

void orbweave_activate_image_target(const char* name) {
  record("orbweave_activate_image_target", {}, stub::text_of(name));
}

void orbweave_deactivate_image_target(const char* name) {
  record("orbweave_deactivate_image_target", {}, stub::text_of(name));
}

void orbweave_remove_image_target(const char* name) {
  record("orbweave_remove_image_target", {}, stub::text_of(name));
}

orbweave_tracked_images orbweave_get_tracked_images(void) {
  record("orbweave_get_tracked_images");
  return orbweave_tracked_images{nullptr, 0};
}

orbweave_vector_2 orbweave_get_image_dimensions(void) {
  record("orbweave_get_image_dimensions");
  return orbweave_vector_2{0, 0};
}

void orbweave_reset(void) { record("orbweave_reset"); }

void orbweave_start_slam(void) { record("orbweave_start_slam"); }

void orbweave_disable_map_expansion(void) { record("orbweave_disable_map_expansion"); }

void orbweave_enable_map_expansion(void) { record("orbweave_enable_map_expansion"); }

void orbweave_load_map(const char* path) {
  record("orbweave_load_map", {}, stub::text_of(path));
  if (!kit().created) return;
  // The file's contents are not read. A failed load prints a message and leaves has_map as it was,
  // so an earlier map stays.
  if (kit().loads_succeed && stub::file_exists(path)) {
    kit().has_map = true;
  } else {
    std::printf("Error loading map from %s\n", stub::text_of(path).c_str());
  }
}

void orbweave_save_current_map(const char* path) {
  record("orbweave_save_current_map", {}, stub::text_of(path));
  // Returns silently with no file written, though the call is already logged. Otherwise an
  // existing file is overwritten, and the result can be loaded again because loading checks only
  // existence.
  if (!kit().created || !kit().has_map || path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fputs("stub map\n", file);
    std::fclose(file);
  }
}

void orbweave_init_config(const char* machine_name) {
  record("orbweave_init_config", {}, stub::text_of(machine_name));
}

void orbweave_load_config_path(const char* path, const char* device) {
  record("orbweave_load_config_path", {}, stub::text_of(path) + " " + stub::text_of(device));
}

void orbweave_set_config_value(const char* key, const char* value) {
  // Key and value share one text field, so a test matches them as "key value".
  record("orbweave_set_config_value", {}, stub::text_of(key) + " " + stub::text_of(value));
}

}  // extern "C"
