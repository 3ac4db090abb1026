/*
 * Runs the HardwareController on session folders that the tests write, with a stub kit that
 * records the calls made to it. The results are read from those recorded calls, the captured
 * output, the trajectory file and the screenshots. The stub's state is shared by the whole
 * process, so the fixture resets it around each test; a test that needs a certain kit state sets
 * it after that reset and before run(). Sessions are scripts of timed lines, which makes the
 * expected frames and readings computable by hand.
 */
#include "sample/hardware_controller.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/sample/sample_fixtures.h"
#include "tools/stub/orbweave_stub.h"

namespace {

using sample_test::TempFolder;

// Gives each test its own resource, session and output folders; they are members, so they exist
// before SetUp writes into them and outlast TearDown.
class Host : public testing::Test {
 protected:
  void SetUp() override {
    stub::reset();
    // Keeps Mesa's llvmpipe software renderer from starting worker threads; the final 0 leaves a
    // value already in the environment alone.
    setenv("LP_NUM_THREADS", "0", 0);
    sample_test::write_plain_resources(resources.path());
  }
  void TearDown() override {
    // Read before the reset, so the count is this test's own: a point cloud still live here was
    // not given back to the kit.
    EXPECT_EQ(stub::kit().live_point_clouds, 0);
    stub::reset();
  }

  // A uniformly grey frame image in the session folder.
  void frame_image(const std::string& name, int width = 480, int height = 360, int grey = 100) {
    sample_test::write_png_file(session / name, width, height, 1,
                                std::vector<unsigned char>(width * height, static_cast<unsigned char>(grey)));
  }
  // Replaces the whole script, so a test may call it again before another run.
  void session_text(const std::string& text) { sample_test::write_text_file(session / "session.txt", text); }

  // Scale 1 makes viewport points equal framebuffer pixels, and without pacing the frames don't
  // wait for their times. The viewport stays at its default of 320x480.
  SampleOptions options() const {
    SampleOptions o;
    o.session = session.path();
    o.out = out.path();
    o.resources = resources.path();
    o.scale = 1;
    o.pace = false;
    return o;
  }

  int run(const SampleOptions& o) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The controller is a temporary, destroyed at the end of this statement. What its destructor
    // prints is therefore captured too, and the kit calls it makes are recorded before a test
    // looks at them.
    const int status = HardwareController(o).run();
    std::fflush(stdout);
    std::fflush(stderr);
    output = testing::internal::GetCapturedStdout();
    log = testing::internal::GetCapturedStderr();
    return status;
  }
  int run() { return run(options()); }

  // Leaves out blank lines and those starting with '#'. A file that was not written gives an empty
  // list.
  std::vector<std::string> trajectory_rows() const {
    std::ifstream file(out / "trajectory.txt");
    std::vector<std::string> rows;
    std::string line;
    while (std::getline(file, line))
      if (!line.empty() && line[0] != '#') rows.push_back(line);
    return rows;
  }
  std::vector<double> frame_times() const {
    std::vector<double> times;
    for (const stub::Call& call : stub::calls_named("orbweave_on_camera_frame")) times.push_back(call.numbers[0]);
    return times;
  }

  TempFolder resources;
  TempFolder session;
  TempFolder out;
  // Standard output and standard error of the latest run; another run overwrites both.
  std::string output;
  std::string log;
};

TEST_F(Host, MalformedSessionStopsBeforeAnythingRuns) {
  // The first line is valid and has its image, so the absence of orbweave_create shows that the
  // whole script is read before a frame plays.
  frame_image("a.png");
  session_text("frame 0 a.png\naccel 1 x 0 0\n");
  EXPECT_EQ(run(), 1);
  EXPECT_NE(log.find(session.path() + "/session.txt:2: 'x' is not a number"), std::string::npos) << log;
  EXPECT_TRUE(stub::calls_named("orbweave_create").empty());
}

TEST_F(Host, MissingSessionMeansNoCamera) {
  SampleOptions o = options();
  o.session = session / "absent";
  EXPECT_EQ(run(o), 1);
  // Searching backwards from position 0 can match only at the start, so this message must come
  // first.
  EXPECT_EQ(log.rfind("No camera found\n", 0), 0u) << log;
  EXPECT_NE(log.find(o.session + "/session.txt"), std::string::npos) << log;
}

