// Helpers for the sample's tests: temporary folders, PNG files in any colour
// type, headless GL views, resource folders with plain test images, and
// recorded sessions.
#ifndef ORBWEAVE_TESTS_SAMPLE_SAMPLE_FIXTURES_H
#define ORBWEAVE_TESTS_SAMPLE_SAMPLE_FIXTURES_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sample/gl_view.h"
#include "tests/support/temp_folder.h"

namespace sample_test {

using support::TempFolder;

// Writes a PNG of `channels` 1 (grey), 3 (RGB) or 4 (RGBA) 8-bit channels.
void write_png_file(const std::string& path, int width, int height, int channels,
                    const std::vector<unsigned char>& bytes);
void write_text_file(const std::string& path, const std::string& text);

// A headless view; the GL driver runs single-threaded in the tests.
std::unique_ptr<GLView> make_view(int width, int height, double scale = 1);

// RGBA of pixel (x, y), top row first, of a view's read-back.
struct Rgba {
  int r, g, b, a;
};
Rgba pixel(const std::vector<unsigned char>& pixels, int width, int x, int y);

// Resource images with plain content, so that drawing can be checked
// pixel by pixel: the logo opaque white (262 x 54), the point sprites opaque
// red and green (64 x 64), the label opaque white (200 x 60).
void write_plain_resources(const std::string& folder);

// A BGRA frame whose pixel (x, y) is produced by `colour` as {b, g, r, a}.
std::vector<unsigned char> bgra_frame(int width, int height,
                                      const std::function<Rgba(int x, int y)>& colour);

// Runs `body` and returns what it wrote to standard output or standard error.
std::string capture_stdout(const std::function<void()>& body);
std::string capture_stderr(const std::function<void()>& body);

// A 320 x 480 point view at scale 1 with plain resources, the stub kit reset,
// and the video of the renderer tests: 480 x 360 BGRA, cropped by (0, 20).
class StubKitTest : public testing::Test {
 protected:
  static constexpr int kVideoWidth = 480;
  static constexpr int kVideoHeight = 360;
  static constexpr int kFrameBytes = kVideoWidth * kVideoHeight * 4;

  void SetUp() override;
  void TearDown() override;

  TempFolder resources;
  TempFolder documents;
  std::unique_ptr<GLView> view;
};

}  // namespace sample_test

#endif  // ORBWEAVE_TESTS_SAMPLE_SAMPLE_FIXTURES_H
