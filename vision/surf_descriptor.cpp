/*
 * Turns an image corner into a 32-byte binary descriptor by comparing pairs of smoothed pixels at
 * offsets rotated to the corner's own orientation. A pyramid is handed over first; each request
 * then smooths the corner's level if no earlier request has done so, tests the border, finds the
 * orientation on the smoothed view and packs 256 comparisons into bytes. Smoothing has a scalar
 * path and an SSE2 path, which share the scalar loops for leftover columns and must agree byte for
 * byte. The cached views point into one work buffer per level and hold until another pyramid is
 * set.
 */
#include "vision/surf_descriptor.h"

#include <cmath>
#include <cstring>

#include <boost/make_shared.hpp>

#include "config/config.h"
#include "vision/pyramid.h"
#include "vision/sift_descriptor.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vision {
namespace SURF {

// The row order is part of the descriptor format: rows 8j to 8j + 7 fill byte j, so moving or
// changing a row makes new descriptors incomparable with those computed before. The farthest
// offset, (-13, -13), lies about 18.4 pixels out, and the border test in compute leaves room for
// just that; a longer offset needs a wider border.
const signed char pattern[256][4] = {
    {8, -3, 9, 5}, {4, 2, 7, -12}, {-11, 9, -8, 2}, {7, -12, 12, -13},
    {2, -13, 2, 12}, {1, -7, 1, 6}, {-2, -10, -2, -4}, {-13, -13, -11, -8},
    {-13, -3, -12, -9}, {10, 4, 11, 9}, {-13, -8, -8, -9}, {-11, 7, -9, 12},
    {7, 7, 12, 6}, {-4, -5, -3, 0}, {-13, 2, -12, -3}, {-9, 0, -7, 5},
    {12, -6, 12, -1}, {-3, 6, -2, 12}, {-6, -13, -4, -8}, {11, -13, 12, -8},
    {4, 7, 5, 1}, {5, -3, 10, -3}, {3, -7, 6, 12}, {-8, -7, -6, -2},
    {-2, 11, -1, -10}, {-13, 12, -8, 10}, {-7, 3, -5, -3}, {-4, 2, -3, 7},
    {-10, -12, -6, 11}, {5, -12, 6, -7}, {5, -6, 7, -1}, {1, 0, 4, -5},
    {9, 11, 11, -13}, {4, 7, 4, 12}, {2, -1, 4, 4}, {-4, -12, -2, 7},
    {-8, -5, -7, -10}, {4, 11, 9, 12}, {0, -8, 1, -13}, {-13, -2, -8, 2},
    {-3, -2, -2, 3}, {-6, 9, -4, -9}, {8, 12, 10, 7}, {0, 9, 1, 3},
    {7, -5, 11, -10}, {-13, -6, -11, 0}, {10, 7, 12, 1}, {-6, -3, -6, 12},
    {10, -9, 12, -4}, {-13, 8, -8, -12}, {-13, 0, -8, -4}, {3, 3, 7, 8},
    {5, 7, 10, -7}, {-1, 7, 1, -12}, {3, -10, 5, 6}, {2, -4, 3, -10},
    {-13, 0, -13, 5}, {-13, -7, -12, 12}, {-13, 3, -11, 8}, {-7, 12, -4, 7},
    {6, -10, 12, 8}, {-9, -1, -7, -6}, {-2, -5, 0, 12}, {-12, 5, -7, 5},
    {3, -10, 8, -13}, {-7, -7, -4, 5}, {-3, -2, -1, -7}, {2, 9, 5, -11},
    {-11, -13, -5, -13}, {-1, 6, 0, -1}, {5, -3, 5, 2}, {-4, -13, -4, 12},
    {-9, -6, -9, 6}, {-12, -10, -8, -4}, {10, 2, 12, -3}, {7, 12, 12, 12},
    {-7, -13, -6, 5}, {-4, 9, -3, 4}, {7, -1, 12, 2}, {-7, 6, -5, 1},
    {-13, 11, -12, 5}, {-3, 7, -2, -6}, {7, -8, 12, -7}, {-13, -7, -11, -12},
    {1, -3, 12, 12}, {2, -6, 3, 0}, {-4, 3, -2, -13}, {-1, -13, 1, 9},
    {7, 1, 8, -6}, {1, -1, 3, 12}, {9, 1, 12, 6}, {-1, -9, -1, 3},
    {-13, -13, -10, 5}, {7, 7, 10, 12}, {12, -5, 12, 9}, {6, 3, 7, 11},
    {5, -13, 6, 10}, {2, -12, 2, 3}, {3, 8, 4, -6}, {2, 6, 12, -13},
    {9, -12, 10, 3}, {-8, 4, -7, 9}, {-11, 12, -4, -6}, {1, 12, 2, -8},
    {6, -9, 7, -4}, {2, 3, 3, -2}, {6, 3, 11, 0}, {3, -3, 8, -8},
    {7, 8, 9, 3}, {-11, -5, -6, -4}, {-10, 11, -5, 10}, {-5, -8, -3, 12},
    {-10, 5, -9, 0}, {8, -1, 12, -6}, {4, -6, 6, -11}, {-10, 12, -8, 7},
    {4, -2, 6, 7}, {-2, 0, -2, 12}, {-5, -8, -5, 2}, {7, -6, 10, 12},
    {-9, -13, -8, -8}, {-5, -13, -5, -2}, {8, -8, 9, -13}, {-9, -11, -9, 0},
    {1, -8, 1, -2}, {7, -4, 9, 1}, {-2, 1, -1, -4}, {11, -6, 12, -11},
    {-12, -9, -6, 4}, {3, 7, 7, 12}, {5, 5, 10, 8}, {0, -4, 2, 8},
    {-9, 12, -5, -13}, {0, 7, 2, 12}, {-1, 2, 1, 7}, {5, 11, 7, -9},
    {3, 5, 6, -8}, {-13, -4, -8, 9}, {-5, 9, -3, -3}, {-4, -7, -3, -12},
    {6, 5, 8, 0}, {-7, 6, -6, 12}, {-13, 6, -5, -2}, {1, -10, 3, 10},
    {4, 1, 8, -4}, {-2, -2, 2, -13}, {2, -12, 12, 12}, {-2, -13, 0, -6},
    {4, 1, 9, 3}, {-6, -10, -3, -5}, {-3, -13, -1, 1}, {7, 5, 12, -11},
    {4, -2, 5, -7}, {-13, 9, -9, -5}, {7, 1, 8, 6}, {7, -8, 7, 6},
    {-7, -4, -7, 1}, {-8, 11, -7, -8}, {-13, 6, -12, -8}, {2, 4, 3, 9},
    {10, -5, 12, 3}, {-6, -5, -6, 7}, {8, -3, 9, -8}, {2, -12, 2, 8},
    {-11, -2, -10, 3}, {-12, -13, -7, -9}, {-11, 0, -10, -5}, {5, -3, 11, 8},
    {-2, -13, -1, 12}, {-1, -8, 0, 9}, {-13, -11, -12, -5}, {-10, -2, -10, 11},
    {-3, 9, -2, -13}, {2, -3, 3, 2}, {-9, -13, -4, 0}, {-4, 6, -3, -10},
    {-4, 12, -2, -7}, {-6, -11, -4, 9}, {6, -3, 6, 11}, {-13, 11, -5, 5},
    {11, 11, 12, 6}, {7, -5, 12, -2}, {-1, 12, 0, 7}, {-4, -8, -3, -2},
    {-7, 1, -6, 7}, {-13, -12, -8, -13}, {-7, -2, -6, -8}, {-8, 5, -6, -9},
    {-5, -1, -4, 5}, {-13, 7, -8, 10}, {1, 5, 5, -13}, {1, 0, 10, -13},
    {9, 12, 10, -1}, {5, -8, 10, -9}, {-1, 11, 1, -13}, {-9, -3, -6, 2},
    {-1, -10, 1, 12}, {-13, 1, -8, -10}, {8, -11, 10, -6}, {2, -13, 3, -6},
    {7, -13, 12, -9}, {-10, -10, -5, -7}, {-10, -8, -8, -13}, {4, -6, 8, 5},
    {3, 12, 8, -13}, {-4, 2, -3, -3}, {5, -13, 10, -12}, {4, -13, 5, -1},
    {-9, 9, -4, 3}, {0, 3, 3, -9}, {-12, 1, -6, 1}, {3, 2, 4, -8},
    {-10, -10, -10, 9}, {8, -13, 12, 12}, {-8, -12, -6, -5}, {2, 2, 3, 7},
    {10, 6, 11, -8}, {6, 8, 8, -12}, {-7, 10, -6, 5}, {-3, -9, -3, 9},
    {-1, -13, -1, 5}, {-3, -7, -3, 4}, {-8, -2, -8, 3}, {4, 2, 12, 12},
    {2, -5, 3, 11}, {6, -9, 11, -13}, {3, -1, 7, 12}, {11, -1, 12, 4},
    {-3, 0, -3, 6}, {4, -11, 4, 12}, {2, -4, 2, 1}, {-10, -6, -8, 1},
    {-13, 7, -11, 1}, {-13, 12, -11, -13}, {6, 0, 11, -13}, {0, -1, 1, 4},
    {-13, 3, -9, -2}, {-9, 8, -6, -3}, {-13, -6, -8, -2}, {5, -9, 8, 10},
    {2, 7, 3, -9}, {-1, -6, -1, -1}, {9, 5, 11, -2}, {11, -3, 12, -8},
    {3, 0, 3, 5}, {-1, 4, 0, 10}, {3, -6, 4, 5}, {-13, 0, -10, 5},
    {5, 8, 12, 11}, {8, 9, 9, -6}, {7, -4, 8, -12}, {-10, 4, -10, 9},
    {7, 3, 12, 4}, {9, -7, 10, -2}, {7, 0, 12, -2}, {-1, -6, 0, -11},
};

namespace {

// One rounded product of the smoothing kernel.
inline int rounded_product(int tap, int value) { return (tap * value + 128) >> 8; }

// The five rounded products added with saturation: with kernels whose rounded
// taps sum above 256, modulo addition would turn white into black.
inline unsigned char smooth5(const unsigned char kernel[5], int v0, int v1, int v2, int v3, int v4) {
  // One product is at most (255 * 255 + 128) >> 8 = 254, so only the sum can pass 255, reaching
  // 1270 at the most.
  const int sum = rounded_product(kernel[0], v0) + rounded_product(kernel[1], v1) + rounded_product(kernel[2], v2) +
                  rounded_product(kernel[3], v3) + rounded_product(kernel[4], v4);
  return static_cast<unsigned char>(sum > 255 ? 255 : sum);
}

// Output o is centred on input column o + 2, so the result sits two columns to the left and ends
// at column width - 5. The top and bottom two rows are filtered as well, because the vertical pass
// reads them as neighbours. A caller that has already written the leading columns passes their
// number as first_output.
void horizontal_scalar(const ImageSlice<unsigned char>& level, const unsigned char kernel[5],
                       const ImageSlice<unsigned char>& work, int first_output) {
  for (int row = 0; row < level.height; ++row) {
    const unsigned char* in = level.row(row);
    unsigned char* out = work.row(row);
    for (int o = first_output; o < level.width - 4; ++o) {
      out[o] = smooth5(kernel, in[o], in[o + 1], in[o + 2], in[o + 3], in[o + 4]);
    }
  }
}

// In place down each column, keeping the two rows above the output row, whose
// bytes have been overwritten already.
void vertical_scalar(const ImageSlice<unsigned char>& work, int width, int height, const unsigned char kernel[5],
                     int first_column) {
  for (int col = first_column; col < width; ++col) {
    int above2 = work(col, 0), above1 = work(col, 1);
    // Rows 2 to height - 3 are those with all five inputs present; the two rows at either end keep
    // their horizontal result only.
    for (int r = 2; r < height - 2; ++r) {
      // The centre is saved before its pixel is overwritten, since the next two output rows still
      // need the old value. Rows r + 1 and r + 2 have not been overwritten yet and can be read
      // directly.
      const int centre = work(col, r);
      work(col, r) = smooth5(kernel, above2, above1, centre, work(col, r + 1), work(col, r + 2));
      above2 = above1;
      above1 = centre;
    }
  }
}

// Five taps need five samples in each direction: a 5 x 5 level still yields one pixel, a 4 x 9
// level none.
bool too_small(const ImageSlice<unsigned char>& level) { return level.width < 5 || level.height < 5; }

// Only the rows are offset here: the vertical pass stores each result in its own row, while the
// horizontal pass has already moved column 2 to column 0. A 640 x 480 level gives a 636 x 476
// view. The view points at work's pixels, so writing to work again changes what it shows.
ImageSlice<unsigned char> interior_view(const ImageSlice<unsigned char>& level, const ImageSlice<unsigned char>& work) {
  if (too_small(level)) return ImageSlice<unsigned char>(0, 0, work.stride, work.data);
  return ImageSlice<unsigned char>(level.width - 4, level.height - 4, work.stride, work.row(2));
}

#if defined(__SSE2__)
// Rounded products of eight 16-bit values with one tap.
inline __m128i rounded_products(__m128i values, __m128i tap) {
  // The product plus rounding is at most 65153 and fits 16 unsigned bits. The shift must be
  // logical, because an arithmetic one would treat values above 32767 as negative.
  return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(values, tap), _mm_set1_epi16(128)), 8);
}

