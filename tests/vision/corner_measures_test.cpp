#include "vision/corner_measures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/strided_image.h"
#include "tools/scene/texture.h"

namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_tensor(const vision::StructureTensor& a, const vision::StructureTensor& b) {
  return same_bits(a.a, b.a) && same_bits(a.b, b.b) && same_bits(a.c, b.c);
}

bool same_corner(const SIFT::DetectedCorner& a, const SIFT::DetectedCorner& b) {
  return a.x == b.x && a.y == b.y && a.level == b.level && same_bits(a.score, b.score);
}

// The tensor of every window that fits, for radii around the vector path's
// limit, on random and textured images of odd sizes and strides without slack:
// the vector sums against the scalar twin, bit for bit.
TEST(StructureTensor, VectorSumsMatchScalarTwin) {
  std::mt19937 rng(29);
  for (int trial = 0; trial < 24; ++trial) {
    support::StridedImage buffer = support::random_strided_image(rng, 3, 40, 3, 14, 8, trial % 2 == 0);
    const vision::ImageSlice<unsigned char> image = buffer.view();
    const int width = image.width, height = image.height;
    for (int radius = 0; radius <= 5; ++radius)
      for (int y = radius + 1; y < height - radius - 1; ++y)
        for (int x = radius + 1; x < width - radius - 1; ++x)
          ASSERT_TRUE(same_tensor(vision::structure_tensor(image, x, y, radius),
                                  vision::structure_tensor_scalar(image, x, y, radius)))
              << width << "x" << height << " r " << radius << " at " << x << "," << y;
  }
  // The largest sums: gradients of +-255 everywhere in the window.
  support::StridedImage stripes(16, 16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) stripes.pixels[y * 16 + x] = ((x / 2 + y / 2) % 2) ? 255 : 0;
  const vision::StructureTensor fast = vision::structure_tensor(stripes.view(), 7, 7, 3);
  EXPECT_TRUE(same_tensor(fast, vision::structure_tensor_scalar(stripes.view(), 7, 7, 3)));
  EXPECT_GT(fast.a, 0.2f);
}

// The filter keeps corners in order, drops those whose window leaves the image
// and those with a NaN measure.
TEST(CornerFilter, KeepsOrderDropsBordersAndNan) {
  const auto nan_patch = support::nan_shi_tomasi_image();
  const vision::Image<unsigned char>& image = *nan_patch;
  ASSERT_TRUE(std::isnan(vision::shi_tomasi_measure(vision::structure_tensor(image, 8, 8, 3))));
  const float harris = vision::harris_measure(vision::structure_tensor(image, 8, 8, 3));
  const float min_measure = 5.0f / 65025;
  ASSERT_GT(harris, min_measure);

  std::vector<SIFT::DetectedCorner> corners = {{3, 8, 1, 7}, {8, 8, 1, 7}, {8, 13, 1, 7}, {8.9f, 8, 1, 7}};
  vision::CornerFilter filter = {3, min_measure, false, false};
  std::vector<SIFT::DetectedCorner> kept = corners;
  kept.resize(vision::filter_corners(image, kept.data(), kept.size(), filter));
  ASSERT_EQ(kept.size(), 2u);  // x = 3 and y = height - 4 never fit radius 3
  EXPECT_TRUE(same_corner(kept[0], SIFT::DetectedCorner(8, 8, 1, harris)));
  EXPECT_TRUE(same_corner(kept[1], SIFT::DetectedCorner(8.9f, 8, 1, harris)));

  filter.ranking_shi_tomasi = true;  // NaN ranking measure
  kept = corners;
  EXPECT_EQ(vision::filter_corners(image, kept.data(), kept.size(), filter), 0u);
  filter = {3, min_measure, true, false};  // NaN threshold measure
  kept = corners;
  EXPECT_EQ(vision::filter_corners(image, kept.data(), kept.size(), filter), 0u);
}

// Ranking against std::sort with the same order, on lists of distinct scores
// (the radix sort), with ties, with 0 and -0, with NaN, short and long.
TEST(RankCorners, SameOrderAsStdSort) {
  std::mt19937 rng(31);
  vision::RankScratch scratch;
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (int trial = 0; trial < 60; ++trial) {
    const int count = trial % 3 == 0 ? static_cast<int>(rng() % 600) : 500 + static_cast<int>(rng() % 3000);
    std::vector<SIFT::DetectedCorner> corners;
    for (int i = 0; i < count; ++i) {
      float score = trial % 2 ? uniform(rng) * std::pow(10.0f, static_cast<float>(rng() % 12) - 6.0f)
                              : static_cast<float>(static_cast<int>(rng() % 100000) - 50000);
      corners.emplace_back(static_cast<float>(i % 640), static_cast<float>(i / 640), trial % 5, score);
    }
    if (count > 4) {
      switch (trial % 8) {
        case 2:
          corners[count / 2].score = corners[1].score;
          break;
        case 4:
          corners[1].score = 0.0f;
          corners[count - 1].score = -0.0f;
          break;
        case 6:
          corners[count / 3].score = std::numeric_limits<float>::quiet_NaN();
          break;
      }
    }
    std::vector<SIFT::DetectedCorner> expected = corners;
    std::sort(expected.begin(), expected.end(), SIFT::DescendingScore());
    vision::rank_corners(corners.data(), corners.data() + corners.size(), scratch);
    for (int i = 0; i < count; ++i) ASSERT_TRUE(same_corner(corners[i], expected[i])) << "trial " << trial << " " << i;
  }
}

}  // namespace
