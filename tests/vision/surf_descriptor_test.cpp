#include "vision/surf_descriptor.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vision/sift_descriptor.h"

namespace {

TEST(SurfPattern, StartsAndEndsWithThePublishedTests) {
  const int first[12][4] = {{8, -3, 9, 5},     {4, 2, 7, -12},    {-11, 9, -8, 2},  {7, -12, 12, -13},
                            {2, -13, 2, 12},   {1, -7, 1, 6},     {-2, -10, -2, -4}, {-13, -13, -11, -8},
                            {-13, -3, -12, -9}, {10, 4, 11, 9},   {-13, -8, -8, -9}, {-11, 7, -9, 12}};
  const int last[6][4] = {{7, -4, 8, -12}, {-10, 4, -10, 9}, {7, 3, 12, 4},
                          {9, -7, 10, -2}, {7, 0, 12, -2},   {-1, -6, 0, -11}};
  for (int k = 0; k < 12; ++k)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(vision::SURF::pattern[k][i], first[k][i]) << k;
  for (int k = 0; k < 6; ++k)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(vision::SURF::pattern[250 + k][i], last[k][i]) << 250 + k;
  for (int k = 0; k < 256; ++k)
    for (int i = 0; i < 4; ++i) {
      EXPECT_GE(vision::SURF::pattern[k][i], -13);
      EXPECT_LE(vision::SURF::pattern[k][i], 12);
    }
}

TEST(SurfPattern, EqualsTheDataFile) {
  std::ifstream file(ORBWEAVE_SHARED_DATA_DIR "/rotated-binary-pattern.txt");
  ASSERT_TRUE(file.good());
  std::string line;
  int k = 0;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    ASSERT_LT(k, 256);
    std::istringstream values(line);
    for (int i = 0; i < 4; ++i) {
      int v;
      ASSERT_TRUE(values >> v);
      EXPECT_EQ(vision::SURF::pattern[k][i], v) << "test " << k;
    }
    ++k;
  }
  EXPECT_EQ(k, 256);
}

// --- Level smoothing ---

struct Level {
  Level(int width, int height, int stride) : width(width), height(height), stride(stride), pixels(stride * height) {}
  vision::ImageSlice<unsigned char> view() { return vision::ImageSlice<unsigned char>(width, height, stride, pixels.data()); }
  int width, height, stride;
  std::vector<unsigned char> pixels;
};

TEST(SurfSmoothing, ConstantLevels) {
  unsigned char kernel[5];
  vision::gaussian_kernel_5(kernel, 0.71f);
  const struct {
    int value, horizontal, both;
  } cases[] = {{255, 255, 255}, {128, 130, 131}, {0, 0, 0}};
  for (const auto& c : cases) {
    Level level(23, 17, 23);
    std::fill(level.pixels.begin(), level.pixels.end(), static_cast<unsigned char>(c.value));
    vision::Image<unsigned char> work(26, 17);
    const vision::ImageSlice<unsigned char> view = vision::SURF::smooth_level(level.view(), kernel, work);
    ASSERT_EQ(view.width, 19);
    ASSERT_EQ(view.height, 13);
    EXPECT_EQ(view.data, work.row(2));
    for (int v = 0; v < view.height; ++v)
      for (int u = 0; u < view.width; ++u) ASSERT_EQ(view(u, v), c.both) << c.value;
    // Rows 0 and 1 keep the horizontal pass alone.
    for (int u = 0; u < 19; ++u) ASSERT_EQ(work(u, 0), c.horizontal) << c.value;
  }
}

TEST(SurfSmoothing, SaturatesInsteadOfWrapping) {
  // sigma 1 rounds to taps 14, 63, 103, 63, 14 (sum 257): white would wrap to 1.
  unsigned char kernel[5];
  vision::gaussian_kernel_5(kernel, 1.0f);
  ASSERT_EQ(kernel[0] + kernel[1] + kernel[2] + kernel[3] + kernel[4], 257);
  Level level(40, 12, 40);
  std::fill(level.pixels.begin(), level.pixels.end(), 255);
  vision::Image<unsigned char> work(43, 12);
  for (auto smooth : {vision::SURF::smooth_level, vision::SURF::smooth_level_scalar}) {
    const vision::ImageSlice<unsigned char> view = smooth(level.view(), kernel, work);
    for (int v = 0; v < view.height; ++v)
      for (int u = 0; u < view.width; ++u) ASSERT_EQ(view(u, v), 255);
  }
}

TEST(SurfSmoothing, Sse2MatchesScalarOnRandomLevels) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> byte(0, 255), size(5, 70), pad(0, 9);
  std::uniform_real_distribution<float> sigma(0.0f, 3.0f);
  for (int trial = 0; trial < 200; ++trial) {
    const int width = size(rng), height = size(rng);
    Level level(width, height, width + pad(rng));
    for (unsigned char& p : level.pixels) p = static_cast<unsigned char>(trial % 4 == 0 ? 255 - byte(rng) % 8 : byte(rng));
    unsigned char kernel[5];
    vision::gaussian_kernel_5(kernel, trial % 10 == 0 ? 0.0f : sigma(rng));
    vision::Image<unsigned char> fast(width + 3, height), plain(width + 3, height);
    const vision::ImageSlice<unsigned char> a = vision::SURF::smooth_level(level.view(), kernel, fast);
    const vision::ImageSlice<unsigned char> b = vision::SURF::smooth_level_scalar(level.view(), kernel, plain);
    ASSERT_EQ(a.width, width - 4);
    ASSERT_EQ(a.height, height - 4);
    for (int v = 0; v < a.height; ++v)
      for (int u = 0; u < a.width; ++u) ASSERT_EQ(a(u, v), b(u, v)) << "trial " << trial << " at " << u << "," << v;
  }
}

TEST(SurfSmoothing, TinyLevelsGiveEmptyViews) {
  unsigned char kernel[5];
  vision::gaussian_kernel_5(kernel, 0.71f);
  const int sizes[][2] = {{4, 10}, {10, 4}, {0, 0}};
  for (const auto& s : sizes) {
    Level level(s[0], s[1], s[0] + 1);
    vision::Image<unsigned char> work(16, 16);
    const vision::ImageSlice<unsigned char> view = vision::SURF::smooth_level(level.view(), kernel, work);
    EXPECT_EQ(view.width, 0);
    EXPECT_EQ(view.height, 0);
  }
}

}  // namespace