TEST_F(Host, UnwritableOutputFolderFails) {
  frame_image("a.png");
  session_text("frame 0 a.png\n");
  // A regular file occupies the path, so no folder can be made there.
  sample_test::write_text_file(out / "file", "");
  SampleOptions o = options();
  o.out = out / "file";
  EXPECT_EQ(run(o), 1);
  EXPECT_NE(log.find("Cannot create the folder"), std::string::npos) << log;
}

TEST_F(Host, DeviceChoosesTheFrameRateAndReachesTheKit) {
  frame_image("a.png");
  // The option wins over the session's device line: iPhone3,1 alone runs at 15 frames a second,
  // but with the option iPhone4,1 at 30. With neither, the machine's own name is used, so that
  // row's expectation is computed.
  const struct {
    std::string session_device, option_device, kit_device, log;
  } cases[] = {
      {"iPhone3,1", "", "iPhone3,1", "FPS 15.000000\n"},
      {"iPhone2,1", "", "iPhone2,1", "FPS 15.000000\n"},
      {"x86_64", "", "x86_64", "FPS 30.000000\n"},
      {"iPhone3,1", "iPhone4,1", "iPhone4,1", "FPS 30.000000\n"},
      {"", "", machine_name(), camera_frame_rate(machine_name()) == 15 ? "FPS 15.000000\n" : "FPS 30.000000\n"},
  };
  for (const auto& c : cases) {
    // Clears the device name left by the previous case.
    stub::reset();
    session_text((c.session_device.empty() ? "" : "device " + c.session_device + "\n") + "frame 0 a.png\n");
    SampleOptions o = options();
    o.device = c.option_device;
    EXPECT_EQ(run(o), 0) << log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(stub::kit().device, c.kit_device);
  }
}

TEST_F(Host, BadFramesRestartTheCameraForOneSecond) {
  frame_image("good.png");
  // A readable image is bad as well when its size differs from the 480x360 of the first frame.
  frame_image("other_size.png", 320, 240);
  sample_test::write_text_file(session / "broken.png", "\x89PNG\r\n\x1a\n broken");
  for (const std::string bad : {"missing.png", "broken.png", "other_size.png"}) {
    SCOPED_TRACE(bad);
    stub::reset();
    session_text("frame 0 good.png\nframe 0.5 " + bad + "\nframe 0.7 good.png\nframe 0.9 good.png\n"
                 "frame 1.4 " + bad + "\nframe 1.6 good.png\nframe 1.8 good.png\n");
    EXPECT_EQ(run(), 0) << log;
    // The bad frame at 0.5 stops the camera until 1.5, which drops the good frames at 0.7 and 0.9.
    // The bad one at 1.4 falls in the same pause, so it starts no second restart, and 1.6 is the
    // next frame to arrive.
    EXPECT_EQ(frame_times(), (std::vector<double>{0, 1.6, 1.8}));
    size_t restarts = 0;
    for (size_t at = log.find("Bad image data, restarting session...?!"); at != std::string::npos;
         at = log.find("Bad image data", at + 1))
      ++restarts;
    EXPECT_EQ(restarts, 1u) << log;
    EXPECT_EQ(trajectory_rows().size(), 3u);
  }
}

TEST_F(Host, RendererIsCreatedOnTheFirstGoodFrame) {
  frame_image("good.png", 640, 480);
  session_text("touch_started 0 100 100\nframe 0 missing.png\nframe 0.5 good.png\nframe 1.2 good.png\n");
  EXPECT_EQ(run(), 0) << log;
  const std::vector<stub::Call> creates = stub::calls_named("orbweave_create");
  ASSERT_EQ(creates.size(), 1u);
  // Viewport width and height, then video width and height, then the pixel format. The missing
  // image at 0 stops the camera for a second, so the good frame at 0.5 is dropped and creation
  // waits for 1.2.
  EXPECT_EQ(creates[0].numbers, (std::vector<double>{320, 480, 640, 480, ORBWEAVE_BGRA_8888}));
  EXPECT_EQ(frame_times(), std::vector<double>{1.2});
  // The touch came before there was a renderer.
  EXPECT_TRUE(stub::calls_named("orbweave_deactivate_image_target").empty());
}

