/*
 * Tests the checker that judges a recorded demo run: its viewport mapping, its pixel tests on
 * screenshots, and its verdicts on whole runs. For the last, a synthetic camera path is the single
 * source. A session with the true path goes into one temporary folder, and a trajectory,
 * screenshots and logs derived from the same path go into another. A fault-free run must pass
 * every check, and each altered run must fail exactly the checks named for it. Frame times, touch
 * times and state changes are tied together by hand, so they have to be changed together.
 */
#include "tools/demo_check.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <TooN/so3.h>
#include <gtest/gtest.h>

#include "tools/scene/scene.h"
#include "tests/support/temp_folder.h"

namespace {

using tools::CheckResult;

TooN::Vector<3> v3(double x, double y, double z) { return TooN::makeVector(x, y, z); }

TEST(ViewportMapping, CropAndConversionsAsTheKitComputesThem) {
  // The viewport is 1.5 times as tall as wide, and the video's long side lies along its height.
  // 480 / 1.5 keeps 320 of the 360 rows, so (360 - 320) / 2 = 20 rows are cropped on each side.
  const tools::ViewportMapping small(480, 360, 320, 480);
  EXPECT_EQ(small.crop_x, 0);
  EXPECT_EQ(small.crop_y, 20);
  // The quarter turn shows here: video x runs down the viewport and video y runs from right to
  // left, so the first kept row at x = 0 lands in the top right corner.
  const TooN::Vector<2> corner = small.video_to_viewport(TooN::makeVector(0.0, 20.0));
  EXPECT_NEAR(corner[0], 320, 1e-9);
  EXPECT_NEAR(corner[1], 0, 1e-9);
  const TooN::Vector<2> other = small.video_to_viewport(TooN::makeVector(480.0, 340.0));
  EXPECT_NEAR(other[0], 0, 1e-9);
  EXPECT_NEAR(other[1], 480, 1e-9);
  const tools::ViewportMapping session(640, 480, 320, 480);
  // 640 / 1.5 keeps 426.67 of 480 rows, leaving 26.67 on each side. The expected crop is the whole
  // number below, 26.
  EXPECT_EQ(session.crop_y, 26);
  const TooN::Vector<2> back = session.viewport_to_video(session.video_to_viewport(TooN::makeVector(123.5, 77.25)));
  EXPECT_NEAR(back[0], 123.5, 1e-9);
  EXPECT_NEAR(back[1], 77.25, 1e-9);
}

// An RGBA image of one grey value.
PngPixels grey_image(int width, int height, unsigned char value) {
  PngPixels image;
  image.width = width;
  image.height = height;
  image.bytes.assign(static_cast<size_t>(width) * height * 4, value);
  // The fill above also set alpha to the grey value, so every fourth byte is put back to opaque.
  for (size_t i = 3; i < image.bytes.size(); i += 4) image.bytes[i] = 255;
  return image;
}

// Paints a rectangle whose right and bottom edges are exclusive, clipped to the image so callers
// may pass coordinates outside it. Alpha is left as it was.
void fill(PngPixels& image, int left, int top, int right, int bottom, unsigned char r, unsigned char g,
          unsigned char b) {
  for (int y = std::max(top, 0); y < std::min(bottom, image.height); ++y)
    for (int x = std::max(left, 0); x < std::min(right, image.width); ++x) {
      unsigned char* p = &image.bytes[(static_cast<size_t>(y) * image.width + x) * 4];
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
}

// The sample's label image.
const PngPixels& label_image() {
  // Read once, on first use, and shared by all later callers. The lambda returns a value, so it
  // reports with ADD_FAILURE; the ASSERT macros can only be used where the function returns void.
  static const PngPixels label = [] {
    PngPixels image;
    std::string error;
    if (!read_png(std::string(SAMPLE_RESOURCE_DIR) + "/hello_world_label.png", PngLayout::rgba, image, error))
      ADD_FAILURE() << error;
    return image;
  }();
  return label;
}

// Draws the label centred at (x, y) points on a screenshot of 2 pixels per point.
void draw_label(PngPixels& shot, double x, double y) {
  const PngPixels& label = label_image();
  // Half of a label of 100 by 30 points is taken off to get its top left pixel. For (160, 200)
  // that is left = 2 * 110 = 220 and top = 2 * 185 = 370, the corner of the bright patch in the
  // test below.
  const int left = static_cast<int>(std::lround(2 * (x - 50))), top = static_cast<int>(std::lround(2 * (y - 15)));
  for (int v = 0; v < label.height; ++v)
    for (int u = 0; u < label.width; ++u) {
      if (left + u < 0 || top + v < 0 || left + u >= shot.width || top + v >= shot.height) continue;
      const unsigned char* from = &label.bytes[(static_cast<size_t>(v) * label.width + u) * 4];
      unsigned char* to = &shot.bytes[(static_cast<size_t>(top + v) * shot.width + left + u) * 4];
      // Blends by the label's own alpha: 0 keeps the screenshot's pixel and 255 replaces it. The
      // screenshot's alpha is not touched.
      for (int c = 0; c < 3; ++c) to[c] = static_cast<unsigned char>((from[c] * from[3] + to[c] * (255 - from[3])) / 255);
    }
}

TEST(DemoScreenshots, SpritePixelsAndLabel) {
  PngPixels image = grey_image(640, 960, 120);
  EXPECT_EQ(tools::sprite_pixel_count(image, 2, {}), 0);
  fill(image, 100, 100, 110, 110, 200, 160, 160);  // red above green by exactly 40
  fill(image, 300, 300, 310, 305, 200, 161, 160);  // by 39: not a sprite
  // Only the first patch counts, 10 by 10 pixels. The box below spans pixels 100 to 110 across and
  // 100 to 105 down, which hides 50 of them.
  EXPECT_EQ(tools::sprite_pixel_count(image, 2, {}), 100);
  // A box in points hides pixels whose centres lie inside it.
  EXPECT_EQ(tools::sprite_pixel_count(image, 2, {{50, 50, 55, 52.5}}), 50);

  const PngPixels& label = label_image();
  EXPECT_FALSE(tools::label_drawn_at(image, 2, 160, 200, label));
  fill(image, 220, 370, 420, 430, 240, 240, 240);  // a bright patch alone is no label
  EXPECT_FALSE(tools::label_drawn_at(image, 2, 160, 200, label));
  draw_label(image, 160, 200);
  EXPECT_TRUE(tools::label_drawn_at(image, 2, 160, 200, label));
  // The position rounds to pixel (221, 369), one off the drawn corner in each direction. The two
  // misses that follow are 6 and 4 pixels away.
  EXPECT_TRUE(tools::label_drawn_at(image, 2, 160.4, 199.6, label));  // within a pixel
  EXPECT_FALSE(tools::label_drawn_at(image, 2, 163, 200, label));
  EXPECT_FALSE(tools::label_drawn_at(image, 2, 160, 202, label));
  EXPECT_FALSE(tools::label_drawn_at(image, 2, 0, 0, label));  // mostly off the image
}

// A synthetic demo run: a session in the default session's form (touches at
// its times, truth.txt) and outputs as the program writes them, made from the
// truth, with one fault at a time.
struct Faults {
  double noise = 0.002;  // metres, on the kit's camera centres
  double label_offset = 0;  // points, added to every label position
  double label_drawn_off = 0;  // points, between the drawn label and the trajectory's
  bool sprite_before_start = false;
  bool forget_map_saved = false;
  bool tracked_after_reset = false;
  bool small_screenshot = false;
  bool no_map_file = false;
  bool lost_after_load = false;
  bool target_missing = false;
};

// Builds a complete run on disk in its constructor. The folders belong to the object, so check()
// has to be called while it lives; a temporary is enough, since the results are returned by value.
class DemoRun {
 public:
  static constexpr int kFrames = 360;

  explicit DemoRun(const Faults& faults) : camera_(support::device_camera("x86_64", 640, 480)), mapping_(640, 480, 320, 480) {
    write_session();
    write_outputs(faults);
  }

  std::vector<CheckResult> check() const {
    tools::DemoCheckOptions options;
    options.session = session_.path();
    options.out = out_.path();
    options.log = out_ / "stdout.txt";
    options.resources = SAMPLE_RESOURCE_DIR;
    options.errors = out_ / "stderr.txt";
    return tools::check_demo(options);
  }

 private:
  // Frames are counted from 0 here, at 30 a second, while the rows and screenshot names written
  // below count from 1.
  static double time_of(int k) { return k / 30.0; }

  // The world-to-camera pose at frame k. Over the 12 seconds the eye moves about 0.6 m along x, at
  // a height of 1.27 to 1.33 m, and looks 47 degrees down, so its rays near the centre meet the
  // plane z = 0.
  static TooN::SE3<double> truth(int k) {
    const double t = time_of(k);
    const TooN::Vector<3> eye = v3(-0.3 + 0.05 * t, -1.2 + 0.1 * std::sin(0.5 * t), 1.3 + 0.03 * std::cos(t));
    const double heading = 0.05 * std::sin(0.3 * t), pitch = 47 * M_PI / 180;
    return support::scene_look_at(
        eye, eye + v3(std::sin(heading) * std::cos(pitch), std::cos(heading) * std::cos(pitch), -std::sin(pitch)));
  }

  // Turns a pose into the column-major camera-to-world matrix of the kit: rotation in the first
  // three columns, camera centre in elements 12 to 14. Scale, turn and shift act on the centre
  // alone; the rotation stays that of the given pose.
  static orbweave_matrix_4x4 matrix(const TooN::SE3<double>& world_to_camera, double scale = 1,
                                    const TooN::SO3<double>& turn = TooN::SO3<double>(),
                                    const TooN::Vector<3>& shift = TooN::Zeros) {
    const TooN::SE3<double> pose = world_to_camera.inverse();
    const TooN::Matrix<3> r = pose.get_rotation().get_matrix();
    const TooN::Vector<3> centre = scale * (turn * pose.get_translation()) + shift;
    orbweave_matrix_4x4 m = {};
    for (int c = 0; c < 3; ++c)
      for (int row = 0; row < 3; ++row) m.data[4 * c + row] = static_cast<float>(r(row, c));
    for (int row = 0; row < 3; ++row) m.data[12 + row] = static_cast<float>(centre[row]);
    m.data[15] = 1;
    return m;
  }

  void write_session() {
    PngPixels frame = grey_image(640, 480, 100);
    std::vector<unsigned char> grey(640 * 480, 100);
    std::string error;
    // One flat grey picture serves every frame, since the camera's motion is given by truth.txt
    // and not by the pixels.
    ASSERT_TRUE(write_grey_png(session_ / "f.png", 640, 480, grey.data(), 640, error)) << error;
    std::ofstream text(session_ / "session.txt");
    text << "device x86_64\n";
    // In order: start, pick, save, reset and load, matching the messages in the log written below.
    // They fall on frames 30, 138, 252, 264 and 276, and the states in write_outputs change on the
    // frame after.
    const struct {
      double time, x, y;
    } touches[] = {{1.0, 50, 420}, {4.6, 160, 200}, {8.4, 240, 420}, {8.8, 160, 420}, {9.2, 300, 420}};
    size_t next = 0;
    std::FILE* file = std::fopen((session_ / "truth.txt").c_str(), "w");
    write_trajectory_header(file);
    for (int k = 0; k < kFrames; ++k) {
      text << "frame " << time_of(k) << " f.png\n";
      // A touch follows the last frame that is not later than it. The small margin settles ties:
      // the touch at 1.0 s is not written after frame 29, although frame 30 is due at 1.0 s, but
      // after frame 30 itself.
      while (next < 5 && touches[next].time < time_of(k + 1) - 1e-9) {
        text << "touch_started " << touches[next].time << " " << touches[next].x << " " << touches[next].y << "\n";
        ++next;
      }
      write_trajectory_row(file, trajectory_row(k + 1, time_of(k), ORBWEAVE_TRACKING_SLAM_MAP, matrix(truth(k)), -1, -1));
    }
    std::fclose(file);
  }

  void write_outputs(const Faults& faults) {
    // The picked point: seen at (160, 200) in the frame before the pick.
    const int pick = 138;
    const TooN::SE3<double> at_pick = truth(pick);
    const TooN::Vector<2> ray = camera_.unproject(mapping_.viewport_to_video(TooN::makeVector(160.0, 200.0)));
    const TooN::Vector<3> direction = at_pick.get_rotation().inverse() * v3(ray[0], ray[1], 1);
    const TooN::Vector<3> centre = at_pick.inverse().get_translation();
    // Follows the viewing ray down to the plane z = 0. With the centre at height 1.3 and a
    // direction of -0.65 in z, the factor is -2, so the point is the centre plus twice the
    // direction.
    const TooN::Vector<3> point = centre - (centre[2] / direction[2]) * direction;

    // The fixed seed gives every run the same noise pattern, scaled by the fault's amount.
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, faults.noise);
    // The trajectory is written in a world of its own, turned, shifted and at half the truth's
    // scale, so it can match the truth only after an alignment.
    const TooN::SO3<double> turn(v3(0.2, 0.1, -0.7));
    std::FILE* file = std::fopen((out_ / "trajectory.txt").c_str(), "w");
    write_trajectory_header(file);
    std::vector<TrajectoryRow> rows;
    for (int k = 0; k < kFrames; ++k) {
      // Later lines override earlier ones, so their order matters. Without faults: idle to frame
      // 30, initialising to 59, tracking to 264, idle to 276, relocalising to 293, then tracking
      // to the end. Leaving out one assignment lets the state before it carry on, which is how two
      // of the faults are made.
      int state = ORBWEAVE_IDLE;
      if (k > 30) state = ORBWEAVE_INITIALIZING;
      if (k >= 60) state = ORBWEAVE_TRACKING_SLAM_MAP;
      if (k > 264 && !faults.tracked_after_reset) state = ORBWEAVE_IDLE;
      if (k > 276) state = ORBWEAVE_RELOCALIZING;
      if (k >= 294 && !faults.lost_after_load) state = ORBWEAVE_TRACKING_SLAM_MAP;
      double label_x = -1, label_y = -1;
      // The upper bound on the frame keeps the label away after the reset, even in the run that
      // goes on tracking.
      if (k > pick && state == ORBWEAVE_TRACKING_SLAM_MAP && k <= 264) {
        const TooN::Vector<2> at = mapping_.video_to_viewport(camera_.project(truth(k) * point));
        label_x = at[0] + faults.label_offset;
        label_y = at[1];
      }
      // Drawn for every frame whatever its state, and in separate statements so that the order of
      // the draws is fixed.
      const double dx = noise(random);
      const double dy = noise(random);
      const double dz = noise(random);
      TrajectoryRow row = trajectory_row(k + 1, time_of(k), state, matrix(truth(k), 0.5, turn, v3(1, 2, 3)), label_x, label_y);
      // Added after the halving, so 0.002 here corresponds to 4 mm at the truth's scale.
      row.centre[0] += dx;
      row.centre[1] += dy;
      row.centre[2] += dz;
      write_trajectory_row(file, row);
      rows.push_back(row);
    }
    std::fclose(file);

    for (int n = 30; n <= kFrames; n += 30) {
      // Screenshot n shows the row numbered n, which is frame n - 1. Screenshot 30 is thus frame
      // 29, just before the start touch, which is why the early sprite is painted there.
      const TrajectoryRow& row = rows[n - 1];
      PngPixels shot = grey_image(640, faults.small_screenshot && n == 90 ? 958 : 960, 120);
      if (row.state == ORBWEAVE_TRACKING_SLAM_MAP || (faults.sprite_before_start && n == 30))
        fill(shot, 90, 90, 110, 110, 235, 60, 60);
      if (row.labelled()) {
        // Drawn from the written position, so label_offset moves the picture and the trajectory
        // together, while label_drawn_off separates them. Each of the two faults therefore fails a
        // different check.
        draw_label(shot, row.label_x + faults.label_drawn_off, row.label_y);
      }
      char name[32];
      std::snprintf(name, sizeof name, "frame_%05d.png", n);
      std::string error;
      ASSERT_TRUE(write_png(out_ / name, shot.width, shot.height, shot.bytes.data(), error)) << error;
    }

    std::ofstream log(out_ / "stdout.txt");
    log << "frame 1 0.000 IDLE 0\nStart initialization\n"
        << "\nNearest distance : 12 th, 3 Pixel, vX = 160, vY = 200, tX = 160, tY =200 \n"
        << "\n" << (out_ / "wv") << "\n\n" << (faults.forget_map_saved ? "Map not saved" : "Map saved") << "\n"
        << "Resetting\n\nMap loaded\n";
    if (!faults.no_map_file) std::ofstream(out_ / "wv") << "map";
    std::ofstream(out_ / "stderr.txt") << "FPS 30.000000\n"
                                       << (faults.target_missing ? "Cannot open image target model /r/image_target_2.model\n" : "");
  }

  support::TempFolder session_;
  support::TempFolder out_;
  vision::CameraModel camera_;
  tools::ViewportMapping mapping_;
};

// Keeps the order in which the checks ran, so expected lists with several names must follow that
// order.
std::vector<std::string> failed_checks(const std::vector<CheckResult>& results) {
  std::vector<std::string> names;
  for (const CheckResult& result : results)
    if (!result.passed) names.push_back(result.name);
  return names;
}

TEST(CheckDemo, ARunAsTheDemoExpectsPassesEveryCheck) {
  const std::vector<CheckResult> results = DemoRun(Faults()).check();
  std::string all;
  for (const CheckResult& result : results) all += result.name + ": " + result.detail + "\n";
  EXPECT_EQ(failed_checks(results), std::vector<std::string>()) << all;
  // Every check the default session calls for ran.
  EXPECT_EQ(results.size(), 15u) << all;
}

// Each list is compared whole, so a case also proves that its fault disturbs no other check.
TEST(CheckDemo, EachFaultFailsItsCheck) {
  struct Case {
    const char* what;
    Faults faults;
    std::vector<std::string> failed;
  };
  std::vector<Case> cases(11);
  cases[0] = {"noisy trajectory", Faults(), {"trajectory before the reset", "trajectory after the load"}};
  cases[0].faults.noise = 0.05;
  cases[1] = {"label 5 points off", Faults(), {"label position"}};
  cases[1].faults.label_offset = 5;
  // Expected to pass: with the case before, it places the tolerance on the label's position
  // between 3 and 5 points.
  cases[2] = {"label 3 points off", Faults(), {}};
  cases[2].faults.label_offset = 3;
  cases[3] = {"sprites before the start", Faults(), {"sprites"}};
  cases[3].faults.sprite_before_start = true;
  cases[4] = {"map not saved", Faults(), {"message \"Map saved\""}};
  cases[4].faults.forget_map_saved = true;
  cases[5] = {"still tracking after the reset", Faults(), {"state after reset"}};
  cases[5].faults.tracked_after_reset = true;
  cases[6] = {"a screenshot of another size", Faults(), {"screenshots"}};
  cases[6].faults.small_screenshot = true;
  cases[7] = {"no map file", Faults(), {"map file"}};
  cases[7].faults.no_map_file = true;
  // Two checks fail, because a run that never tracks again also leaves no tracked positions to
  // compare after the load.
  cases[8] = {"lost after the load", Faults(), {"state after load", "trajectory after the load"}};
  cases[8].faults.lost_after_load = true;
  cases[9] = {"label drawn away from its position", Faults(), {"label drawn"}};
  cases[9].faults.label_drawn_off = 4;
  cases[10] = {"an image target that did not register", Faults(), {"image targets"}};
  cases[10].faults.target_missing = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failed_checks(DemoRun(c.faults).check()), c.failed);
  }
}

// With nothing to read, the checker has to return a single failed result instead of going on to
// the other checks.
TEST(CheckDemo, MissingFilesAreReportedNotFatal) {
  support::TempFolder empty;
  tools::DemoCheckOptions options;
  options.session = empty.path();
  options.out = empty.path();
  options.log = empty / "stdout.txt";
  options.resources = empty.path();
  const std::vector<CheckResult> results = tools::check_demo(options);
  // Has to stop the test on a mismatch, as the next line reads the first element.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].passed);
}

}  // namespace
