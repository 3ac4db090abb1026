/*
 * Writes tiny PNG files and reads them back, checking the decoded bytes, the limit on the side
 * length and the error texts.
 */
#include "sample/png_file.h"

#include <gtest/gtest.h>

#include "tests/sample/sample_fixtures.h"

namespace {

TEST(PngFile, GreyRgbAndRgbaFramesDecodeToBgra) {
  sample_test::TempFolder folder;
  // Grey is repeated into three channels, and images without alpha get 255. Stored alpha is kept
  // and does not scale the colours: {1, 2, 3, 40} becomes {3, 2, 1, 40}.
  const struct {
    int channels;
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> bgra;
  } cases[] = {
      {1, {10, 200}, {10, 10, 10, 255, 200, 200, 200, 255}},
      {3, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 255, 6, 5, 4, 255}},
      {4, {1, 2, 3, 40, 4, 5, 6, 250}, {3, 2, 1, 40, 6, 5, 4, 250}},
  };
  for (const auto& c : cases) {
    const std::string path = folder / ("frame" + std::to_string(c.channels) + ".png");
    sample_test::write_png_file(path, 2, 1, c.channels, c.bytes);
    PngPixels pixels;
    std::string error;
    ASSERT_TRUE(read_png(path, PngLayout::bgra, pixels, error)) << error;
    EXPECT_EQ(pixels.width, 2);
    EXPECT_EQ(pixels.height, 1);
    EXPECT_EQ(pixels.bytes, c.bgra) << c.channels << " channels";
  }
}

TEST(PngFile, OversizedMissingAndBrokenFilesAreRefused) {
  sample_test::TempFolder folder;
  // One pixel over the limit in width only, so a single long side is enough for refusal.
  sample_test::write_png_file(folder / "wide.png", kMaxPngSide + 1, 1, 1,
                              std::vector<unsigned char>(kMaxPngSide + 1, 0));
  sample_test::write_text_file(folder / "broken.png", "not a png");
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"wide.png", "4097x1 pixels, more than 4096 a side"},
      {"missing.png", "cannot read"},
      {"broken.png", "cannot read"},
  };
  for (const auto& c : cases) {
    PngPixels pixels;
    std::string error;
    EXPECT_FALSE(read_png(folder / c.name, PngLayout::rgba, pixels, error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // A refused file leaves no partial pixels behind.
    EXPECT_TRUE(pixels.bytes.empty());
  }
  int width = 0, height = 0;
  std::string error;
  // Asking for the size alone does not apply the limit, so a caller can report the real
  // dimensions.
  EXPECT_TRUE(read_png_size(folder / "wide.png", width, height, error));
  EXPECT_EQ(width, kMaxPngSide + 1);
}

}  // namespace
