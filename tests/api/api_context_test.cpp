// The C interface's context: creation and the frame gate, matrices and
// conversions, the point cloud, calls in every state, map and configuration
// files. ctest runs each test in a process of its own, but the tests hold in
// any order in one process too: each ends without a context (the fixture's
// TearDown), and what a process says only once is tested in a process of its
// own.
#include "api/api_context.h"
#include "api/video_frame_analyzer_impl.h"

#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "slam/map/map_serialization.h"
#include "slam/tracking/tracker.h"
#include "tests/support/api_fixture.h"
#include "tools/scene/api_host.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/sequence.h"
#include "vision/file_io.h"

namespace {

using support::ApiContextTest;
using support::all_finite;
using support::expect_neutral_queries;
using support::is_identity;
using support::create_for_camera;
using support::feed_gray;

const std::string kBanner = std::string(66, '!');

// Builds the exact text expected on standard error: a newline, the message between two rows of
// marks, then an empty line. The tests compare whole captures with it, so one extra character of
// output fails them.
std::string banner(const std::string& message) {
  return "\n" + kBanner + "\n" + message + "\n" + kBanner + "\n\n";
}

TEST(ApiContextCrop, MatchesTheViewportAspect) {
  struct Case {
    int video_width, video_height, viewport_width, viewport_height, crop_x, crop_y;
  };
  // The video lies on its side in a portrait viewport, so 320x480 asks for a width to height ratio
  // of 480/320 = 1.5. A 480x360 video keeps 480/1.5 = 320 rows and loses (360 - 320)/2 = 20 at
  // each edge. For 640x480 the margin is 26.67, cut down to 26. The 1280x720 video is too wide
  // instead: it keeps 720 * 1.5 = 1080 columns and loses 100 on each side.
  const Case cases[] = {
      {480, 360, 320, 480, 0, 20},
      {640, 480, 480, 640, 0, 0},
      {640, 480, 320, 480, 0, 26},
      {1280, 720, 320, 480, 100, 0},
  };
  for (const Case& c : cases) {
    const std::pair<int, int> crop =
        ApiContext::compute_crop(c.video_width, c.video_height, c.viewport_width, c.viewport_height);
    EXPECT_EQ(crop.first, c.crop_x) << c.video_width << "x" << c.video_height;
    EXPECT_EQ(crop.second, c.crop_y) << c.video_width << "x" << c.video_height;
  }
}

TEST_F(ApiContextTest, CreationStoresTheArgumentsAndTheCrop) {
  // The viewport's sides come before the video's in the argument list. All four values differ, so
  // a mix-up between them shows in the checks below, and the crop of 100 and 0 is the one from the
  // table above.
  orbweave_create(320, 480, 1280, 720, ORBWEAVE_BGRA_8888, "x86_64");
  const orbweave_context context = orbweave_get_context();
  EXPECT_EQ(context.video_format, ORBWEAVE_BGRA_8888);
  EXPECT_EQ(context.video_width, 1280);
  EXPECT_EQ(context.video_height, 720);
  EXPECT_EQ(context.viewport_width, 320);
  EXPECT_EQ(context.viewport_height, 480);
  EXPECT_EQ(context.video_crop_x, 100);
  EXPECT_EQ(context.video_crop_y, 0);
}

// A refused creation has to write one line that starts with the function's name and leave the
// state alone, whether or not a context exists. The cases put one value at a time out of range: a
// viewport side of 0, or a video side just outside 160 to 4096 across or 120 to 4096 down.
TEST_F(ApiContextTest, RefusedCreationsLeaveWhatWasThere) {
  struct Case {
    int viewport_width, viewport_height, video_width, video_height, format;
  };
  // Formats outside the enumeration are refused too (the C test passes them:
  // C++ cannot make such a value).
  const Case cases[] = {
      {0, 640, 640, 480, 3},   {480, 0, 640, 480, 3},
      {480, 640, 0, 480, 3},    {480, 640, 640, 119, 3},  {480, 640, 159, 480, 3}, {480, 640, 4097, 480, 3},
      {480, 640, 640, 4097, 3},
  };
  // The round without a context comes first, because the context made in the second round stays
  // for the rest of the test.
  for (bool existing : {false, true}) {
    if (existing) orbweave_create(320, 480, 480, 360, ORBWEAVE_GRAY_8, "x86_64");
    for (const Case& c : cases) {
      testing::internal::CaptureStderr();
      orbweave_create(c.viewport_width, c.viewport_height, c.video_width, c.video_height,
                      static_cast<orbweave_video_format>(c.format), "x86_64");
      const std::string error = testing::internal::GetCapturedStderr();
      EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
      EXPECT_EQ(error.rfind("orbweave_create: ", 0), 0u) << error;
      const orbweave_context context = orbweave_get_context();
      // The existing context's 480 differs from each width in the cases, so a refused call that
      // stored its arguments would be noticed. Without a context the width reads 0.
      EXPECT_EQ(context.video_width, existing ? 480 : 0);
      EXPECT_EQ(orbweave_get_state(), existing ? ORBWEAVE_WAITING_FOR_CAMERA_FRAMES : ORBWEAVE_NOT_CREATED);
    }
  }
  // The largest accepted sides.
  orbweave_create(1, 1, 4096, 4096, ORBWEAVE_GRAY_8, nullptr);
  EXPECT_EQ(orbweave_get_context().video_height, 4096);
}

// Takes the smallest accepted video, 160x120, from creation through the first frames of a SLAM
// start. Each frame is the same rendered picture, taken from one pose with the gravity that
// belongs to it.
TEST_F(ApiContextTest, TheSmallestVideoRunsThroughAStartOfSlam) {
  const vision::CameraModel camera = support::scene_camera(160, 120);
  const TooN::SE3<double> pose = support::scene_look_at(TooN::makeVector(0.3, -1.2, 1.2), TooN::makeVector(0.0, 0.0, 0.0));
  const boost::shared_ptr<SIFT::Pyramid> rendered = support::render_pyramid(support::standard_scene(), pose, camera);
  create_for_camera(camera, ORBWEAVE_GRAY_8);
  // Stops here if the creation was refused, since the later checks would then say nothing about
  // small videos.
  ASSERT_EQ(orbweave_get_context().video_height, 120);
  feed_gray(*rendered, support::gravity_in_camera(pose), 0.5);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_IDLE);
  orbweave_reset();
  orbweave_start_slam();
  // The times go on from the first frame's 0.5 in steps of 1/30 second, up to 0.5 + 7/30. After
  // these seven frames the state must still be the initializing one.
  for (int k = 1; k < 8; ++k) feed_gray(*rendered, support::gravity_in_camera(pose), 0.5 + k / 30.0);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_INITIALIZING);
  orbweave_point_cloud* rays = orbweave_get_points();
  ASSERT_NE(rays, nullptr);
  // While initializing, the cloud holds viewing rays and not map points: there are no ids, and
  // each ray is scaled to z = 1. A reader of the cloud must therefore check point_ids for null
  // before using it.
  EXPECT_EQ(rays->point_ids, nullptr);
  for (unsigned int i = 0; i < rays->size; ++i) EXPECT_EQ(rays->points[i].z, 1.0f);
  orbweave_destroy_point_cloud(rays);
}

