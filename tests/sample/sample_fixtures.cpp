/*
 * Builds the surroundings the sample's tests run in: PNG files, headless views, synthetic frames
 * and captured output. StubKitTest::SetUp puts them together, so a derived fixture can construct
 * its application right after calling it. Helpers that cannot write a file or make a view throw,
 * which ends the test instead of letting it run on missing input.
 */
#include "tests/sample/sample_fixtures.h"

#include <png.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "sample/path.h"
#include "sample/texture_utilities.h"
#include "tools/stub/orbweave_stub.h"

namespace sample_test {

void write_png_file(const std::string& path, int width, int height, int channels,
                    const std::vector<unsigned char>& bytes) {
  png_image image;
  // libpng's simplified interface expects a zeroed structure with the version filled in before any
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = channels == 1 ? PNG_FORMAT_GRAY : channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  // A row stride of 0 means tightly packed rows, so bytes must hold width * height * channels
  // values.
  if (!png_image_write_to_file(&image, path.c_str(), 0, bytes.data(), 0, nullptr))
    throw std::runtime_error("cannot write " + path);
}

void write_text_file(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path);
}

// The thread setting has to be in the environment before the context is created. A value already
// set by the user is kept.
std::unique_ptr<GLView> make_view(int width, int height, double scale) {
  // llvmpipe's rasterizer threads buy nothing for these small pictures.
  setenv("LP_NUM_THREADS", "0", 0);
  std::unique_ptr<GLView> view = GLView::create(width, height, scale);
  if (view == nullptr) throw std::runtime_error("no headless OpenGL ES 1.1 context");
  return view;
}

Rgba pixel(const std::vector<unsigned char>& pixels, int width, int x, int y) {
  // Four bytes a pixel, rows from the top: with width 320, pixel (2, 1) starts at byte 1288. The
  // coordinates must lie inside the picture.
  const unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
  return Rgba{p[0], p[1], p[2], p[3]};
}

void write_plain_resources(const std::string& folder) {
  auto plain = [](int width, int height, unsigned char r, unsigned char g, unsigned char b) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < width * height; ++i) bytes.insert(bytes.end(), {r, g, b, 255});
    return bytes;
  };
  write_png_file(folder + "/orbweave-logo.png", 262, 54, 4, plain(262, 54, 255, 255, 255));
  write_png_file(folder + "/trackpoint_red.png", 64, 64, 4, plain(64, 64, 255, 0, 0));
  write_png_file(folder + "/trackpoint.png", 64, 64, 4, plain(64, 64, 0, 255, 0));
  write_png_file(folder + "/hello_world_label.png", 200, 60, 4, plain(200, 60, 255, 255, 255));
}

std::vector<unsigned char> bgra_frame(int width, int height,
                                      const std::function<Rgba(int x, int y)>& colour) {
  std::vector<unsigned char> bytes(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgba c = colour(x, y);
      unsigned char* p = &bytes[(static_cast<size_t>(y) * width + x) * 4];
      // The cast keeps the low eight bits, so colour should return components from 0 to 255.
      p[0] = static_cast<unsigned char>(c.b);
      p[1] = static_cast<unsigned char>(c.g);
      p[2] = static_cast<unsigned char>(c.r);
      p[3] = static_cast<unsigned char>(c.a);
    }
  }
  return bytes;
}

// GoogleTest allows one capture of a stream at a time, so body must not capture standard output
// itself.
std::string capture_stdout(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string capture_stderr(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  std::fflush(stderr);
  return testing::internal::GetCapturedStderr();
}

// The stub is reset before anything else, so calls and settings of an earlier test cannot show up
// in this one.
void StubKitTest::SetUp() {
  stub::reset();
  write_plain_resources(resources.path());
  set_resource_directory(resources.path());
  set_document_directory(documents.path());
  view = make_view(320, 480, 1);
  view->layoutSubviews();
}

void StubKitTest::TearDown() {
  // Has to come before the reset, which would discard the count being checked.
  EXPECT_EQ(stub::kit().live_point_clouds, 0) << "point clouds not released";
  stub::reset();
}

}  // namespace sample_test
