// The public header as a C++ program sees it, checked at compile time (the build
// compiles this file with -pedantic -Werror and nothing runs): the same layout as
// in C, every function declared with the expected type, and orbweave_init_config
// agreeing with the kit's own declaration (a conflicting one would not compile).
#include <orbweave/orbweave.h>

#include <cstddef>
#include <type_traits>

#include "config/builtin_config.h"

namespace {

// A size of 28 is not a multiple of 8, so this also rules out any member with 8-byte alignment,
// such as a pointer or double on a typical 64-bit target.
static_assert(sizeof(orbweave_context) == 28, "context layout");
// With the total at 28, an offset of 24 leaves four bytes from this member to the end, so a field
// inserted before it or a larger one appended after it fails one of the two checks.
static_assert(offsetof(orbweave_context, video_crop_y) == 24, "context layout");
// 64 bytes over 4 x 4 elements is four bytes each; double elements would give 128.
static_assert(sizeof(orbweave_matrix_4x4) == 64, "matrix layout");
static_assert(sizeof(orbweave_vector_3) == 12, "vector layout");
static_assert(sizeof(orbweave_vector_2) == 8, "vector layout");
static_assert(sizeof(orbweave_point_cloud) == 24, "point cloud layout");
static_assert(offsetof(orbweave_point_cloud, size) == 16, "point cloud layout");
static_assert(sizeof(orbweave_tracked_image) == 16, "tracked image layout");
static_assert(sizeof(orbweave_tracked_images) == 16, "tracked images layout");
// offsetof is only guaranteed to work on standard-layout types, so the check of size above relies
// on this one.
static_assert(std::is_standard_layout<orbweave_point_cloud>::value, "plain C record");

// Unevaluated: nothing here needs the library.
#define EXPECT_DECLARED(function, type) \
  static_assert(std::is_same<decltype(function), type>::value, #function " has the wrong type")

// decltype of a bare function name gives its full type, return type included, and is_same allows
// no conversions. The commas inside the parameter list do not split the macro's arguments because
// parentheses enclose them.
EXPECT_DECLARED(orbweave_create, void(int, int, int, int, orbweave_video_format, const char*));
EXPECT_DECLARED(orbweave_destroy, void());
EXPECT_DECLARED(orbweave_get_context, orbweave_context());
// The last parameter is double while the others are float. Callers would still compile if it
// became float, through implicit conversion, so only an exact comparison catches the change.
EXPECT_DECLARED(orbweave_on_accelerometer_update, void(float, float, float, double));
EXPECT_DECLARED(orbweave_on_device_motion_update,
                void(float, float, float, float, float, float, float, float, float, double));
// The frame pointer is to non-const char; const char* here would be a different type and fail.
EXPECT_DECLARED(orbweave_on_camera_frame, void(char*, double));
EXPECT_DECLARED(orbweave_get_state, orbweave_state());
EXPECT_DECLARED(orbweave_get_camera_matrix, orbweave_matrix_4x4());
EXPECT_DECLARED(orbweave_get_camera_pose, orbweave_matrix_4x4());
EXPECT_DECLARED(orbweave_get_frustum, orbweave_matrix_4x4(float, float));
EXPECT_DECLARED(orbweave_map_to_camera, orbweave_vector_3(float, float, float));
EXPECT_DECLARED(orbweave_camera_to_map, orbweave_vector_3(float, float, float));
EXPECT_DECLARED(orbweave_camera_to_video, orbweave_vector_2(float, float, float));
EXPECT_DECLARED(orbweave_video_to_camera, orbweave_vector_3(float, float));
EXPECT_DECLARED(orbweave_video_to_viewport, orbweave_vector_2(float, float));
EXPECT_DECLARED(orbweave_viewport_to_video, orbweave_vector_2(float, float));
EXPECT_DECLARED(orbweave_get_gravity_vector, orbweave_vector_3());
EXPECT_DECLARED(orbweave_get_points, orbweave_point_cloud*());
EXPECT_DECLARED(orbweave_destroy_point_cloud, void(orbweave_point_cloud*));
// Signedness counts too: int in place of unsigned int fails here.
EXPECT_DECLARED(orbweave_point_cloud_size, unsigned int());
EXPECT_DECLARED(orbweave_get_point_cloud_revision, int());
EXPECT_DECLARED(orbweave_add_image_target, void(const char*, const char*, float, float));
EXPECT_DECLARED(orbweave_activate_image_target, void(const char*));
EXPECT_DECLARED(orbweave_deactivate_image_target, void(const char*));
EXPECT_DECLARED(orbweave_remove_image_target, void(const char*));
EXPECT_DECLARED(orbweave_get_tracked_images, orbweave_tracked_images());
EXPECT_DECLARED(orbweave_get_image_dimensions, orbweave_vector_2());
EXPECT_DECLARED(orbweave_reset, void());
EXPECT_DECLARED(orbweave_start_slam, void());
EXPECT_DECLARED(orbweave_disable_map_expansion, void());
EXPECT_DECLARED(orbweave_enable_map_expansion, void());
EXPECT_DECLARED(orbweave_load_map, void(const char*));
EXPECT_DECLARED(orbweave_save_current_map, void(const char*));
// Were the two headers to declare different parameters as overloads, the bare name would be
// ambiguous and decltype would not compile.
EXPECT_DECLARED(orbweave_init_config, void(const char*));
EXPECT_DECLARED(orbweave_load_config_path, void(const char*, const char*));
EXPECT_DECLARED(orbweave_set_config_value, void(const char*, const char*));

}  // namespace