// What the frame gate's banner tells a host without motion sensors.
const char* const kWithoutSensors =
    " A host without motion sensors calls orbweave_on_device_motion_update(NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, "
    "NAN, timestamp) once before its first frame.";

// Follows one context through the gate: frames dropped with a single banner, the gate opened by a
// reading, a NULL frame, and the first frame that is analysed. A second context then shows that
// the warning belongs to the context and not to the process.
TEST_F(ApiContextTest, FramesWaitForTheAccelerometerWithTheBanner) {
  const std::string message =
      banner(std::string("No previous call to orbweave_on_accelerometer_update was made, which is required before "
                         "calling orbweave_on_camera_frame.") +
             kWithoutSensors);
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  // Eight-bit gray takes one byte for each pixel, so the buffer is exactly one frame.
  std::vector<char> frame(640 * 480, 100);
  // Every frame is dropped; the banner comes with the first only.
  testing::internal::CaptureStderr();
  orbweave_on_camera_frame(frame.data(), 5.0);
  orbweave_on_camera_frame(frame.data(), 6.0);
  orbweave_on_camera_frame(frame.data(), 6.5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_WAITING_FOR_CAMERA_FRAMES);
  EXPECT_EQ(api_context()->last_timestamp, 0.0);  // dropped frames do not move it

  // A reading holding a NaN opens the gate too; a NULL frame only stamps the time.
  orbweave_on_accelerometer_update(NAN, 0, 1, 0);
  orbweave_on_camera_frame(nullptr, 7.0);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_WAITING_FOR_CAMERA_FRAMES);
  EXPECT_EQ(api_context()->last_timestamp, 7.0);
  orbweave_on_camera_frame(frame.data(), 7.5);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_IDLE);
  // 7.5 - 7.0 = 0.5: the interval is counted from the NULL frame's stamp. Had the dropped frame at
  // 6.5 moved the time and the NULL frame not, it would be 1.0.
  EXPECT_DOUBLE_EQ(slam::impl_of(api_context()->analyzer).frame_interval, 0.5);
  // An idle context has no pose to report, so the matrix is the identity and there is no cloud to
  // free.
  EXPECT_TRUE(is_identity(orbweave_get_camera_matrix()));
  EXPECT_EQ(orbweave_get_points(), nullptr);

  // Once per context: a new context warns again.
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  testing::internal::CaptureStderr();
  orbweave_on_camera_frame(frame.data(), 8.0);
  orbweave_on_camera_frame(frame.data(), 9.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
}