// Eight outputs from the five tap-aligned inputs; packus saturates at 255.
inline __m128i smooth8(const __m128i taps[5], __m128i v0, __m128i v1, __m128i v2, __m128i v3, __m128i v4) {
  __m128i sum = rounded_products(v0, taps[0]);
  sum = _mm_add_epi16(sum, rounded_products(v1, taps[1]));
  sum = _mm_add_epi16(sum, rounded_products(v2, taps[2]));
  sum = _mm_add_epi16(sum, rounded_products(v3, taps[3]));
  sum = _mm_add_epi16(sum, rounded_products(v4, taps[4]));
  // The sums stay at or below 1270, so the 16-bit additions cannot wrap and packus, which reads
  // its input as signed, sees the true values. Both halves of the result hold the same eight
  // bytes; callers store the low half.
  return _mm_packus_epi16(sum, sum);
}

// Reads exactly eight bytes and widens them with zeros to 16 bits, the width the products need.
inline __m128i load8(const unsigned char* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
#endif

}  // namespace

ImageSlice<unsigned char> smooth_level_scalar(const ImageSlice<unsigned char>& level, const unsigned char kernel[5],
                                              const ImageSlice<unsigned char>& work) {
  if (too_small(level)) return interior_view(level, work);
  // The horizontal pass has to come first, as it fills work for the vertical pass to filter in
  // place. The vertical pass gets width - 4 columns, because the horizontal one writes nothing
  // beyond them.
  horizontal_scalar(level, kernel, work, 0);
  vertical_scalar(work, level.width - 4, level.height, kernel, 0);
  return interior_view(level, work);
}

