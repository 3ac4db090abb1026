#include "targets/search_image_blur.h"

#include <random>

#include <gtest/gtest.h>

#include "tests/support/strided_image.h"
#include "vision/sift_descriptor.h"

namespace {

// Checks two implementations of a 5-tap separable blur, reached through one function pointer type,
// against a slow per-pixel model. The model recomputes five horizontal sums for each interior
// pixel, so it needs no scratch image, while the tested functions are handed one. Random images
// must match it byte for byte, and a white image covers saturation separately.
typedef void (*Blur)(const vision::ImageSlice<unsigned char>&, const unsigned char*,
                     const vision::ImageSlice<unsigned char>&, const vision::ImageSlice<unsigned char>&);

// The definition, pixel by pixel: the horizontal pass rounded to bytes, then
// the vertical pass over it, both saturating; the border keeps the source.
unsigned char reference(const vision::ImageSlice<unsigned char>& s, const unsigned char k[5], int x, int y) {
  // In a 5x5 image only pixel (2, 2) passes this test; a width or height of 4 leaves no interior,
  // so the result is the source.
  if (x < 2 || y < 2 || x >= s.width - 2 || y >= s.height - 2) return s(x, y);
  const auto h = [&](int row) {
    int sum = 0;
    for (int t = 0; t < 5; ++t) sum += k[t] * s(x + t - 2, row);
    return std::min(255, (sum + 128) >> 8);
  };
  int sum = 0;
  for (int t = 0; t < 5; ++t) sum += k[t] * h(y + t - 2);
  // Adding 128 before the shift rounds to nearest. With taps summing to 257, white gives 257 * 255
  // + 128 = 65663, which shifts to 256; without the clamp the cast would make that 0.
  return static_cast<unsigned char>(std::min(255, (sum + 128) >> 8));
}

TEST(SearchImageBlur, BothPathsFollowTheDefinitionOnOddSizesAndStrides) {
  std::mt19937 random(5);
  const struct {
    int width, height, stride;
  } sizes[] = {{640, 480, 644}, {37, 23, 41}, {5, 5, 5}, {16, 9, 16}, {29, 7, 33}, {4, 9, 4}, {9, 4, 12}};
  for (const float sigma : {1.0f, 0.5f, 2.0f, 0.0f}) {
    unsigned char kernel[5];
    vision::gaussian_kernel_5(kernel, sigma);
    for (const auto& size : sizes) {
      support::StridedImage source(size.width, size.height, size.stride);
      support::fill_random(source, random);
      // The output stride always differs from the source stride, so code that steps both images by
      // one stride fails here.
      support::StridedImage work(size.width, size.height, size.width), out(size.width, size.height, size.stride + 3);
      for (const Blur blur : {&slam::blur_search_image, &slam::blur_search_image_scalar}) {
        blur(source.view(), kernel, work.view(), out.view());
        for (int y = 0; y < size.height; ++y) {
          for (int x = 0; x < size.width; ++x) {
            ASSERT_EQ(out.view()(x, y), reference(source.view(), kernel, x, y))
                << size.width << "x" << size.height << " sigma " << sigma << " at " << x << "," << y;
          }
        }
      }
    }
  }
}

// The taps for sigma 1 sum to 257: white must stay white instead of wrapping
// to black.
TEST(SearchImageBlur, WhiteStaysWhite) {
  unsigned char kernel[5];
  vision::gaussian_kernel_5(kernel, 1.0f);
  ASSERT_EQ(kernel[0] + kernel[1] + kernel[2] + kernel[3] + kernel[4], 257);
  // Stride equals width, so the check over the whole output buffer meets no row padding.
  support::StridedImage source(48, 12, 48), work(48, 12, 48), out(48, 12, 48);
  for (unsigned char& p : source.pixels) p = 255;
  for (const Blur blur : {&slam::blur_search_image, &slam::blur_search_image_scalar}) {
    blur(source.view(), kernel, work.view(), out.view());
    for (const unsigned char p : out.pixels) ASSERT_EQ(p, 255);
  }
}

}  // namespace