// Every call that needs a context says once per process, on standard error,
// that it had none and what to do; the calls that need none say nothing.
// Returns what was not so, empty when all was.
std::string calls_without_a_context_say_once_to_create_first() {
  // Four bytes are far less than a frame. They are enough only because a call without a context
  // has to return before it reads any pixels.
  char pixels[4] = {0, 0, 0, 0};
  // Each entry pairs a function's name with a call to it. The order matters: the first round
  // writes its lines in this order, and line i is later compared with name i. A new function that
  // needs a context belongs here, with the name its message begins with.
  const std::vector<std::pair<std::string, std::function<void()> > > calls = {
      {"orbweave_get_context", [] { orbweave_get_context(); }},
      {"orbweave_on_accelerometer_update", [] { orbweave_on_accelerometer_update(0, 1, 0, 0); }},
      {"orbweave_on_device_motion_update", [] { orbweave_on_device_motion_update(0, 0, 0, 0, 0, 0, 0, 1, 0, 0); }},
      {"orbweave_on_camera_frame", [&] { orbweave_on_camera_frame(pixels, 0); }},
      {"orbweave_get_state", [] { orbweave_get_state(); }},
      {"orbweave_get_camera_matrix", [] { orbweave_get_camera_matrix(); }},
      {"orbweave_get_camera_pose", [] { orbweave_get_camera_pose(); }},
      {"orbweave_get_frustum", [] { orbweave_get_frustum(0.1f, 10); }},
      {"orbweave_map_to_camera", [] { orbweave_map_to_camera(1, 2, 3); }},
      {"orbweave_camera_to_map", [] { orbweave_camera_to_map(1, 2, 3); }},
      {"orbweave_camera_to_video", [] { orbweave_camera_to_video(1, 2, 3); }},
      {"orbweave_video_to_camera", [] { orbweave_video_to_camera(1, 2); }},
      {"orbweave_video_to_viewport", [] { orbweave_video_to_viewport(1, 2); }},
      {"orbweave_viewport_to_video", [] { orbweave_viewport_to_video(1, 2); }},
      {"orbweave_get_gravity_vector", [] { orbweave_get_gravity_vector(); }},
      {"orbweave_get_points", [] { orbweave_get_points(); }},
      {"orbweave_point_cloud_size", [] { orbweave_point_cloud_size(); }},
      {"orbweave_get_point_cloud_revision", [] { orbweave_get_point_cloud_revision(); }},
      {"orbweave_add_image_target", [] { orbweave_add_image_target("t", "t.model", 1, 1); }},
      {"orbweave_activate_image_target", [] { orbweave_activate_image_target("t"); }},
      {"orbweave_deactivate_image_target", [] { orbweave_deactivate_image_target("t"); }},
      {"orbweave_remove_image_target", [] { orbweave_remove_image_target("t"); }},
      {"orbweave_get_tracked_images", [] { orbweave_get_tracked_images(); }},
      {"orbweave_get_image_dimensions", [] { orbweave_get_image_dimensions(); }},
      {"orbweave_reset", [] { orbweave_reset(); }},
      {"orbweave_start_slam", [] { orbweave_start_slam(); }},
      {"orbweave_disable_map_expansion", [] { orbweave_disable_map_expansion(); }},
      {"orbweave_enable_map_expansion", [] { orbweave_enable_map_expansion(); }},
      {"orbweave_load_map", [] { orbweave_load_map("/nonexistent-map"); }},
      {"orbweave_save_current_map", [] { orbweave_save_current_map("/nonexistent-folder/map"); }},
  };
  std::ostringstream problems;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // The first round produces one line for each call, and the two repeats must add nothing. Any
  // repetition makes the line count exceed the number of calls.
  for (int round = 0; round < 3; ++round) {
    for (const auto& call : calls) call.second();
  }
  // A host polling the state every frame before creating is told once.
  for (int frame = 0; frame < 300; ++frame) orbweave_get_state();
  // These two calls are not in the list because they need no context. They run inside the capture,
  // so a message from either of them would also upset the count.
  orbweave_destroy();
  orbweave_destroy_point_cloud(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  if (!out.empty()) problems << "standard output: " << out << "\n";
  std::vector<std::string> lines;
  std::istringstream stream(err);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // The count is compared first, so that the loop below can index both lists with i. On a mismatch
  // the whole output is reported, since the lines can no longer be matched to names.
  if (lines.size() != calls.size()) {
    problems << lines.size() << " lines for " << calls.size() << " calls:\n" << err;
  } else {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // rfind with position 0 can only match at the start of the line, which makes it a test for
      // the prefix.
      if (lines[i].rfind(calls[i].first + ": no context", 0) != 0 ||
          lines[i].find("Call orbweave_create first") == std::string::npos) {
        problems << "for " << calls[i].first << ": " << lines[i] << "\n";
      }
    }
  }

  // With a context nothing of the kind; after destruction the lines have
  // been said already.
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  testing::internal::CaptureStderr();
  orbweave_get_state();
  orbweave_reset();
  orbweave_destroy();
  orbweave_get_state();
  orbweave_reset();
  const std::string later = testing::internal::GetCapturedStderr();
  if (!later.empty()) problems << "said again: " << later << "\n";
  return problems.str();
}