TEST_F(Host, ScaleSetsTheFramebufferAndEveryNthFrameIsSaved) {
  frame_image("a.png");
  session_text("frame 0 a.png\nframe 0.1 a.png\nframe 0.2 a.png\nframe 0.3 a.png\nframe 0.4 a.png\n");
  SampleOptions o = options();
  o.scale = 2;
  o.screenshot_every = 2;
  ASSERT_EQ(run(o), 0) << log;
  // The kit gets the unscaled viewport; scale 2 enlarges only the framebuffer, to 640x960 as the
  // screenshots show.
  EXPECT_EQ(stub::calls_named("orbweave_create")[0].numbers,
            (std::vector<double>{320, 480, 480, 360, ORBWEAVE_BGRA_8888}));
  std::vector<std::string> shots;
  for (const auto& entry : std::filesystem::directory_iterator(out.path()))
    if (entry.path().extension() == ".png") shots.push_back(entry.path().filename());
  // Directory iteration has no fixed order.
  std::sort(shots.begin(), shots.end());
  // Frames 2 and 4 are due by the interval of two; frame 5 is saved because it is the last.
  EXPECT_EQ(shots, (std::vector<std::string>{"frame_00002.png", "frame_00004.png", "frame_00005.png"}));
  for (const std::string& shot : shots) {
    int width = 0, height = 0;
    std::string error;
    ASSERT_TRUE(read_png_size(out / shot, width, height, error)) << error;
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 960);
  }
  EXPECT_EQ(trajectory_rows().size(), 5u);
}

// The motion line stands after the first frame's line but has the same time, so it still belongs
// to that frame.
TEST_F(Host, NewestReadingsAtOrBeforeEachFrameWithXAndYSwapped) {
  frame_image("a.png");
  session_text(
      "accel 0 0.1 0.2 0.3\n"
      "frame 0 a.png\n"
      "motion 0 1 2 3 4 5 6 7 8 9\n"
      "accel 0.05 0.4 0.5 0.6\n"
      "frame 0.1 a.png\n"
      "frame 0.2 a.png\n");
  ASSERT_EQ(run(), 0) << log;
  const std::vector<stub::Call> accelerometer = stub::calls_named("orbweave_on_accelerometer_update");
  ASSERT_EQ(accelerometer.size(), 3u);
  // The expected values are float literals because the readings pass through float: 0.2f widened
  // to double is not equal to 0.2.
  EXPECT_EQ(accelerometer[0].numbers, (std::vector<double>{0.2f, 0.1f, 0.3f, 0}));
  // The reading taken at 0.05 is sent with the frame's time, 0.1, and sent again for the frame at
  // 0.2, as no newer one exists.
  EXPECT_EQ(accelerometer[1].numbers, (std::vector<double>{0.5f, 0.4f, 0.6f, 0.1}));
  EXPECT_EQ(accelerometer[2].numbers, (std::vector<double>{0.5f, 0.4f, 0.6f, 0.2}));
  const std::vector<stub::Call> motion = stub::calls_named("orbweave_on_device_motion_update");
  ASSERT_EQ(motion.size(), 3u);
  // Three vectors and the time; x and y are swapped within each vector, so 1 2 3 becomes 2 1 3.
  EXPECT_EQ(motion[0].numbers, (std::vector<double>{2, 1, 3, 5, 4, 6, 8, 7, 9, 0}));
  // Readings go before the frame they belong to.
  std::vector<std::string> sensor_and_frame_calls;
  for (const std::string& name : stub::call_names())
    if (name.find("_update") != std::string::npos || name == "orbweave_on_camera_frame")
      sensor_and_frame_calls.push_back(name);
  ASSERT_GE(sensor_and_frame_calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(sensor_and_frame_calls.begin(), sensor_and_frame_calls.begin() + 3),
            (std::vector<std::string>{"orbweave_on_accelerometer_update", "orbweave_on_device_motion_update",
                                      "orbweave_on_camera_frame"}));
}

TEST_F(Host, PausedFramesReachOnlyTheSensorCalls) {
  frame_image("a.png");
  session_text(
      "pause 0\n"  // no renderer yet: ignored
      "accel 0 0 0 -1\n"
      "frame 0 a.png\nframe 0.1 a.png\npause 0.15\nframe 0.2 a.png\nframe 0.3 a.png\n"
      "resume 0.35\nframe 0.4 a.png\n");
  ASSERT_EQ(run(), 0) << log;
  EXPECT_EQ(frame_times(), (std::vector<double>{0, 0.1, 0.4}));
  // One update for each of the five frames, the two paused ones included.
  EXPECT_EQ(stub::calls_named("orbweave_on_accelerometer_update").size(), 5u);
  const std::vector<std::string> rows = trajectory_rows();
  ASSERT_EQ(rows.size(), 3u);
  // Paused frames write no row but still count, so the frame at 0.4 is number 5.
  EXPECT_EQ(rows[2].rfind("5 0.400000 ", 0), 0u) << rows[2];
}

