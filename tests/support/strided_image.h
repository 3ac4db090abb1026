// Byte images with a row stride of the test's choosing, for checking that
// routines read rows through the stride and stay inside the pixels.
#ifndef ORBWEAVE_TESTS_SUPPORT_STRIDED_IMAGE_H
#define ORBWEAVE_TESTS_SUPPORT_STRIDED_IMAGE_H

#include <random>
#include <vector>

#include "vision/image.h"

namespace support {

// `height` rows of `width` pixels, `stride` apart, in a buffer of exactly
// stride * height bytes (no slack, unlike vision::Image), so that the sanitizer
// reports a read past the last row.
struct StridedImage {
  StridedImage(int width, int height, int stride)
      : width(width), height(height), stride(stride), pixels(static_cast<size_t>(stride) * height) {}
  vision::ImageSlice<unsigned char> view() {
    return vision::ImageSlice<unsigned char>(width, height, stride, pixels.data());
  }

  int width, height, stride;
  std::vector<unsigned char> pixels;
};

// Every byte, the gaps between rows included, uniform in 0..255.
inline void fill_random(StridedImage& image, std::mt19937& random) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (unsigned char& p : image.pixels) p = static_cast<unsigned char>(byte(random));
}

}  // namespace support

#endif  // ORBWEAVE_TESTS_SUPPORT_STRIDED_IMAGE_H
