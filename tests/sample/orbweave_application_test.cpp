/*
 * Drives the renderer with synthetic BGRA frames against the stub kit and judges it by two kinds
 * of evidence: pixels read back from the headless view, and the log of kit calls. A test first
 * sets the stub's state and points, then renders, then inspects. The application is built in
 * SetUp, so its construction calls are already in the log when a test body starts; tests that
 * compare the whole log clear it first.
 */
#include "sample/orbweave_application.h"

#include <gtest/gtest.h>

#include "tests/sample/sample_fixtures.h"
#include "tools/stub/orbweave_stub.h"

namespace {

using sample_test::Rgba;

class Renderer : public sample_test::StubKitTest {
 protected:
  // The base must run first: it resets the stub, which would otherwise wipe the recorded creation
  // call, and makes the view and resource images before the application is constructed.
  void SetUp() override {
    StubKitTest::SetUp();
    const std::string resource_path = resources.path() + "/";
    app = std::make_unique<OrbweaveApplication>(320, 480, kVideoWidth, kVideoHeight, ORBWEAVE_BGRA_8888,
                                                resource_path.c_str(), documents.path().c_str(), "x86_64", 1);
  }
  // The application goes while the view still exists, and before the base checks for unreleased
  // point clouds.
  void TearDown() override {
    app.reset();
    StubKitTest::TearDown();
  }

  // Takes the frame by value because render_frame wants a mutable pointer. The time 1.5 is what
  // FrameCallsTheKitInOrder expects to find in the log.
  void render(std::vector<unsigned char> frame) {
    app->render_frame(reinterpret_cast<char*>(frame.data()), static_cast<int>(frame.size()), 1.5);
  }
  static std::vector<unsigned char> black_frame() {
    return sample_test::bgra_frame(kVideoWidth, kVideoHeight, [](int, int) { return Rgba{0, 0, 0, 0}; });
  }
  // Both bounds are inclusive: 10 to 140 is 131 columns and 383 to 409 is 27 rows, half of the 262
  // x 54 logo image.
  static bool in_logo(int x, int y) { return x >= 10 && x <= 140 && y >= 383 && y <= 409; }

  std::unique_ptr<OrbweaveApplication> app;
};

TEST_F(Renderer, CreatesTheKitsContextForTheViewportAndVideo) {
  const std::vector<stub::Call> creates = stub::calls_named("orbweave_create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].numbers, (std::vector<double>{320, 480, 480, 360, ORBWEAVE_BGRA_8888}));
  EXPECT_EQ(creates[0].text, "x86_64");
  EXPECT_EQ(app->wv_x, -1);
  EXPECT_EQ(app->wv_y, -1);
}

// Every viewport pixel shows the video texel that orbweave_video_to_viewport
// puts there: video (j, 339 - i) at viewport column i, row j.
TEST_F(Renderer, VideoIsTurnedOntoTheViewportAndCropped) {
  // Low bytes in blue (x) and green (y); the ninth bits in red.
  render(sample_test::bgra_frame(kVideoWidth, kVideoHeight, [](int x, int y) {
    // Coordinates reach 479 and 359, too large for one byte. For x = 300, y = 300 blue and green
    // are both 44 and red is 128 + 64 = 192.
    return Rgba{128 * (x >> 8) + 64 * (y >> 8), y & 255, x & 255, 255};
  }));
  const std::vector<unsigned char> pixels = view->read_pixels();
  for (int j = 0; j < 480; j += 7) {
    for (int i = 0; i < 320; i += 7) {
      // The logo is drawn over the video, so these pixels carry no coordinates.
      if (in_logo(i, j)) continue;
      const Rgba p = sample_test::pixel(pixels, 320, i, j);
      // Rounds red to the nearest multiple of 64, which absorbs small colour errors: 190 still
      // gives 3, meaning both ninth bits are set.
      const int high = (p.r + 32) / 64;
      const int video_x = 256 * (high >> 1) + p.b;
      const int video_y = 256 * (high & 1) + p.g;
      ASSERT_NEAR(video_x, j, 1) << "viewport " << i << ", " << j;
      // Column 0 shows video row 339 and column 319 shows row 20, so 20 rows are cropped at either
      // edge of the 360.
      ASSERT_NEAR(video_y, 339 - i, 1) << "viewport " << i << ", " << j;
    }
  }
}

TEST_F(Renderer, LogoCoversItsHalfSizeRectangleExactly) {
  render(black_frame());
  const std::vector<unsigned char> pixels = view->read_pixels();
  int covered = 0;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 320; ++x) {
      const Rgba p = sample_test::pixel(pixels, 320, x, y);
      if (in_logo(x, y)) {
        ++covered;
        ASSERT_EQ(p.r, 255) << x << ", " << y;
      } else {
        ASSERT_EQ(p.r, 0) << x << ", " << y;
      }
    }
  }
  // The loop counts whatever in_logo accepts, so this ties the predicate itself to the expected
  // size, 3537 pixels.
  EXPECT_EQ(covered, 131 * 27);
}

// The red sprite pixels of the read-back: their count and bounding box.
struct SpriteArea {
  int count = 0;
  // The starting box is inside out, so the first matching pixel replaces all four sides. Without a
  // match it stays that way and count is 0.
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
};