// The lines are said once per process, whatever the test before this one in
// the same process called: the calls run in a process of their own, a death
// test's child started afresh from this program ("threadsafe" style), which
// reports what was not so on standard error and in its exit status.
TEST_F(ApiContextTest, CallsWithoutAContextSayOnceToCreateFirst) {
  // In this style the child starts the program again and runs this test up to the statement below,
  // so whatever the parent process has already said does not count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement must end the child by itself. _Exit leaves at once without destructors or exit
  // handlers, which is why the text is flushed by hand first. Status 0 stands for an empty list of
  // problems.
  EXPECT_EXIT(
      {
        const std::string problems = calls_without_a_context_say_once_to_create_first();
        std::fputs(problems.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ApiContextTest, DeviceMotionHostsWaitForDeviceMotion) {
  // Loading the configuration has to come before setting the value. A creation that finds no
  // loaded configuration starts the store afresh, which would drop the setting.
  orbweave_init_config("x86_64");
  orbweave_set_config_value("slam.device_motion_available", "1");
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  std::vector<char> frame(640 * 480, 100);
  // With device motion configured as available, an accelerometer reading does not open the gate.
  // The frame below is still dropped, with a banner that names the other function.
  orbweave_on_accelerometer_update(0, 0, 1, 0);
  testing::internal::CaptureStderr();
  orbweave_on_camera_frame(frame.data(), 1.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            banner(std::string("This device supports 'device motion' but no previous call to "
                               "orbweave_on_device_motion_update was made, which is required before calling "
                               "orbweave_on_camera_frame.") +
                   kWithoutSensors));
  // All nine values NaN still open the gate; the readings stay empty.
  orbweave_on_device_motion_update(NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, 0);
  // The gate asks whether the call was made and not whether it brought usable values, so it can be
  // open while all three readings are empty.
  EXPECT_FALSE(api_context()->rotation_rate || api_context()->gravity || api_context()->user_acceleration);
  orbweave_on_camera_frame(frame.data(), 2.0);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_IDLE);
}

// A host without motion sensors does what the banner says, whatever the
// device's configuration, and its frames are analysed from then on.
TEST_F(ApiContextTest, TheBannerNamesWhatAHostWithoutSensorsCalls) {
  // The two settings gate on different functions, yet the single device-motion call named in the
  // banner must open both gates.
  for (const char* device_motion : {"0", "1"}) {
    SCOPED_TRACE(std::string("slam.device_motion_available = ") + device_motion);
    orbweave_init_config("x86_64");
    orbweave_set_config_value("slam.device_motion_available", device_motion);
    orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
    std::vector<char> frame(640 * 480, 100);
    testing::internal::CaptureStderr();
    orbweave_on_camera_frame(frame.data(), 1.0);
    const std::string message = testing::internal::GetCapturedStderr();
    // The rest of the banner depends on the setting, so only the sentence common to both is looked
    // for.
    EXPECT_NE(message.find(kWithoutSensors), std::string::npos) << message;
    EXPECT_EQ(orbweave_get_state(), ORBWEAVE_WAITING_FOR_CAMERA_FRAMES);
    orbweave_on_device_motion_update(NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, 1.5);
    orbweave_on_camera_frame(frame.data(), 2.0);
    EXPECT_EQ(orbweave_get_state(), ORBWEAVE_IDLE);
    // Ends the round without a context, so the next setting is tried on a new one whose gate is
    // closed and whose banner has not been printed.
    orbweave_destroy();
  }
}

// One component that is not finite makes its whole vector missing, while the other vectors of the
// same call are kept.
TEST_F(ApiContextTest, ReadingsWithNonFiniteComponentsAreMissing) {
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  ApiContext& context = *api_context();
  orbweave_on_accelerometer_update(0, INFINITY, 1, 0);
  EXPECT_FALSE(context.accelerometer);
  // Only the last three values, the gravity, hold an infinity. The two triples before them are
  // finite and must be stored.
  orbweave_on_device_motion_update(0, 0, 0, 0.1f, 0.2f, 0.3f, -INFINITY, 0, 1, 0);
  EXPECT_TRUE(context.rotation_rate && context.user_acceleration);
  EXPECT_FALSE(context.gravity);
  EXPECT_FALSE(context.gyro_only);
  // The NaN makes the rate itself missing, but the call still marks the context as gyro_only. The
  // flag records which function was called and not whether its reading was usable.
  update_rotation_rate(NAN, 0, 0);
  EXPECT_FALSE(context.rotation_rate);
  EXPECT_TRUE(context.gyro_only);
}

// The marker shows when the store is reloaded: the first creation drops it, a creation that
// replaces a living context keeps it, and a creation after a destroy drops it again. Values set by
// a host therefore last until the context is destroyed.
TEST_F(ApiContextTest, ConfigurationIsLoadedOncePerContextLifetime) {
  orbweave_set_config_value("test.marker", "before");
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  // The first creation starts the store afresh.
  EXPECT_TRUE(slam::global_config.get_values("test.marker").empty());
  orbweave_set_config_value("test.marker", "kept");
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  EXPECT_EQ(slam::global_config.get_values("test.marker"), slam::Config::ValueList{"kept"});
  orbweave_destroy();
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  EXPECT_TRUE(slam::global_config.get_values("test.marker").empty());
}

TEST_F(ApiContextTest, FrustumOfTheCroppedVideo) {
  orbweave_init_config("x86_64");
  orbweave_set_config_value("vision.camera_parameters", "1;0;1;0.5;0.5");
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  orbweave_matrix_4x4 m = orbweave_get_frustum(0.1f, 100);
  // The 16 values go column by column. Entries 1 and 4 are filled where 0 and 5 would be without a
  // turn, so camera x drives the vertical clip axis and camera y the horizontal one, as a portrait
  // display of a landscape video needs.
  EXPECT_FLOAT_EQ(m.data[1], -2);
  EXPECT_FLOAT_EQ(m.data[4], -2);
  EXPECT_NEAR(m.data[8], 0, 1e-6);
  EXPECT_NEAR(m.data[9], 0, 1e-6);
  // With near 0.1 and far 100, entry 10 is (100 + 0.1)/(100 - 0.1) = 1.002002 and entry 14 is -2 *
  // 100 * 0.1/(100 - 0.1) = -0.2002002. Entry 11 is 1, so the divisor is the camera's z, positive
  // in front of the camera.
  EXPECT_NEAR(m.data[10], 1.002002, 1e-6);
  EXPECT_EQ(m.data[11], 1);
  EXPECT_NEAR(m.data[14], -0.2002002, 1e-6);
  for (int i : {0, 2, 3, 5, 6, 7, 12, 13, 15}) EXPECT_EQ(m.data[i], 0) << i;
  // Near and far outside 0 < near < far, or not finite: 16 zeros.
  const float bad[][2] = {{0, 1}, {-1, 1}, {2, 1}, {1, 1}, {NAN, 1}, {0.1f, INFINITY}};
  for (const auto& b : bad) {
    m = orbweave_get_frustum(b[0], b[1]);
    for (float v : m.data) EXPECT_EQ(v, 0) << b[0] << " " << b[1];
  }

  // The camera parameters set above still hold, because the context is replaced while it is alive.
  // This viewport shows 320 of the 360 rows, so the entry grows from -2 to -2 * 360/320 = -2.25.
  orbweave_create(320, 480, 480, 360, ORBWEAVE_GRAY_8, "x86_64");
  EXPECT_FLOAT_EQ(orbweave_get_frustum(0.1f, 100).data[4], -2.25f);
}

TEST(ApiContextPose, CameraMatrixAndPoseOfPoseAndWorldFrame) {
  const TooN::SE3<double> pose(TooN::SO3<double>(TooN::makeVector(0.0, 0.0, M_PI / 2)),
                               TooN::makeVector(1.0, 2.0, 3.0));
  const TooN::SE3<double> frame(TooN::SO3<double>(), TooN::makeVector(0.0, 0.0, 1.0));
  const TooN::SE3<double> transform = ApiContext::camera_transform(pose, frame);
  const orbweave_matrix_4x4 matrix = ApiContext::to_matrix(transform);
  // The transform is the pose times the world frame. The frame's offset (0, 0, 1) is unchanged by
  // a turn about z, so the translation is (1, 2, 3) + (0, 0, 1) = (1, 2, 4), found in entries 12
  // to 14. The first column (0, 1, 0) is the x axis after the quarter turn.
  const float expected[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 2, 4, 1};
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(matrix.data[i], expected[i], 1e-6) << i;
  const orbweave_matrix_4x4 inverse = ApiContext::to_matrix(transform.inverse());
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double sum = 0;
      // Row r, column c of the product of the inverse and the matrix. With columns stored one
      // after another, element (r, k) sits at 4 * k + r. The sum is taken in double to keep
      // rounding below the tolerance.
      for (int k = 0; k < 4; ++k) sum += double(inverse.data[4 * k + r]) * matrix.data[4 * c + k];
      EXPECT_NEAR(sum, r == c ? 1 : 0, 1e-6);
    }
  }
}

