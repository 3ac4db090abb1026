/*
 * Fills two images from one seed and checks that they match and that their grey values reach at
 * least four of eight equal bins.
 */
#include "tools/scene/texture.h"

#include <gtest/gtest.h>

namespace {

TEST(TextureFixture, DeterministicAndVaried) {
  vision::Image<unsigned char> a(97, 61), b(97, 61);
  support::fill_texture(a, 3);
  support::fill_texture(b, 3);
  int histogram[8] = {};
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      ASSERT_EQ(a(x, y), b(x, y));
      ++histogram[a(x, y) / 32];
    }
  int used = 0;
  for (int n : histogram) used += n > 0;
  EXPECT_GE(used, 4);
}

}  // namespace
