#include "vision/pyramid.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tests/support/texture.h"
#include "vision/image_ops.h"

namespace {

std::vector<std::pair<int, int>> level_sizes(const SIFT::Pyramid& pyramid) {
  std::vector<std::pair<int, int>> sizes;
  for (const SIFT::Pyramid::Level& level : pyramid.levels) sizes.emplace_back(level.image.width, level.image.height);
  return sizes;
}

void expect_half_sampled_levels(const SIFT::Pyramid& pyramid) {
  for (int i = 1; i < SIFT::Pyramid::kNumLevels; ++i) {
    const vision::ImageSlice<unsigned char>& above = pyramid.levels[i - 1].image;
    const vision::ImageSlice<unsigned char>& level = pyramid.levels[i].image;
    for (int y = 0; y < level.height; ++y)
      for (int x = 0; x < level.width; ++x) {
        const int sum = above(2 * x, 2 * y) + above(2 * x + 1, 2 * y) + above(2 * x, 2 * y + 1) +
                        above(2 * x + 1, 2 * y + 1);
        ASSERT_EQ(level(x, y), sum >> 2) << "level " << i << " at " << x << "," << y;
      }
  }
}

TEST(Pyramid, LevelSizes) {
  SIFT::Pyramid pyramid;
  pyramid.resize(640, 480, false);
  EXPECT_EQ(level_sizes(pyramid), (std::vector<std::pair<int, int>>{{640, 480}, {320, 240}, {160, 120}, {80, 60}, {40, 30}}));
  pyramid.resize(641, 481, false);
  EXPECT_EQ(level_sizes(pyramid), (std::vector<std::pair<int, int>>{{641, 481}, {320, 240}, {160, 120}, {80, 60}, {40, 30}}));
  for (int i = 0; i < SIFT::Pyramid::kNumLevels; ++i) {
    EXPECT_EQ(pyramid.levels[i].index, i);
    EXPECT_EQ(pyramid.levels[i].owner, &pyramid);
  }
  EXPECT_THROW(pyramid.resize(-1, 10, false), std::invalid_argument);
}

TEST(Pyramid, BorderKeptForSameSizeOnly) {
  vision::Image<unsigned char> frame(64, 48);
  support::fill_texture(frame, 1);
  SIFT::Pyramid pyramid;
  pyramid.resize(64, 48, true);
  const SIFT::Pyramid::Level& level0 = pyramid.levels[0];
  EXPECT_EQ(level0.buffer.width, 68);
  EXPECT_EQ(level0.image.stride, 68);
  EXPECT_EQ(level0.image.data, level0.buffer.data + 2 * 68 + 2);

  pyramid.set_image(frame);
  EXPECT_TRUE(pyramid.border);
  EXPECT_EQ(level0.image.stride, 68);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(level0.image(x, y), frame(x, y));
  expect_half_sampled_levels(pyramid);

  vision::Image<unsigned char> other(50, 40);
  support::fill_texture(other, 2);
  pyramid.set_image(other);
  EXPECT_FALSE(pyramid.border);
  EXPECT_EQ(level0.image.stride, 50);
  EXPECT_EQ(level0.image.data, level0.buffer.data);
  expect_half_sampled_levels(pyramid);
}

TEST(Pyramid, FormatSettersFillAllLevels) {
  const int w = 97, h = 61;
  vision::Image<unsigned char> grey(w, h);
  support::fill_texture(grey, 3);
  std::vector<unsigned char> bgra;
  std::vector<uint16_t> rgb565;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned char g = grey(x, y);
      bgra.insert(bgra.end(), {g, g, g, 255});
      rgb565.push_back(static_cast<uint16_t>(((g >> 3) << 11) | ((g >> 2) << 5) | (g >> 3)));
    }
  SIFT::Pyramid pyramid;
  pyramid.resize(w, h, false);

  pyramid.set_image_gray(grey.data);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(pyramid.levels[0].image(x, y), grey(x, y));
  expect_half_sampled_levels(pyramid);

  vision::Image<unsigned char> expected(w, h);
  pyramid.set_image_32bit(bgra.data());
  vision::rgba32_to_gray_scalar(bgra.data(), expected);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(pyramid.levels[0].image(x, y), expected(x, y));
  expect_half_sampled_levels(pyramid);

  pyramid.set_image_rgb565(rgb565.data());
  vision::rgb565_to_gray(rgb565.data(), expected);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(pyramid.levels[0].image(x, y), expected(x, y));
  expect_half_sampled_levels(pyramid);

  // A strided source is copied row by row; grey bytes of level-0 size through set_image_data.
  vision::Image<unsigned char> wide(w + 9, h);
  support::fill_texture(wide, 4);
  pyramid.set_image(vision::ImageSlice<unsigned char>(w, h, wide.stride, wide.data));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(pyramid.levels[0].image(x, y), wide(x, y));
  pyramid.set_image_data(grey.data);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(pyramid.levels[0].image(x, y), grey(x, y));
  expect_half_sampled_levels(pyramid);
}

}  // namespace