TEST_F(ApiContextTest, ConversionsBetweenVideoViewportAndCamera) {
  orbweave_init_config("x86_64");
  orbweave_set_config_value("vision.camera_parameters", "1;0;1;0.5;0.5");
  orbweave_create(320, 480, 480, 360, ORBWEAVE_GRAY_8, "x86_64");
  // The visible part is rows 20 to 340 of the 480x360 video, which fits the 320x480 viewport at
  // scale 1 after a quarter turn. Viewport x is 320 - (y - 20) and viewport y is the video's x, so
  // (0, 20) lands at (320, 0) and (480, 340) at (0, 480).
  orbweave_vector_2 v = orbweave_video_to_viewport(0, 20);
  EXPECT_FLOAT_EQ(v.x, 320);
  EXPECT_FLOAT_EQ(v.y, 0);
  // Feeds the result back in, so that the two functions are checked as inverses of each other.
  v = orbweave_viewport_to_video(v.x, v.y);
  EXPECT_FLOAT_EQ(v.x, 0);
  EXPECT_FLOAT_EQ(v.y, 20);
  v = orbweave_video_to_viewport(480, 340);
  EXPECT_FLOAT_EQ(v.x, 0);
  EXPECT_FLOAT_EQ(v.y, 480);
  const vision::CameraModel camera = api_context()->camera_model();
  // A point straight ahead projects to the principal point whatever the focal length, and the
  // inverse call below must return the ray (0, 0, 1) for that pixel.
  v = orbweave_camera_to_video(0, 0, 1);
  EXPECT_FLOAT_EQ(v.x, camera.cx);
  EXPECT_FLOAT_EQ(v.y, camera.cy);
  const orbweave_vector_3 ray = orbweave_video_to_camera(static_cast<float>(camera.cx), static_cast<float>(camera.cy));
  EXPECT_FLOAT_EQ(ray.x, 0);
  EXPECT_FLOAT_EQ(ray.y, 0);
  EXPECT_FLOAT_EQ(ray.z, 1);
  const orbweave_vector_3 far = orbweave_video_to_camera(400, 50);
  // The ray comes back with z = 1, so multiplying by 3 gives a point on the same ray at depth 3.
  // It must project to the pixel the ray came from.
  v = orbweave_camera_to_video(far.x * 3, far.y * 3, 3);
  EXPECT_NEAR(v.x, 400, 1e-3);
  EXPECT_NEAR(v.y, 50, 1e-3);
}

