// The C interface: every orbweave_* function but orbweave_init_config (which
// lives with the built-in configuration). Each looks up the global context,
// does nothing (or returns its neutral result) without one, saying so once
// per function, and catches
// whatever its body throws: the call then has no effect or returns the
// neutral result, and one line naming the function and the error goes to
// standard error.
#include "api/orbweave.h"

#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "api/api_context.h"
#include "config/builtin_config.h"
#include "config/config.h"
#include "config/key_ranges.h"

namespace {

void report(const char* function, const char* what) { std::cerr << function << ": " << what << std::endl; }

// Runs `body` and returns its result; on an exception reports it and returns
// `neutral`.
template <typename Result, typename Body>
Result guarded(const char* function, Result neutral, Body body) {
  try {
    return body();
  } catch (const std::exception& error) {
    report(function, error.what());
  } catch (...) {
    report(function, "unknown error");
  }
  return neutral;
}

template <typename Body>
void guarded_void(const char* function, Body body) {
  guarded(function, 0, [&]() {
    body();
    return 0;
  });
}

// The same with the call lock held and the context looked up first; nothing
// happens without one, and the first such call of each function says so
// (not once the process is ending: the kit took its context down itself).
template <typename Result, typename Body>
Result with_context(const char* function, Result neutral, Body body) {
  return guarded(function, neutral, [&]() -> Result {
    ApiCall call;
    ApiContext* context = api_context();
    if (context == nullptr) {
      if (!process_exiting()) report_missing_context(function);
      return neutral;
    }
    return body(*context);
  });
}

template <typename Body>
void with_context_void(const char* function, Body body) {
  with_context(function, 0, [&](ApiContext& context) {
    body(context);
    return 0;
  });
}

// The subjects of the lines orbweave_set_config_value has said while no
// context exists. Never destroyed: a host may still call in while the
// process's statics go.
std::set<std::string>& said_without_context() {
  static std::set<std::string>* said = new std::set<std::string>();
  return *said;
}

// The subjects said in the context, or in the stretch without one
// (orbweave_destroy begins a new stretch). Call lock held.
std::set<std::string>& said_subjects(ApiContext* context) {
  return context != nullptr ? context->said_subjects : said_without_context();
}

// True, and remembered, the first time a line about `subject` (a key, with
// the kind of line in front where a key can get several) comes up: once per
// context, and once in each stretch without one. Call lock held.
bool not_said_yet(ApiContext* context, const std::string& subject) {
  return said_subjects(context).insert(subject).second;
}

// A configuration call before orbweave_init_config: the values would be lost
// when the configuration is loaded. Said once per `subject` (with `context`,
// under the call lock), or on every call without one.
void report_before_init(const char* function, const std::string& what, ApiContext* context = nullptr,
                        const std::string* subject = nullptr) {
  if (slam::is_config_loaded()) return;
  if (subject != nullptr && !not_said_yet(context, "before init " + *subject)) return;
  report(function, (what + " before orbweave_init_config, which starts the configuration afresh (orbweave_create "
                           "calls it) and drops it: call orbweave_init_config first")
                       .c_str());
}

// The refused values of one key that are said in a context (or a stretch
// without one): each value once, so that a host setting it on every frame
// hears it once and a later refused value is said too; a host that tries
// ever new values is told when no more are said.
const int kRefusedValuesSaid = 16;

// Whether the refusal of `value` for `key` is to be said; `last` is set when
// it is the last one said for the key. A value is remembered by its hash, so
// that a long text costs no more than a short one.
bool refusal_not_said_yet(ApiContext* context, const std::string& key, const std::string& value, bool& last) {
  std::set<std::string>& said = said_subjects(context);
  const std::string first = "refused " + key + " = ";
  const std::string subject = first + std::to_string(std::hash<std::string>()(value));
  if (said.count(subject) != 0) return false;
  int count = 0;
  for (std::set<std::string>::const_iterator it = said.lower_bound(first);
       it != said.end() && it->compare(0, first.size(), first) == 0; ++it)
    ++count;
  if (count >= kRefusedValuesSaid) return false;
  said.insert(subject);
  last = count + 1 == kRefusedValuesSaid;
  return true;
}

orbweave_matrix_4x4 zero_matrix() { return orbweave_matrix_4x4{}; }
const orbweave_vector_3 kZero3 = {0, 0, 0};
const orbweave_vector_2 kZero2 = {0, 0};

orbweave_vector_2 vector_2(const TooN::Vector<2>& v) {
  orbweave_vector_2 result = {static_cast<float>(v[0]), static_cast<float>(v[1])};
  return result;
}

}  // namespace