ImageSlice<unsigned char> smooth_level(const ImageSlice<unsigned char>& level, const unsigned char kernel[5],
                                       const ImageSlice<unsigned char>& work) {
#if defined(__SSE2__)
  // This test must precede the vertical loop, which loads rows 0 to 3 without checking that they
  // exist.
  if (too_small(level)) return interior_view(level, work);
  // Eight outputs per step; blocks never read or write outside the rows, and
  // the scalar twin finishes the columns that do not fill a block.
  // BM_SurfDescriptorPerCorner measures the first-use smoothing.
  __m128i taps[5];
  for (int t = 0; t < 5; ++t) taps[t] = _mm_set1_epi16(kernel[t]);
  const int width = level.width, height = level.height, outputs = width - 4;
  // Block b reads bytes 8b to 8b + 15, and the last block must end inside the row. Width 640 gives
  // 624 / 8 + 1 = 79 blocks for outputs 0 to 631, leaving 632 to 635 to the scalar loop; below
  // width 16 the scalar loop does them all.
  const int horizontal_blocks = width >= 16 ? (width - 16) / 8 + 1 : 0;  // a block reads 16 bytes
  for (int row = 0; row < height; ++row) {
    const unsigned char* in = level.row(row);
    unsigned char* out = work.row(row);
    for (int b = 0; b < horizontal_blocks; ++b) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * b));
      const __m128i zero = _mm_setzero_si128();
      // Shifting the register right by t bytes lines input o + t up with output o, so one load
      // serves all five taps.
      const __m128i result =
          smooth8(taps, _mm_unpacklo_epi8(bytes, zero), _mm_unpacklo_epi8(_mm_srli_si128(bytes, 1), zero),
                  _mm_unpacklo_epi8(_mm_srli_si128(bytes, 2), zero), _mm_unpacklo_epi8(_mm_srli_si128(bytes, 3), zero),
                  _mm_unpacklo_epi8(_mm_srli_si128(bytes, 4), zero));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * b), result);
    }
  }
  horizontal_scalar(level, kernel, work, 8 * horizontal_blocks);

  // Vertical pass on strips of eight columns, the five input rows held in
  // registers so that each output row can overwrite its own input.
  const int strips = outputs / 8;
  for (int s = 0; s < strips; ++s) {
    unsigned char* column = work.data + 8 * s;
    const std::ptrdiff_t stride = work.stride;
    __m128i v0 = load8(column), v1 = load8(column + stride), v2 = load8(column + 2 * stride),
            v3 = load8(column + 3 * stride), v4;
    for (int r = 2; r < height - 2; ++r) {
      // Row r + 2 is loaded before row r is stored, and the registers still hold rows r - 2 and r
      // - 1 as they were before being overwritten. Reloading those from memory would feed finished
      // output back into the filter.
      v4 = load8(column + (r + 2) * stride);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(column + r * stride), smooth8(taps, v0, v1, v2, v3, v4));
      v0 = v1;
      v1 = v2;
      v2 = v3;
      v3 = v4;
    }
  }
  // Fewer than eight columns remain, and another strip would store past the last output column.
  vertical_scalar(work, outputs, height, kernel, 8 * strips);
  return interior_view(level, work);