TEST(ApiContextPoints, MapPointFilter) {
  // Points: (observations, fixed flag, accepted by the mapper bound).
  struct Case {
    int observations;
    bool fixed;
    bool accepted;
    bool reported;
  };
  // A point is reported if it has at least 3 observations or carries the fixed flag, and the
  // callback also accepts it. The last two cases show that neither of the first two conditions
  // overrides a refusal by the callback.
  const Case cases[] = {
      {0, false, true, false}, {2, false, true, false}, {3, false, true, true},
      {5, false, true, true},  {0, true, true, true},   {2, true, true, true},
      {3, false, false, false}, {0, true, false, false},
  };
  slam::Map map;
  for (const Case& c : cases) {
    // The growing x gives each point a position of its own: case 0 is at (1, 2, 3) and case 2 at
    // (3, 2, 3). A cloud with the right ids but mixed-up positions would fail.
    slam::Point point(TooN::makeVector(1.0 + map.points.size(), 2.0, 3.0));
    // Only the number of observations counts here, so empty ones will do.
    point.observations.resize(c.observations);
    point.marks[2] = c.fixed ? 1 : 0;
    map.add_point(point, -1);
  }
  const TooN::SE3<double> frame(TooN::SO3<double>(TooN::makeVector(0.0, 0.0, M_PI / 2)),
                                TooN::makeVector(0.0, 0.0, 1.0));
  // The callback uses the point's id as an index into the cases. That holds because the points
  // were added to an empty map in the order of the table.
  orbweave_point_cloud* cloud = ApiContext::map_point_cloud(
      map, frame, [&](int id) { return cases[id].accepted; });
  std::vector<unsigned int> expected_ids;
  for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    if (cases[i].reported) expected_ids.push_back(static_cast<unsigned int>(i));
  }
  // Must hold before the loop, which uses k to index the expected ids as well as the cloud. The
  // cases give the ids 2, 3, 4 and 5.
  ASSERT_EQ(cloud->size, expected_ids.size());
  for (unsigned int k = 0; k < cloud->size; ++k) {
    EXPECT_EQ(cloud->point_ids[k], expected_ids[k]);
    // R_Fᵀ·(position − t_F)
    const TooN::Vector<3> expected = frame.inverse() * map.points[expected_ids[k]].position;
    EXPECT_NEAR(cloud->points[k].x, expected[0], 1e-6);
    EXPECT_NEAR(cloud->points[k].y, expected[1], 1e-6);
    EXPECT_NEAR(cloud->points[k].z, expected[2], 1e-6);
  }
  orbweave_destroy_point_cloud(cloud);
}

