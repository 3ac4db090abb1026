// Byte images with a row stride of the test's choosing, for checking that
// routines read rows through the stride and stay inside the pixels.
#ifndef ORBWEAVE_TESTS_SUPPORT_STRIDED_IMAGE_H
#define ORBWEAVE_TESTS_SUPPORT_STRIDED_IMAGE_H

#include <random>
#include <vector>

#include "tools/scene/texture.h"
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

// An image of random size, width in [min_width, min_width + width_range) and
// height in [min_height, min_height + height_range), with 0 to max_pad bytes
// between rows, filled with random bytes or, when `textured`, with
// support::fill_texture: the inputs of the equality tests of vector routines.
inline StridedImage random_strided_image(std::mt19937& random, int min_width, int width_range, int min_height,
                                         int height_range, int max_pad, bool textured) {
  const int width = min_width + static_cast<int>(random() % width_range);
  const int height = min_height + static_cast<int>(random() % height_range);
  StridedImage image(width, height, width + static_cast<int>(random() % (max_pad + 1)));
  if (textured) {
    vision::ImageSlice<unsigned char> view = image.view();
    fill_texture(view, random());
  } else {
    fill_random(image, random);
  }
  return image;
}

}  // namespace support

#endif  // ORBWEAVE_TESTS_SUPPORT_STRIDED_IMAGE_H
