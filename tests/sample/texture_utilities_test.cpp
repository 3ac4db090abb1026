/*
 * Checks the texture helpers on a real headless GL context: the parameters chosen for a new
 * texture, BGRA uploads, blended drawing, and the loading of PNG files. The level of support for
 * sizes that are not powers of two can be forced, so the choices for weaker drivers are tested on
 * any driver. Results are read back from GL itself, as texture parameters, pixels or error codes.
 */
#include "sample/texture_utilities.h"

#include <gtest/gtest.h>

#include "tests/sample/sample_fixtures.h"

namespace {

using sample_test::make_view;

class TextureUtilities : public testing::Test {
 protected:
  void SetUp() override {
    // GL calls need a current context, so the view comes before any texture is made.
    view = make_view(16, 16);
    view->layoutSubviews();
    set_resource_directory(resources.path());
  }
  // The forced support level is not part of the fixture and would carry over into later tests.
  void TearDown() override { force_npot_support(NpotSupport::from_driver); }

  sample_test::TempFolder resources;
  std::unique_ptr<GLView> view;
};

// The first four fields are the input of create_texture and the support level; the rest is what GL
// should report for the texture.
struct TextureCase {
  NpotSupport support;
  int width, height;
  bool pixel_texture;
  GLint wrap, min_filter;
  bool mipmaps;
};

TEST_F(TextureUtilities, CreateTextureChoosesWrapFilterAndMipmapsByNpotSupport) {
  // Repeating needs full support or power-of-two sides, and so do mipmaps, which a pixel texture
  // never gets. Thus 300 x 200 under limited support is clamped and has no mipmaps, while 256 x
  // 256 is treated as under full support.
  const TextureCase cases[] = {
      // Mesa reports full support.
      {NpotSupport::from_driver, 300, 200, false, GL_REPEAT, GL_LINEAR, true},
      {NpotSupport::from_driver, 300, 200, true, GL_REPEAT, GL_NEAREST, false},
      {NpotSupport::limited, 300, 200, false, GL_CLAMP_TO_EDGE, GL_LINEAR, false},
      {NpotSupport::limited, 300, 200, true, GL_CLAMP_TO_EDGE, GL_NEAREST, false},
      {NpotSupport::limited, 256, 256, false, GL_REPEAT, GL_LINEAR, true},
      {NpotSupport::limited, 256, 256, true, GL_REPEAT, GL_NEAREST, false},
  };
  for (const TextureCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " pixel " << c.pixel_texture
                                    << " support " << static_cast<int>(c.support));
    force_npot_support(c.support);
    // A null pointer allocates the texture without filling it, which is enough to query its
    // parameters.
    const GLuint texture = create_texture(nullptr, c.width, c.height, c.pixel_texture, GL_RGBA);
    ASSERT_NE(texture, 0u);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Starting mipmaps at -1 tells an unanswered query from GL_FALSE, which is 0.
    GLint wrap_s = 0, wrap_t = 0, min_filter = 0, mag_filter = 0, mipmaps = -1;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap_s);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrap_t);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_filter);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag_filter);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, &mipmaps);
    EXPECT_EQ(wrap_s, c.wrap);
    EXPECT_EQ(wrap_t, c.wrap);
    EXPECT_EQ(min_filter, c.min_filter);
    EXPECT_EQ(mag_filter, GL_LINEAR);
    EXPECT_EQ(mipmaps, c.mipmaps ? GL_TRUE : GL_FALSE);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
}

TEST_F(TextureUtilities, BgraVideoTextureTakesBgraUploads) {
  const GLuint texture = create_texture(nullptr, 300, 200, true, GL_BGRA_EXT);
  std::vector<char> frame(300 * 200 * 4, 7);
  glBindTexture(GL_TEXTURE_2D, texture);
  // GL ES reports an error when the format of an upload does not match the one the texture was
  // created with.
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 300, 200, GL_BGRA_EXT, GL_UNSIGNED_BYTE, frame.data());
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