// Queries made too early must return neutral values: a null cloud, size 0, revision -1 and a zero
// gravity vector. The same queries are repeated once a frame has made the context idle.
TEST_F(ApiContextTest, CallsBeforeAnyFrameAndWhileIdle) {
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_WAITING_FOR_CAMERA_FRAMES);
  expect_neutral_queries("before any frame");
  EXPECT_EQ(orbweave_get_points(), nullptr);
  EXPECT_EQ(orbweave_point_cloud_size(), 0u);
  EXPECT_EQ(orbweave_get_point_cloud_revision(), -1);
  const orbweave_vector_3 g = orbweave_get_gravity_vector();
  EXPECT_TRUE(g.x == 0 && g.y == 0 && g.z == 0);

  std::vector<char> frame(640 * 480, 100);
  orbweave_on_accelerometer_update(0, 1, 0, 0);
  orbweave_on_camera_frame(frame.data(), 1);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_IDLE);
  expect_neutral_queries("idle");
  EXPECT_EQ(orbweave_get_points(), nullptr);
  // With no SLAM running, these three calls have nothing to act on. The next frame must still be
  // accepted and leave the context idle.
  orbweave_reset();
  orbweave_disable_map_expansion();
  orbweave_enable_map_expansion();
  orbweave_on_camera_frame(frame.data(), 2);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_IDLE);
}

TEST_F(ApiContextTest, ConfigurationFiles) {
  const std::string folder = temp_folder();
  // The stream is a temporary that closes at the end of the statement, so each file is complete on
  // disk before it is loaded.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder + "/" + name) << text;
  };
  // Names for "iPhone3,1": iOS, iPhone, iPhone3, iPhone3,1, then the SDK_ ones.
  write("Orbweave.conf", "test.a = base\ntest.b = base\ntest.c = base\n");
  // Each key shows how far the chain of names is followed. test.c is set by three files and must
  // end as the most specific one's value, test.b by two, and test.a only by the base file.
  write("Orbweave_iPhone.conf", "test.b = iphone\ntest.c = iphone\n");
  write("Orbweave_iPhone3,1.conf", "test.c = model\n");
  write("Orbweave_SDK_iOS.conf", "test.d = sdk\n");
  // A compressed sibling is read in place of the plain file of the same
  // name, and a line says so.
  write("Orbweave_iOS.conf", "test.e = plain\n");
  {
    const std::string text = "test.e = compressed\n";
    // compressBound gives the largest size the packed text can take. compress then puts the real
    // size into `length`, and the buffer is cut to it so that no unused bytes reach the file.
    std::vector<unsigned char> packed(compressBound(text.size()));
    uLongf length = packed.size();
    ASSERT_EQ(compress(packed.data(), &length, reinterpret_cast<const Bytef*>(text.data()), text.size()), Z_OK);
    packed.resize(length);
    ASSERT_TRUE(save_buffer_to_file(folder + "/Orbweave_iOS.hash", packed));
  }
  // The order that works: the configuration is loaded before the files.
  orbweave_init_config("x86_64");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  orbweave_load_config_path(folder.c_str(), "iPhone3,1");
  // A folder that does not exist must pass in silence. The exact comparison of standard error
  // below covers this call too.
  orbweave_load_config_path("/nonexistent-folder", "iPhone3,1");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "orbweave_load_config_path: configuration file '" + folder +
                "/Orbweave_iOS.conf' is not read: its compressed sibling '" + folder +
                "/Orbweave_iOS.hash' is read in its place\n");
  const std::pair<const char*, const char*> expected[] = {
      {"test.a", "base"}, {"test.b", "iphone"}, {"test.c", "model"}, {"test.d", "sdk"}, {"test.e", "compressed"}};
  // Comparing with a list of one value shows that a later file replaces an earlier value and does
  // not add to it.
  for (const auto& e : expected) {
    EXPECT_EQ(slam::global_config.get_values(e.first), slam::Config::ValueList{e.second}) << e.first;
  }
  // The capture only keeps possible output of the call out of the test's log; its text is not
  // checked.
  testing::internal::CaptureStderr();
  orbweave_set_config_value("test.a", "set");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(slam::global_config.get_values("test.a"), slam::Config::ValueList{"set"});
  // Null arguments must be tolerated; the test only needs both calls to return.
  orbweave_set_config_value(nullptr, "x");
  orbweave_load_config_path(nullptr, "x");
}