SpriteArea red_pixels(const std::vector<unsigned char>& pixels) {
  SpriteArea area;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 320; ++x) {
      const Rgba p = sample_test::pixel(pixels, 320, x, y);
      // The limit on green keeps the white logo and the green sprites out of the count.
      if (p.r > 50 && p.g < 20) {
        ++area.count;
        area.left = std::min(area.left, x);
        area.right = std::max(area.right, x);
        area.top = std::min(area.top, y);
        area.bottom = std::max(area.bottom, y);
      }
    }
  }
  return area;
}

TEST_F(Renderer, InitialFeatureRayIsDrawnAsASpriteAtTheCentre) {
  stub::kit().state = ORBWEAVE_INITIALIZING;
  stub::kit().has_points = true;
  stub::kit().with_ids = false;
  stub::kit().points = {{0, 0, 0}};
  render(black_frame());
  const SpriteArea area = red_pixels(view->read_pixels());
  // The 64 x 64 sprite is drawn at half size. Columns 144 to 175 and rows 224 to 255 are the 32
  // pixels around the viewport centre (160, 240).
  EXPECT_EQ(area.count, 32 * 32);
  EXPECT_EQ(area.left, 144);
  EXPECT_EQ(area.right, 175);
  EXPECT_EQ(area.top, 224);
  EXPECT_EQ(area.bottom, 255);
}

TEST_F(Renderer, PointsFollowTheStateAfterTheKitTookTheFrame) {
  stub::kit().state = ORBWEAVE_IDLE;
  // Points appear only if the state is asked for again after the frame was handed over; the idle
  // state from before it would draw none.
  stub::kit().state_after_frame = ORBWEAVE_INITIALIZING;
  stub::kit().has_points = true;
  stub::kit().points = {{0, 0, 0}};
  render(black_frame());
  EXPECT_EQ(red_pixels(view->read_pixels()).count, 32 * 32);
}

TEST_F(Renderer, NoPointsAreFetchedOrDrawnWhileRelocalizing) {
  stub::kit().state = ORBWEAVE_RELOCALIZING;
  stub::kit().has_points = true;
  stub::kit().points = {{0, 0, 0}};
  render(black_frame());
  EXPECT_EQ(red_pixels(view->read_pixels()).count, 0);
  EXPECT_TRUE(stub::calls_named("orbweave_get_points").empty());
}

TEST_F(Renderer, FrameCallsTheKitInOrder) {
  stub::kit().state = ORBWEAVE_TRACKING_SLAM_MAP;
  stub::kit().has_points = true;
  stub::kit().points = {{0, 0, 1}, {0.1f, 0, 1}};
  // Drops the calls made during construction, so the comparison below starts with the frame's own
  // first call.
  stub::clear_calls();
  render(black_frame());
  // The state is read on both sides of orbweave_on_camera_frame, and the fetched point cloud is
  // released within the same frame.
  EXPECT_EQ(stub::call_names(),
            (std::vector<std::string>{"orbweave_get_state", "orbweave_on_camera_frame",
                                      "orbweave_get_camera_matrix", "orbweave_get_frustum",
                                      "orbweave_get_state", "orbweave_get_points",
                                      "orbweave_destroy_point_cloud"}));
  const std::vector<stub::Call> frames = stub::calls_named("orbweave_on_camera_frame");
  EXPECT_EQ(frames[0].numbers, std::vector<double>{1.5});
  EXPECT_EQ(frames[0].text, "data");
  // The log holds doubles, so the near plane is compared with the widened float 0.1f; the double
  // 0.1 would not be equal.
  EXPECT_EQ(stub::calls_named("orbweave_get_frustum")[0].numbers, (std::vector<double>{0.1f, 100}));
}

TEST_F(Renderer, PausedFramesNeverReachTheKit) {
  app->on_pause();
  stub::clear_calls();
  render(black_frame());
  EXPECT_TRUE(stub::call_names().empty());
  app->on_resume();
  render(black_frame());
  // Only the frame rendered after on_resume is counted.
  EXPECT_EQ(stub::kit().frames, 1);
}

TEST_F(Renderer, FrameShorterThanTheVideoIsSkippedWhole) {
  // A green first frame makes the leftover picture distinguishable from the black frame that
  // follows.
  render(sample_test::bgra_frame(kVideoWidth, kVideoHeight, [](int, int) { return Rgba{0, 200, 0, 255}; }));
  stub::clear_calls();
  std::vector<unsigned char> short_frame = black_frame();
  app->render_frame(reinterpret_cast<char*>(short_frame.data()), kFrameBytes - 1, 2.0);
  EXPECT_TRUE(stub::call_names().empty());
  // Nothing was uploaded or drawn: the previous frame is still on screen.
  EXPECT_EQ(sample_test::pixel(view->read_pixels(), 320, 160, 100).g, 200);
}

using RendererDeathTest = Renderer;

TEST_F(RendererDeathTest, VideoFormatOtherThanBgraStopsTheProgram) {
  // This style starts the test binary afresh for the child process instead of continuing from a
  // fork, which suits a process where a GL driver may run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is the text of the failing assertion, so rewording that condition means changing
  // it here too.
  EXPECT_DEATH(OrbweaveApplication(320, 480, kVideoWidth, kVideoHeight, ORBWEAVE_GRAY_8, "", "", "x86_64", 1),
               "context.video_format == ORBWEAVE_BGRA_8888");
}

}  // namespace
