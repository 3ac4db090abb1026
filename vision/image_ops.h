// Pixel routines on grey images: camera-frame conversion to grey, 2x2
// half-sampling and the separable Gaussian blur into doubles.
//
// All functions are stateless and re-entrant. Destinations are sized by the
// caller; sizes are not checked against the buffers behind the pointers. Only the
// pixels inside a destination's width x height are written.
//
// The vectorised routines (half_sample, rgba32_to_gray) have scalar twins that
// define their results bit for bit; the dispatching names pick SSE2 where it is
// available.
#ifndef ORBWEAVE_VISION_IMAGE_OPS_H
#define ORBWEAVE_VISION_IMAGE_OPS_H

#include <cstdint>

#include "vision/image.h"

namespace vision {

// 2x2 box half-sampling:
//   dst(i, j) = (s(2i, 2j) + s(2i+1, 2j) + s(2i, 2j+1) + s(2i+1, 2j+1)) >> 2,
// the floor of the mean. Reads the source's size and stride and the destination's
// stride; writes floor(width/2) x floor(height/2) pixels (the destination's own
// width and height are not read). The last column of an odd width and the last
// row of an odd height do not contribute.
void half_sample(const ImageSlice<unsigned char>& source, const ImageSlice<unsigned char>& destination);
void half_sample_scalar(const ImageSlice<unsigned char>& source,
                        const ImageSlice<unsigned char>& destination);

// The three frame conversions read a contiguous frame of destination.width x
// destination.height pixels (rows back to back) and write the destination
// through its stride. A null pixel pointer, or a destination without pixels or
// with a side beyond kMaxFrameSide (vision/image.h), changes nothing.

// 16-bit RGB 565 (native byte order): channels expanded to 8 bits by bit
// replication, grey = (R8 + G8 + B8) / 3 truncated.
void rgb565_to_gray(const uint16_t* pixels, const ImageSlice<unsigned char>& destination);

// 32-bit pixels (e.g. BGRA 8888): the first three bytes b0, b1, b2 of every pixel
// count with equal weight, the fourth is ignored. Two formulas are used:
//   group formula  (85*b0 + 85*b1 + 85*b2) >> 8   (white gives 254),
//   exact formula  (b0 + b1 + b2) / 3             (white gives 255).
// Contiguous destination (stride == width), n = width*height pixels: the first
// 8*floor(n/8) pixels use the group formula, the rest the exact one. Otherwise,
// with c = (width + 15) / width, rows 0 .. height-c-1 use the group formula and
// the last min(c, height) rows the exact one.
void rgba32_to_gray(const unsigned char* pixels, const ImageSlice<unsigned char>& destination);
void rgba32_to_gray_scalar(const unsigned char* pixels, const ImageSlice<unsigned char>& destination);

// 8-bit grey values (e.g. the luma plane at the start of an NV21 frame).
void copy_gray(const unsigned char* pixels, const ImageSlice<unsigned char>& destination);

// Separable Gaussian blur into `output`, width*height doubles with rows back to
// back. The source is read through its stride.
//   k = 2*ceil(2*sigma) + 1 taps, reduced to (width-1)|1 and then (height-1)|1
//   when it does not fit, h = k/2,
//   w_i = exp(-(i-h)^2 / (2 sigma^2)) / S,  S = sum of the unnormalised taps,
// borders mirrored without repeating the edge pixel (m(-1) = 1). The horizontal
// pass writes `output`, the vertical pass runs in place with a ring buffer of
// h+1 values per column. A sigma that is not positive (or NaN), or so small that
// its square is 0, copies the pixels unblurred. An empty source or a null output
// does nothing.
void gaussian_blur(const ImageSlice<unsigned char>& source, double* output, double sigma);

}  // namespace vision

#endif  // ORBWEAVE_VISION_IMAGE_OPS_H