extern "C" {

void orbweave_create(int viewport_width, int viewport_height, int video_width, int video_height,
                     orbweave_video_format video_format, const char* device) {
  guarded_void("orbweave_create", [&]() {
    // A C host may pass any int; its bytes are read as one, since a C++ load of
    // an enumeration value outside its range is undefined.
    int format = 0;
    std::memcpy(&format, &video_format, sizeof format);
    std::string reason;
    if (!ApiContext::valid_creation(viewport_width, viewport_height, video_width, video_height, format, reason)) {
      report("orbweave_create", reason.c_str());
      return;
    }
    ApiCall call;
    // Once the exit handler has stopped the kit, nothing starts it again.
    if (process_exiting()) return;
    // The new context is complete before the old one goes; a failure leaves
    // the old one in place.
    std::unique_ptr<ApiContext> context(new ApiContext(viewport_width, viewport_height, video_width, video_height,
                                                       video_format, device != nullptr ? device : ""));
    std::unique_ptr<ApiContext> previous(exchange_api_context(context.release()));
    register_exit_handler();
    // `previous` is destroyed here, its threads joined.
  });
}

void orbweave_destroy(void) {
  guarded_void("orbweave_destroy", []() {
    ApiCall call;
    // The lines said without a context are said again after a destruction,
    // also one without a context.
    said_without_context().clear();
    ApiContext* context = exchange_api_context(nullptr);
    if (context == nullptr) return;
    delete context;
    slam::clear_config_loaded_flag();
  });
}

orbweave_context orbweave_get_context(void) {
  return with_context("orbweave_get_context", orbweave_context{},
                      [](ApiContext& context) { return context.public_fields(); });
}

void orbweave_on_accelerometer_update(float x, float y, float z, double) {
  with_context_void("orbweave_on_accelerometer_update",
                    [&](ApiContext& context) { context.on_accelerometer(x, y, z); });
}

void orbweave_on_device_motion_update(float x, float y, float z, float rot_x, float rot_y, float rot_z, float g_x,
                                      float g_y, float g_z, double) {
  with_context_void("orbweave_on_device_motion_update", [&](ApiContext& context) {
    context.on_device_motion(x, y, z, rot_x, rot_y, rot_z, g_x, g_y, g_z);
  });
}

void orbweave_on_camera_frame(char* data, double timestamp) {
  with_context_void("orbweave_on_camera_frame", [&](ApiContext& context) { context.on_camera_frame(data, timestamp); });
}

orbweave_state orbweave_get_state(void) {
  return with_context("orbweave_get_state", ORBWEAVE_NOT_CREATED,
                      [](ApiContext& context) { return context.get_state(); });
}

orbweave_matrix_4x4 orbweave_get_camera_matrix(void) {
  return with_context("orbweave_get_camera_matrix", ApiContext::identity_matrix(),
                      [](ApiContext& context) { return context.camera_matrix(); });
}

orbweave_matrix_4x4 orbweave_get_camera_pose(void) {
  return with_context("orbweave_get_camera_pose", ApiContext::identity_matrix(),
                      [](ApiContext& context) { return context.camera_pose(); });
}

orbweave_matrix_4x4 orbweave_get_frustum(float near, float far) {
  return with_context("orbweave_get_frustum", zero_matrix(), [&](ApiContext& context) {
    return context.frustum(context.camera_model(), near, far);
  });
}

orbweave_vector_3 orbweave_map_to_camera(float x, float y, float z) {
  return with_context("orbweave_map_to_camera", kZero3,
                      [&](ApiContext& context) { return context.map_to_camera(x, y, z); });
}

orbweave_vector_3 orbweave_camera_to_map(float x, float y, float z) {
  return with_context("orbweave_camera_to_map", kZero3,
                      [&](ApiContext& context) { return context.camera_to_map(x, y, z); });
}

orbweave_vector_2 orbweave_camera_to_video(float x, float y, float z) {
  return with_context("orbweave_camera_to_video", kZero2, [&](ApiContext& context) {
    return vector_2(context.camera_to_video(TooN::makeVector(x, y, z)));
  });
}

orbweave_vector_3 orbweave_video_to_camera(float x, float y) {
  return with_context("orbweave_video_to_camera", kZero3, [&](ApiContext& context) {
    const TooN::Vector<3> ray = context.video_to_camera(TooN::makeVector(x, y));
    orbweave_vector_3 result = {static_cast<float>(ray[0]), static_cast<float>(ray[1]), static_cast<float>(ray[2])};
    return result;
  });
}

orbweave_vector_2 orbweave_video_to_viewport(float x, float y) {
  return with_context("orbweave_video_to_viewport", kZero2, [&](ApiContext& context) {
    return vector_2(context.video_to_viewport(TooN::makeVector(x, y)));
  });
}

orbweave_vector_2 orbweave_viewport_to_video(float x, float y) {
  return with_context("orbweave_viewport_to_video", kZero2, [&](ApiContext& context) {
    return vector_2(context.viewport_to_video(TooN::makeVector(x, y)));
  });
}

orbweave_vector_3 orbweave_get_gravity_vector(void) {
  return with_context("orbweave_get_gravity_vector", kZero3,
                      [](ApiContext& context) { return context.gravity_vector(); });
}

orbweave_point_cloud* orbweave_get_points(void) {
  return with_context("orbweave_get_points", static_cast<orbweave_point_cloud*>(nullptr),
                      [](ApiContext& context) { return context.get_points(); });
}

void orbweave_destroy_point_cloud(orbweave_point_cloud* cloud) {
  if (cloud == nullptr) return;
  delete[] cloud->points;
  delete[] cloud->point_ids;
  delete cloud;
}

unsigned int orbweave_point_cloud_size(void) {
  return with_context("orbweave_point_cloud_size", 0u,
                      [](ApiContext& context) { return context.has_points() ? 1u : 0u; });
}

int orbweave_get_point_cloud_revision(void) {
  return with_context("orbweave_get_point_cloud_revision", -1,
                      [](ApiContext& context) { return context.point_cloud_revision(); });
}

void orbweave_add_image_target(const char* name, const char* path, float width, float height) {
  if (name == nullptr || path == nullptr) return;
  with_context_void("orbweave_add_image_target",
                    [&](ApiContext& context) { context.add_image_target(name, path, width, height); });
}

void orbweave_activate_image_target(const char* name) {
  if (name == nullptr) return;
  with_context_void("orbweave_activate_image_target",
                    [&](ApiContext& context) { context.activate_image_target(name); });
}

void orbweave_deactivate_image_target(const char* name) {
  if (name == nullptr) return;
  with_context_void("orbweave_deactivate_image_target",
                    [&](ApiContext& context) { context.deactivate_image_target(name); });
}

void orbweave_remove_image_target(const char* name) {
  if (name == nullptr) return;
  with_context_void("orbweave_remove_image_target",
                    [&](ApiContext& context) { context.remove_image_target(name); });
}

orbweave_tracked_images orbweave_get_tracked_images(void) {
  const orbweave_tracked_images none = {nullptr, 0};
  return with_context("orbweave_get_tracked_images", none,
                      [](ApiContext& context) { return context.get_tracked_images(); });
}

orbweave_vector_2 orbweave_get_image_dimensions(void) {
  return with_context("orbweave_get_image_dimensions", kZero2,
                      [](ApiContext& context) { return context.image_dimensions(); });
}

void orbweave_reset(void) {
  with_context_void("orbweave_reset", [](ApiContext& context) { context.reset(); });
}

void orbweave_start_slam(void) {
  with_context_void("orbweave_start_slam", [](ApiContext& context) { context.start_slam(); });
}

void orbweave_disable_map_expansion(void) {
  with_context_void("orbweave_disable_map_expansion", [](ApiContext& context) { context.set_map_expansion(false); });
}

void orbweave_enable_map_expansion(void) {
  with_context_void("orbweave_enable_map_expansion", [](ApiContext& context) { context.set_map_expansion(true); });
}

void orbweave_load_map(const char* path) {
  with_context_void("orbweave_load_map",
                    [&](ApiContext& context) { context.load_map(path != nullptr ? path : ""); });
}

void orbweave_save_current_map(const char* path) {
  if (path == nullptr) return;
  with_context_void("orbweave_save_current_map", [&](ApiContext& context) { context.save_current_map(path); });
}

void orbweave_load_config_path(const char* path, const char* device) {
  if (path == nullptr || device == nullptr) return;
  const char* const function = "orbweave_load_config_path";
  guarded_void(function, [&]() {
    const std::string folder(path);
    // An empty path names no folder; the file names below would make it the
    // file system's root.
    if (folder.empty()) {
      report(function, "the folder path is empty, which names no folder (\".\" is the working directory); "
                       "nothing is loaded");
      return;
    }
    report_before_init(function, "configuration files from \"" + folder + "\" are loaded");
    slam::global_config.load_file(folder + "/Orbweave.conf", "", function);
    for (const std::string& name : slam::config_section_names(device)) {
      slam::global_config.load_file(folder + "/Orbweave_" + name + ".conf", "", function);
    }
  });
}

void orbweave_set_config_value(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return;
  const char* const function = "orbweave_set_config_value";
  guarded_void(function, [&]() {
    // The call lock, as in every call that looks at the context: the exit
    // handler takes the context away under it.
    ApiCall call;
    const std::string name(key);
    ApiContext* const context = api_context();
    // A host may set a key on every frame: each line below is said once per
    // key and context (a refusal once per key, value and context).
    report_before_init(function, name + " is set", context, &name);
    const slam::KeyRange* const range = slam::find_key_range(key);
    if (range == nullptr) {
      // Stored all the same: nothing reads it, and storing keeps the store's
      // behaviour for any reader the table does not know yet.
      if (not_said_yet(context, "unknown " + name))
        report(function, ("unknown key " + name + ": no component reads it (stored anyway)").c_str());
      slam::global_config.set_value(name, value);
      return;
    }
    std::string refusal;
    if (!slam::global_config.set_checked_value(name, value, function, &refusal)) {
      bool last = false;
      if (refusal_not_said_yet(context, name, value, last)) {
        std::cerr << refusal << std::endl;
        if (last) {
          report(function, ("further refused values of " + name + " are not said (" +
                            std::to_string(kRefusedValuesSaid) +
                            " were), until the next orbweave_create or orbweave_destroy")
                               .c_str());
        }
      }
      return;
    }
    if (range->use == slam::KeyUse::kNotRead) {
      if (not_said_yet(context, "unread " + name))
        report(function, (name + " is not read by the kit: the value is stored without effect").c_str());
    } else if (range->built != nullptr && context != nullptr) {
      // The context's components read the key when they are built: the value
      // waits for the next build, and one that a context builds once is
      // built again only by the next orbweave_create. A finder that the
      // context has not built yet will read the value: nothing to tell. A
      // host that sets the value every frame is told once per key.
      if (range->use == slam::KeyUse::kAtFinderBuild && !context->analyzer.has_target_finder()) return;
      if (!not_said_yet(context, name)) return;
      const char* const when =
          range->use == slam::KeyUse::kAtBuild
              ? ": the new value takes effect from then on; to have it from the start, set values between "
                "orbweave_init_config and orbweave_create"
              : ", once per context: a value set after that is used from the next orbweave_create on (which keeps "
                "the values set; after orbweave_destroy the configuration starts afresh, so set the value again "
                "between orbweave_init_config and orbweave_create)";
      report(function, (name + " is read " + range->built + when).c_str());
    }
  });
}

}  // extern "C"