// ---- Pixel buffers ----

TEST_F(ApiContextTest, EveryFormatFromAnExactBufferAtAnOddAddress) {
  // Sides that are not multiples of 16; the frame is the floor seen from above.
  const vision::CameraModel camera = support::scene_camera(250, 170);
  const TooN::SE3<double> pose = support::scene_look_at(TooN::makeVector(0.3, 0.2, 1.3), TooN::makeVector(0.0, 0.0, 0.0));
  const boost::shared_ptr<SIFT::Pyramid> rendered = support::render_pyramid(support::standard_scene(), pose, camera);
  for (int format = ORBWEAVE_RGB_565; format <= ORBWEAVE_GRAY_8; ++format) {
    SCOPED_TRACE(format);
    create_for_camera(camera, format);
    const std::vector<unsigned char> pixels = support::frame_in_format(*rendered, format);
    // For NV21 only the brightness plane is handed over, 250 * 170 = 42500 bytes. The colour plane
    // that follows it in the format must not be read.
    const std::size_t size = format == ORBWEAVE_NV21 ? 250 * 170 : pixels.size();
    // Exactly the bytes the kit may read, one byte past an aligned block.
    std::vector<char> block(size + 1);
    char* data = block.data() + 1;
    std::copy(pixels.begin(), pixels.begin() + size, data);
    // A heap block that ends with the last pixel, so that a read beyond it leaves the allocation.
    std::unique_ptr<char[]> exact(new char[size + 1]);
    std::copy(data, data + size, exact.get() + 1);
    // Each round has a new context with a closed gate, so a reading has to come before the first
    // frame.
    orbweave_on_accelerometer_update(0, 1, 0, 0);
    orbweave_reset();
    // SLAM is started before any frame has arrived, and the frames that follow must still bring
    // the context to the initializing state.
    orbweave_start_slam();
    for (int k = 0; k < 3; ++k) orbweave_on_camera_frame(exact.get() + 1, 1 + k / 30.0);
    EXPECT_EQ(orbweave_get_state(), ORBWEAVE_INITIALIZING);
    const boost::shared_ptr<SIFT::Pyramid>& pyramid = api_context()->analyzer.frame_pyramid();
    ASSERT_TRUE(pyramid);
    // Gray and NV21 carry the brightness as it is and must match exactly. The other formats go
    // through colour values and back, so a difference of up to 8 levels is allowed.
    const int tolerance = format == ORBWEAVE_GRAY_8 || format == ORBWEAVE_NV21 ? 0 : 8;
    // Keeping only the largest difference gives one message for each format, where a check at each
    // pixel could give 42500.
    int worst = 0;
    for (int y = 0; y < 170; ++y) {
      for (int x = 0; x < 250; ++x) {
        worst = std::max(worst, std::abs(int(pyramid->levels[0].image(x, y)) - int(rendered->levels[0].image(x, y))));
      }
    }
    EXPECT_LE(worst, tolerance);
    // Lets the next format start without a context, so that no pyramid or state from this round
    // can satisfy its checks.
    orbweave_destroy();
  }
}

}  // namespace
