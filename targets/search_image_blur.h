// The blur of the image-target finder's search image: a separable 5-tap filter
// on bytes (the taps of vision::gaussian_kernel_5).
//
//   h(x, y) = min(255, (sum_t k_t · s(x + t - 2, y) + 128) >> 8)   (horizontal)
//   d(x, y) = min(255, (sum_t k_t · h(x, y + t - 2) + 128) >> 8)   (vertical)
//
// for every pixel at least 2 pixels inside the image; the 2-pixel border keeps
// the source's values. The sums are rounded half up once per pass and saturate
// at 255: the rounded taps may add up to more than 256 (sigma 1 gives 257), and
// a white pixel must stay white rather than wrap to black.
//
// Stateless; blur_search_image uses SSE2 where it is available and
// blur_search_image_scalar defines its bytes.
#ifndef ORBWEAVE_TARGETS_SEARCH_IMAGE_BLUR_H
#define ORBWEAVE_TARGETS_SEARCH_IMAGE_BLUR_H

#include "vision/image.h"

namespace slam {

// Blurs `source` into `destination` (same size, distinct pixels) through
// `work`, which holds the horizontal pass: at least source.width pixels wide
// and source.height rows high (its own stride). Images narrower or lower than
// 5 pixels are copied unchanged.
void blur_search_image(const vision::ImageSlice<unsigned char>& source, const unsigned char kernel[5],
                       const vision::ImageSlice<unsigned char>& work,
                       const vision::ImageSlice<unsigned char>& destination);
void blur_search_image_scalar(const vision::ImageSlice<unsigned char>& source, const unsigned char kernel[5],
                              const vision::ImageSlice<unsigned char>& work,
                              const vision::ImageSlice<unsigned char>& destination);

}  // namespace slam

#endif  // ORBWEAVE_TARGETS_SEARCH_IMAGE_BLUR_H
