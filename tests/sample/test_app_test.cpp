/*
 * Drives the demo application with touches and frames against the stub kit and checks its printed
 * output, the kit calls, the picked anchor and the GL state. A touch first deactivates both image
 * targets; then it works a button or, elsewhere on the view and while tracking, picks the nearest
 * visible point as the anchor. Later frames project that anchor again and move wv_x and wv_y with
 * it. The stub's state, points and camera matrix must be set before the touch or frame that reads
 * them.
 */
#include "sample/test_app.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/sample/sample_fixtures.h"
#include "tools/stub/orbweave_stub.h"

namespace {

// Makes members of TestApp public through using declarations, so tests can read the anchor and box
// data and set the anchor directly. It adds no behaviour.
class InspectableTestApp : public TestApp {
 public:
  using TestApp::TestApp;
  using TestApp::anchor;
  using TestApp::box_normals;
  using TestApp::box_vertices;
  using TestApp::camera_matrix;
  using TestApp::has_anchor;
};

// The stub's camera (fx = fy = 400, principal point (240, 180)) with identity
// pose on the 480 x 360 video cropped by (0, 20): a camera point (X, Y, Z)
// appears at viewport (340 - 180 - 400 Y/Z, 240 + 400 X/Z).
class Demo : public sample_test::StubKitTest {
 protected:
  // As the constructor registers the image targets, the stub has to be reset before it and not
  // after, or those calls would be lost from the log.
  void SetUp() override {
    StubKitTest::SetUp();
    const std::string resource_path = resources.path() + "/";
    app = std::make_unique<InspectableTestApp>(320, 480, kVideoWidth, kVideoHeight, ORBWEAVE_BGRA_8888,
                                               resource_path.c_str(), documents.path().c_str(), "x86_64", 1);
    map_path = documents / "wv";
  }
  void TearDown() override {
    // Destroyed before the base fixture checks that the point clouds were released.
    app.reset();
    StubKitTest::TearDown();
  }

  // A touch's calls (from a clean log) and what it printed.
  std::string touch(double x, double y) {
    // Clearing here means that index 0 of a named call, after a touch, belongs to that touch.
    stub::clear_calls();
    return sample_test::capture_stdout([&] { app->on_touch_started(x, y); });
  }
  void render_frame() {
    std::vector<char> frame(kFrameBytes, 0);
    app->render_frame(frame.data(), kFrameBytes, 3.0);
  }

  std::unique_ptr<InspectableTestApp> app;
  std::string map_path;
};

const std::vector<std::string> kDeactivateBoth = {"orbweave_deactivate_image_target",
                                                  "orbweave_deactivate_image_target"};

// Puts the two deactivations that begin every touch in these tests in front of the calls expected
// from the button.
std::vector<std::string> after_deactivation(const std::vector<std::string>& calls) {
  std::vector<std::string> all = kDeactivateBoth;
  all.insert(all.end(), calls.begin(), calls.end());
  return all;
}

TEST_F(Demo, RegistersTwoTargetsAndLeavesThemInactive) {
  const std::vector<stub::Call> added = stub::calls_named("orbweave_add_image_target");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].text, "image_1 " + resources.path() + "/image_target_1.model");
  EXPECT_EQ(added[1].text, "image_2 " + resources.path() + "/image_target_2.model");
  // The log holds doubles, hence the widened float 0.3f and not the double 0.3.
  EXPECT_EQ(added[0].numbers, (std::vector<double>{0.3f, -1}));
  EXPECT_EQ(added[1].numbers, (std::vector<double>{0.3f, -1}));
  EXPECT_TRUE(stub::calls_named("orbweave_activate_image_target").empty());
  // -1 stands for no anchor; a successful pick sets 1.
  EXPECT_EQ(app->has_anchor, -1);
}