using TextureUtilitiesDeathTest = TextureUtilities;

TEST_F(TextureUtilitiesDeathTest, NoNpotSupportStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  force_npot_support(NpotSupport::none);
  // The pattern is a regular expression, so the bars are escaped; bare ones would separate
  // alternatives. 300 x 200 is used because neither side is a power of two.
  EXPECT_DEATH(create_texture(nullptr, 300, 200, false, GL_RGBA),
               "full_npot_supported \\|\\| limited_npot_supported");
}

TEST_F(TextureUtilities, DrawImageBlendsAtOpacityAndLeavesStateClean) {
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  std::vector<char> white(4 * 4 * 4, static_cast<char>(255));
  const GLuint texture = create_texture(white.data(), 4, 4, false, GL_RGBA);
  glViewport(0, 0, 16, 16);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // One unit is one pixel with y pointing down, so the image drawn below covers the whole view.
  glOrthof(0, 16, 16, 0, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  // White at opacity 0.5 over black gives 255 * 0.5 = 127.5, which is why the checks allow 128
  // give or take 1.
  draw_image(texture, 0, 0, 16, 16, 0, 0, 1, 1, 0.5);

  const std::vector<unsigned char> pixels = view->read_pixels();
  // Two opposite corners and the middle show that the image reaches across the view.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{8, 8}, std::pair{15, 15}}) {
    const sample_test::Rgba p = sample_test::pixel(pixels, 16, x, y);
    EXPECT_NEAR(p.r, 128, 1);
    EXPECT_NEAR(p.g, 128, 1);
    EXPECT_NEAR(p.b, 128, 1);
  }
  // The current colour tints textured drawing, so one left at half opacity would fade whatever is
  // drawn next. Starting from zeros makes a failed query visible.
  GLfloat colour[4] = {0, 0, 0, 0};
  glGetFloatv(GL_CURRENT_COLOR, colour);
  EXPECT_EQ(colour[0], 1);
  EXPECT_EQ(colour[1], 1);
  EXPECT_EQ(colour[2], 1);
  EXPECT_EQ(colour[3], 1);
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
  EXPECT_FALSE(glIsEnabled(GL_VERTEX_ARRAY));
  EXPECT_FALSE(glIsEnabled(GL_TEXTURE_COORD_ARRAY));
}

TEST_F(TextureUtilities, PngImagesArePremultiplied) {
  // The second pixel is half transparent: its red becomes 255 * 128 / 255 = 128, while the opaque
  // first pixel stays as it is.
  sample_test::write_png_file(resources / "two.png", 2, 1, 4, {255, 0, 0, 255, 255, 0, 0, 128});
  char* data = nullptr;
  int width = 0, height = 0;
  // The name is looked up in the resource folder set by SetUp.
  ASSERT_TRUE(read_png_image("two.png", &data, &width, &height));
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  const std::vector<unsigned char> bytes(data, data + 8);
  // The pixels belong to the caller and were allocated as an array.
  delete[] data;
  EXPECT_EQ(bytes, (std::vector<unsigned char>{255, 0, 0, 255, 128, 0, 0, 128}));
}

TEST_F(TextureUtilities, MissingOrUndecodableImagesGiveTextureZero) {
  // The file begins with the genuine PNG signature, so it fails in decoding and not merely for
  // looking like another file type.
  sample_test::write_text_file(resources / "broken.png", "\x89PNG\r\n\x1a\n not really");
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"nothing.png", "No such image nothing.png"},
      {"broken.png", "Image broken.png not loaded"},
  };
  for (const auto& c : cases) {
    // Starts at 1 so that the expected 0 can only come from the call.
    GLuint texture = 1;
    const std::string log = sample_test::capture_stderr([&] { texture = read_png_texture(c.name, false); });
    EXPECT_EQ(texture, 0u) << c.name;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

}  // namespace
