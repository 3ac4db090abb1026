/*
 * Checks how size, stride and buffer of an image change together, what a refused size leaves
 * behind, and pixel access through a slice.
 */
#include "vision/image.h"

#include <stdexcept>

#include <TooN/TooN.h>
#include <gtest/gtest.h>

namespace {

TEST(Image, ResizeKeepsBufferForSamePixelCount) {
  vision::Image<unsigned char> image(40, 30);
  EXPECT_EQ(image.stride, 40);
  unsigned char* buffer = image.data;
  // Both shapes have 1200 pixels, so the pointer stays the same while the stride follows the new
  // width.
  image.resize(30, 40);
  EXPECT_EQ(image.data, buffer);
  EXPECT_EQ(image.width, 30);
  EXPECT_EQ(image.height, 40);
  EXPECT_EQ(image.stride, 30);
  image.resize(8, 8);
  EXPECT_EQ(image.width * image.height, 64);
  // Byte images carry 31 bytes of slack behind the last pixel; writing them is fine.
  image.data[64 + 30] = 1;
}

TEST(Image, NegativeSizesAreRefused) {
  EXPECT_THROW(vision::Image<unsigned char>(-1, 4), std::invalid_argument);
  vision::Image<unsigned char> image(4, 4);
  EXPECT_THROW(image.resize(4, -2), std::invalid_argument);
  // The refusal has to come before any field changes.
  EXPECT_EQ(image.width, 4);
  EXPECT_EQ(image.height, 4);
}

TEST(Image, GradientImageHasNoSlack) {
  vision::Image<TooN::Vector<2, float>> gradients(6, 6);
  EXPECT_EQ(gradients.stride, 6);
  gradients(5, 5) = TooN::makeVector(1.0f, 2.0f);
  EXPECT_EQ(gradients.slice()(5, 5)[1], 2.0f);
}

}  // namespace