TEST_F(Demo, ButtonStripOnA320PointViewport) {
  // Tracking with points, so that a touch that is no button would pick.
  stub::kit().state = ORBWEAVE_TRACKING_SLAM_MAP;
  stub::kit().has_points = true;
  stub::kit().points = {{0, 0, 1}};
  // Starting deactivates the targets a second time after the reset, so four deactivations are
  // logged in all.
  const std::vector<std::string> start = after_deactivation(
      {"orbweave_reset", "orbweave_deactivate_image_target", "orbweave_deactivate_image_target",
       "orbweave_start_slam"});
  const std::vector<std::string> reset = after_deactivation({"orbweave_reset"});
  const std::vector<std::string> save =
      after_deactivation({"orbweave_point_cloud_size", "orbweave_save_current_map"});
  const std::vector<std::string> load =
      after_deactivation({"orbweave_reset", "orbweave_load_map", "orbweave_point_cloud_size"});
  // The stub has no map after its reset, so saving prints the path and then reports failure.
  const std::string saved_output = "\n" + map_path + "\n\nMap not saved\n";
  // Pairs of neighbouring points pin the edges. At y = 400 start reaches 105, reset spans 106 to
  // 212, save 214 to 265, and load begins at 267. The gaps at 213 and 266, and the row at y = 368
  // just above start, only deactivate the targets: they do not even ask for the state.
  const struct {
    double x, y;
    const std::vector<std::string>& calls;
    std::string output;
  } cases[] = {
      {105, 400, start, "Start initialization\n"},
      {106, 400, reset, "Resetting\n"},
      {212, 400, reset, "Resetting\n"},
      {213, 400, kDeactivateBoth, ""},
      {214, 400, save, saved_output},
      {265, 400, save, saved_output},
      {266, 400, kDeactivateBoth, ""},
      {267, 400, load, "\n" + map_path + "\n\nMap not loaded\n"},
      {105, 368, kDeactivateBoth, ""},
      {105, 369, start, "Start initialization\n"},
  };
  for (const auto& c : cases) {
    const std::string output = touch(c.x, c.y);
    EXPECT_EQ(stub::call_names(), c.calls) << "touch at " << c.x << ", " << c.y;
    EXPECT_NE(output.find(c.output), std::string::npos) << "touch at " << c.x << ", " << c.y << ": " << output;
    // Searching for an empty string succeeds in any output, so silence needs a comparison of its
    // own.
    if (c.output.empty()) {
      EXPECT_EQ(output, "");
    }
  }
  EXPECT_EQ(app->has_anchor, -1);
}

TEST_F(Demo, SaveAndLoadReportWhatTheKitDid) {
  stub::kit().has_map = true;
  // A touch at x = 240 hits the save button and one at x = 300 the load button.
  EXPECT_NE(touch(240, 400).find("\nMap saved\n"), std::string::npos);
  EXPECT_EQ(stub::calls_named("orbweave_save_current_map")[0].text, map_path);
  ASSERT_TRUE(std::filesystem::exists(map_path));

  // An earlier file does not make a save without a map a success.
  stub::kit().has_map = false;
  EXPECT_NE(touch(240, 400).find("\nMap not saved\n"), std::string::npos);

  EXPECT_NE(touch(300, 400).find("\nMap loaded\n"), std::string::npos);
  EXPECT_EQ(stub::calls_named("orbweave_load_map")[0].text, map_path);

  stub::kit().has_map = false;
  stub::kit().loads_succeed = false;
  const std::string failed_load = touch(300, 400);
  EXPECT_NE(failed_load.find("Error loading map from " + map_path), std::string::npos);
  EXPECT_NE(failed_load.find("\nMap not loaded\n"), std::string::npos);

  // A save the kit could not write.
  stub::kit().has_map = true;
  std::filesystem::remove(map_path);
  // remove deletes a folder only when it is empty, so the map file has to go first.
  std::filesystem::remove(documents.path());
  EXPECT_NE(touch(240, 400).find("\nMap not saved\n"), std::string::npos);
}

TEST_F(Demo, TouchNearAPointPicksItAsTheAnchor) {
  stub::kit().state = ORBWEAVE_TRACKING_SLAM_MAP;
  stub::kit().has_points = true;
  // With a camera matrix that scales by 1e30: a point in front of the camera
  // whose projection is not a number (inf / inf), one behind the camera that
  // projects exactly where the third does, and the one to pick.
  orbweave_matrix_4x4& m = stub::kit().camera_matrix;
  // These are the diagonal entries. For the first point 1e30 * 1e10 overflows a float to infinity;
  // for the others the scale cancels in X/Z and Y/Z, so they project as before.
  m.data[0] = m.data[5] = m.data[10] = 1e30f;
  stub::kit().points = {{1e10f, 0, 1e10f}, {0, 0, -1}, {0, 0, 1}, {0.1f, -0.1f, 1}};
  const std::string output = touch(161, 241);
  // The third point projects to (160, 240), about 1.4 pixels from the touch, printed as 1. The
  // ordinal counts from 1 and includes the points passed over.
  EXPECT_EQ(output, "\nNearest distance : 3 th, 1 Pixel, vX = 160, vY = 240, tX = 161, tY =241 \n");
  EXPECT_EQ(app->has_anchor, 1);
  EXPECT_EQ(app->anchor[2], 1);
  EXPECT_EQ(app->wv_x, 160);
  EXPECT_EQ(app->wv_y, 240);

  // m refers to the stub's own matrix, so this restores the identity camera there.
  m = stub::identity();
  // The fourth point lands at x = 160 + 400 * 0.1 = 200 and y = 240 + 400 * 0.1 = 280. The touch
  // is 3 and 4 pixels away, a distance of 5.
  EXPECT_EQ(touch(203, 284), "\nNearest distance : 4 th, 5 Pixel, vX = 200, vY = 280, tX = 203, tY =284 \n");
  EXPECT_EQ(app->anchor[0], 0.1f);
}