TEST_F(Host, TrajectoryAndProgressLinesFollowTheKit) {
  frame_image("a.png");
  session_text("frame 0 a.png\nframe 0.25 a.png\n");
  stub::kit().state = ORBWEAVE_TRACKING_SLAM_MAP;
  stub::kit().has_points = true;
  stub::kit().points = {{0, 0, 1}, {0.1f, 0, 1}};
  // Camera to world: 90 degrees about z, centre (1, 2, 3).
  stub::kit().camera_pose = stub::quarter_turn_about_z_then_123();
  ASSERT_EQ(run(), 0) << log;
  EXPECT_NE(output.find("frame 1 0.000 TRACKING_SLAM_MAP 2\nframe 2 0.250 TRACKING_SLAM_MAP 2\n"),
            std::string::npos)
      << output;
  const std::vector<std::string> rows = trajectory_rows();
  ASSERT_EQ(rows.size(), 2u);
  std::istringstream row(rows[1]);
  double values[12];
  for (double& value : values) row >> value;
  ASSERT_FALSE(row.fail()) << rows[1];
  // Frame number, time, state, camera centre, rotation as a quaternion x y z w, and the label's
  // position. The quarter turn about z gives z = w = sqrt(0.5); -1 -1 means that no anchor is
  // picked.
  const double expected[12] = {2, 0.25, 4, 1, 2, 3, 0, 0, std::sqrt(0.5), std::sqrt(0.5), -1, -1};
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(values[i], expected[i], 1e-6) << "column " << i;
  // The renderer is gone before the kit's context.
  ASSERT_FALSE(stub::call_names().empty());
  EXPECT_EQ(stub::call_names().back(), "orbweave_destroy");
}

TEST_F(Host, PickedAnchorGetsTheLabel) {
  frame_image("a.png");
  session_text("frame 0 a.png\ntouch_started 0.05 150 250\nframe 0.1 a.png\nframe 0.2 a.png\n");
  stub::kit().state = ORBWEAVE_TRACKING_SLAM_MAP;
  stub::kit().has_points = true;
  stub::kit().points = {{0, 0, 1}};  // at viewport (160, 240)
  ASSERT_EQ(run(), 0) << log;
  // The touch at (150, 250) is 10 pixels off in x and in y from the point at (160, 240): sqrt(200)
  // is 14.1, printed as 14.
  EXPECT_NE(output.find("Nearest distance : 1 th, 14 Pixel, vX = 160, vY = 240, tX = 150, tY =250"),
            std::string::npos)
      << output;
  const std::vector<std::string> rows = trajectory_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[0].find(" -1 -1"), std::string::npos) << rows[0];
  EXPECT_NE(rows[2].find(" 160 240"), std::string::npos) << rows[2];

  // The last frame's screenshot: the opaque white label spans (110..210, 225..255)
  // over the grey video.
  PngPixels shot;
  std::string error;
  // The last frame is saved whatever the interval, so the default of 30 still yields this file.
  ASSERT_TRUE(read_png(out / "frame_00003.png", PngLayout::rgba, shot, error)) << error;
  EXPECT_EQ(sample_test::pixel(shot.bytes, 320, 115, 240).g, 255);
  EXPECT_EQ(sample_test::pixel(shot.bytes, 320, 205, 250).g, 255);
  // These two pixels lie 5 left of the label and 10 above it, where the video's grey of 100 must
  // show.
  EXPECT_EQ(sample_test::pixel(shot.bytes, 320, 105, 240).g, 100);
  EXPECT_EQ(sample_test::pixel(shot.bytes, 320, 160, 215).g, 100);
}

TEST_F(Host, FramesPlayAtTheirTimesInWallTime) {
  frame_image("a.png");
  session_text("frame 0 a.png\nframe 0.15 a.png\nframe 0.3 a.png\n");
  SampleOptions o = options();
  o.pace = true;
  const double start = current_time();
  ASSERT_EQ(run(o), 0) << log;
  // The last frame is due 0.3 seconds after the first; 0.29 allows for clock tolerance. There is
  // no upper bound, since a busy machine may take longer.
  EXPECT_GE(current_time() - start, 0.29);
}

}  // namespace