#else
  return smooth_level_scalar(level, kernel, work);
#endif
}

// ---------------------------------------------------------------------------
// Computer<32>

namespace {

// The pattern as floats (exact), converted once: the per-test conversions were a
// quarter of a descriptor's cost (BM_SurfDescriptorPerCornerSmoothed).
struct FloatPattern {
  float tests[256][4];
  FloatPattern() {
    for (int k = 0; k < 256; ++k)
      for (int i = 0; i < 4; ++i) tests[k][i] = pattern[k][i];
  }
};

// The table is built on the first call and shared by all computers; the language guarantees a
// single construction even if several threads arrive together.
const FloatPattern& float_pattern() {
  static const FloatPattern table;
  return table;
}

}  // namespace

// Holds the current pyramid and, for each level, a flag, a buffer and a view. A set flag promises
// that the view shows that level of the current pyramid, smoothed; set_pyramid clears the flags
// and blurred_level sets them.
class Computer<32>::Impl {
 public:
  Impl() : blurred{} {}

  void set_pyramid(const boost::shared_ptr<SIFT::Pyramid>& new_pyramid) {
    pyramid = new_pyramid;
    if (pyramid) {
      // Every level uses a buffer of level-0 size; buffers never shrink below it.
      const int width = pyramid->levels[0].image.width + 3;
      const int height = pyramid->levels[0].image.height;
      // Sizing all buffers from level 0 relies on no other level being larger. A resize may leave
      // old views pointing at freed pixels, but clearing the flags below makes blurred_level
      // replace each view before it is read.
      for (Image<unsigned char>& buffer : work) {
        if (buffer.width < width || buffer.height < height) buffer.resize(width, height);
      }
    }
    // The flags are cleared even when the same pyramid is set again, so a caller that changes its
    // pixels in place must call this to have them smoothed anew.
    for (bool& flag : blurred) flag = false;
  }