TEST_F(Demo, NothingToPickFromLeavesTheAnchorAlone) {
  stub::kit().state = ORBWEAVE_TRACKING_SLAM_MAP;
  stub::kit().has_points = true;
  // An empty cloud, one with its only point behind the camera, and one whose projection is not a
  // number.
  const std::vector<std::vector<orbweave_vector_3>> clouds = {{}, {{0, 0, -1}}, {{NAN, NAN, NAN}}};
  for (const auto& cloud : clouds) {
    stub::kit().points = cloud;
    EXPECT_EQ(touch(160, 240), "");
    EXPECT_EQ(app->has_anchor, -1);
  }
  // Outside tracking the touch only deactivates the targets.
  stub::kit().state = ORBWEAVE_RELOCALIZING;
  stub::kit().points = {{0, 0, 1}};
  EXPECT_EQ(touch(160, 240), "");
  // The state is asked for, but no points are fetched.
  EXPECT_EQ(stub::call_names(), after_deactivation({"orbweave_get_state"}));
}

TEST_F(Demo, LabelFollowsTheAnchorWhileTracking) {
  stub::kit().state = ORBWEAVE_TRACKING_SLAM_MAP;
  stub::kit().has_points = true;
  stub::kit().points = {{0, 0, 1}};
  // Picks the point at viewport (160, 240) as the anchor for the frames below.
  touch(160, 240);
  // The camera moves 0.1 to the left: the anchor appears further right in the video.
  stub::kit().camera_matrix.data[12] = 0.1f;
  render_frame();
  // Entry 12 is the x translation, so the anchor sits at X = 0.1 in camera space: y becomes 240 +
  // 400 * 0.1 = 280 and x does not change.
  EXPECT_NEAR(app->wv_x, 160, 1e-4);
  EXPECT_NEAR(app->wv_y, 280, 1e-4);
  stub::kit().state = ORBWEAVE_RELOCALIZING;
  stub::kit().camera_matrix.data[12] = 0.2f;
  render_frame();
  // With tracking lost the label keeps its last place; following the new matrix would have given
  // 320.
  EXPECT_NEAR(app->wv_y, 280, 1e-4);
}

TEST_F(Demo, BoxModelIsOneTriangleStripStandingOnTheOrigin) {
  // Vertices 0 and 18 are the same corner with different normals, because the faces meeting there
  // are lit differently. The box is 0.3 high with its bottom at y = 0.
  const struct {
    int index;
    float vertex[3];
    float normal[3];
  } cases[] = {
      {0, {-0.05f, 0.3f, -0.05f}, {0, 0, -1}},
      {10, {-0.05f, 0, -0.05f}, {0, -1, 0}},
      {18, {-0.05f, 0.3f, -0.05f}, {0, 1, 0}},
  };
  for (const auto& c : cases) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(app->box_vertices[c.index][k], c.vertex[k], 1e-6) << "vertex " << c.index;
      EXPECT_EQ(app->box_normals[c.index][k], c.normal[k]) << "normal " << c.index;
    }
  }
}

TEST_F(Demo, BoxIsDrawnInTheCameraFrameMovedToTheAnchor) {
  const orbweave_matrix_4x4 m = stub::kit().camera_matrix = stub::quarter_turn_about_z_then_123();
  // The frame lets the application take over the stub's camera matrix, which switch_to_box then
  // uses.
  render_frame();
  app->anchor[0] = 0.5f;
  app->anchor[1] = 0.25f;
  app->anchor[2] = -1;
  app->switch_to_box();
  GLfloat model_view[16];
  glGetFloatv(GL_MODELVIEW_MATRIX, model_view);
  // The rotation stays; the translation becomes R * anchor + t.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(model_view[i], m.data[i]) << i;
  // The quarter turn maps the anchor (0.5, 0.25, -1) to (-0.25, 0.5, -1); adding the translation
  // (1, 2, 3) gives (0.75, 2.5, 2).
  EXPECT_FLOAT_EQ(model_view[12], 1 - 0.25f);
  EXPECT_FLOAT_EQ(model_view[13], 2 + 0.5f);
  EXPECT_FLOAT_EQ(model_view[14], 3 - 1);
  EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  // Drawing the label needs the lighting and depth test of the box switched off again.
  app->switch_to_messagebox();
  EXPECT_FALSE(glIsEnabled(GL_LIGHTING));
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
}

}  // namespace
