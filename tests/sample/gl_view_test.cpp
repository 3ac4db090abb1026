/*
 * Drives a GLView through layout, drawing and screenshots with a delegate that counts its calls
 * and paints two known colours. A layout builds the framebuffer, has the delegate set it up and
 * draws once. A screenshot request waits for the next draw, which writes the file, so the tests
 * lay the view out first, then request and draw.
 */
#include "sample/gl_view.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "sample/png_file.h"
#include "tests/sample/sample_fixtures.h"

namespace {

using sample_test::make_view;

// Counts the view's calls; draws the top half red and the bottom half blue.
class CountingDelegate : public GLViewDelegate {
 public:
  void setupView(GLView&) override { ++setups; }
  void drawView(GLView& view) override {
    ++draws;
    // glClear obeys the scissor test, so it must be off for blue to fill the whole buffer before
    // red covers the upper half.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    // GL's rows start at the bottom: the upper half is the second one.
    glScissor(0, view.pixel_height() / 2, view.pixel_width(), view.pixel_height() / 2);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
  }
  int setups = 0;
  int draws = 0;
};

TEST(GLView, FramebufferHasTheScaledSizeAndIsSetUpOncePerRebuild) {
  std::unique_ptr<GLView> view = make_view(320, 480, 2);
  CountingDelegate delegate;
  view->set_delegate(&delegate);
  view->layoutSubviews();
  EXPECT_EQ(view->pixel_width(), 640);
  EXPECT_EQ(view->pixel_height(), 960);
  EXPECT_EQ(delegate.setups, 1);
  EXPECT_EQ(delegate.draws, 1);
  // A second layout rebuilds and draws even at an unchanged size. The plain drawView after it only
  // draws, which gives two setups and three draws.
  view->layoutSubviews();
  EXPECT_EQ(delegate.setups, 2);
  view->drawView();
  EXPECT_EQ(delegate.setups, 2);
  EXPECT_EQ(delegate.draws, 3);
}

TEST(GLView, ZeroSizeFramebufferIsReportedAndNotSetUp) {
  std::unique_ptr<GLView> view = make_view(0, 0);
  CountingDelegate delegate;
  view->set_delegate(&delegate);
  // Called directly, not through a layout, so that the returned failure can be checked.
  const std::string log = sample_test::capture_stderr([&] { EXPECT_FALSE(view->createFramebuffer()); });
  EXPECT_NE(log.find("OpenGL framebuffer incomplete: "), std::string::npos) << log;
  EXPECT_EQ(delegate.setups, 0);
}

TEST(GLView, PresentWritesTheScreenshotAskedForTopRowFirst) {
  sample_test::TempFolder folder;
  std::unique_ptr<GLView> view = make_view(20, 10, 2);
  CountingDelegate delegate;
  view->set_delegate(&delegate);
  view->layoutSubviews();
  const std::string path = folder / "shot.png";
  view->request_screenshot(path);
  view->drawView();
  PngPixels shot;
  std::string error;
  ASSERT_TRUE(read_png(path, PngLayout::rgba, shot, error)) << error;
  EXPECT_EQ(shot.width, 40);
  EXPECT_EQ(shot.height, 20);
  // The 20x10 view at scale 2 gives 40x20 pixels, so rows 0 and 19 are the outermost. Red in row 0
  // proves that GL's bottom-up rows were turned over for the file.
  const sample_test::Rgba top = sample_test::pixel(shot.bytes, 40, 5, 0);
  const sample_test::Rgba bottom = sample_test::pixel(shot.bytes, 40, 5, 19);
  EXPECT_EQ(top.r, 255);
  EXPECT_EQ(top.b, 0);
  EXPECT_EQ(bottom.r, 0);
  EXPECT_EQ(bottom.b, 255);

  // Asked for once, written once.
  std::filesystem::remove(path);
  view->drawView();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(view->screenshot_failures(), 0);
}

TEST(GLView, UnwritableScreenshotIsCountedAndReported) {
  std::unique_ptr<GLView> view = make_view(4, 4);
  view->layoutSubviews();
  view->request_screenshot("/nonexistent-folder/shot.png");
  // The failed write shows in the log and the counter; drawing itself goes on.
  const std::string log = sample_test::capture_stderr([&] { view->drawView(); });
  EXPECT_NE(log.find("Screenshot not written"), std::string::npos) << log;
  EXPECT_EQ(view->screenshot_failures(), 1);
}

}  // namespace