  // The caller must already have checked that a pyramid is set and that level is in range, as
  // compute does.
  const ImageSlice<unsigned char>& blurred_level(int level) {
    if (!blurred[level]) {
      // Sigma is read when a level is first needed, so a changed setting does not reach levels
      // already smoothed until the next set_pyramid.
      const double sigma = slam::global_config.get_double("vision.orb.blur_sigma", 0.71);
      unsigned char kernel[5];
      gaussian_kernel_5(kernel, static_cast<float>(sigma));
      levels[level] = smooth_level(pyramid->levels[level].image, kernel, work[level]);
      // Set last, so that an exception in the steps above leaves the level marked as not done.
      blurred[level] = true;
    }
    return levels[level];
  }

  bool compute(const SIFT::DetectedCorner& corner, unsigned char descriptor[kBytes]) {
    const int level = corner.level;
    if (!pyramid || level < 0 || level >= SIFT::Pyramid::kNumLevels) return false;
    // This runs before the border test, so even a corner that is then rejected can trigger the
    // smoothing of its level.
    const ImageSlice<unsigned char>& view = blurred_level(level);

    // Border on the integer parts, compared as floats so that NaN fails.
    const ImageSlice<unsigned char>& source = pyramid->levels[level].image;
    const float xi = std::trunc(corner.x), yi = std::trunc(corner.y);
    // For a unit direction this keeps every test point inside the view, whose last column is width
    // - 5. With x at least 21, cx is at least 19.5 and a point 18.4 away lands at 1.1 or more;
    // with x below width - 21, it stays below width - 4.1. Infinite positions fail too, so the
    // integer casts below get values in range.
    if (!(xi >= 21 && yi >= 21 && xi <= source.width - 22 && yi <= source.height - 22)) return false;

    // The view starts at level pixel (2, 2).
    const TooN::Vector<2> direction = intensity_centroid_direction(
        view, static_cast<int>(corner.x - 2.0f), static_cast<int>(corner.y - 2.0f));
    // A disc without intensity moments has no orientation: no descriptor.
    if (!std::isfinite(direction[0]) || !std::isfinite(direction[1])) return false;
    const float c = static_cast<float>(direction[0]), s = static_cast<float>(direction[1]);
    // The added 0.5 turns the truncating casts in the loop into rounding to the nearest pixel: x =
    // 100.75 gives cx = 99.25, hence column 99 for a zero offset. Working in double leaves a
    // single rounding to float.
    const float cx = static_cast<float>(static_cast<double>(corner.x) - 2.0 + 0.5);
    const float cy = static_cast<float>(static_cast<double>(corner.y) - 2.0 + 0.5);

    const FloatPattern& tests = float_pattern();
    unsigned char bytes[kBytes];
    for (int j = 0; j < kBytes; ++j) {
      // Bits are or-ed in without a branch: the comparisons are coin flips
      // (BM_SurfDescriptorPerCornerSmoothed).
      unsigned byte = 0;
      for (int i = 0; i < 8; ++i) {
        const float* test = tests.tests[8 * j + i];
        // For a corner at (100, 100), cx = cy = 98.5. Test 0 has offsets (8, -3) and (9, 5): with
        // (c, s) = (1, 0) they fall on view pixels (106, 95) and (107, 103); with (0, 1), a
        // quarter turn, the first falls on (101, 106).
        const int column1 = static_cast<int>(cx + c * test[0] - s * test[1]);
        const int row1 = static_cast<int>(cy + s * test[0] + c * test[1]);
        const int column2 = static_cast<int>(cx + c * test[2] - s * test[3]);
        const int row2 = static_cast<int>(cy + s * test[2] + c * test[3]);
        // The comparison is strict, so equal pixels give 0. Bits fill from the lowest up: test 10
        // is bit 2 of byte 1.
        byte |= static_cast<unsigned>(view(column1, row1) < view(column2, row2)) << i;
      }
      bytes[j] = static_cast<unsigned char>(byte);
    }
    // Every failure has returned by now, so the caller's array is written whole or not at all.
    std::memcpy(descriptor, bytes, kBytes);
    return true;
  }

  bool blurred[SIFT::Pyramid::kNumLevels];
  // Each level has its own buffer because the views of several levels stay in use side by side.
  Image<unsigned char> work[SIFT::Pyramid::kNumLevels];
  ImageSlice<unsigned char> levels[SIFT::Pyramid::kNumLevels];
  // Shared ownership keeps the level images alive between calls, as a later corner may be the
  // first of its level and need them.
  boost::shared_ptr<SIFT::Pyramid> pyramid;
};

Computer<32>::Computer() : impl_(boost::make_shared<Impl>()) {}

Computer<32>::Computer(const boost::shared_ptr<SIFT::Pyramid>& pyramid) : impl_(boost::make_shared<Impl>()) {
  impl_->set_pyramid(pyramid);
}

// Acts on the shared Impl, so copies of this computer switch to the new pyramid as well.
void Computer<32>::set_pyramid(const boost::shared_ptr<SIFT::Pyramid>& pyramid) { impl_->set_pyramid(pyramid); }

bool Computer<32>::compute(const SIFT::DetectedCorner& corner, unsigned char descriptor[kBytes]) {
  return impl_->compute(corner, descriptor);
}

}  // namespace SURF
}  // namespace vision
