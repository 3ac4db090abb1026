/*
 * Turns grey patches into 320-bit one-hot descriptors and finds the orientations that make such
 * patches comparable under rotation. For a corner, the ring around it gives a direction, the patch
 * is resampled along that direction, and compute() sorts its pixels into five bins set by the
 * patch's own mean and spread. The remaining descriptor methods are bit operations on the five
 * masks or convert them to and from bytes. The disc orientation and the Gaussian kernel are
 * separate helpers that use no descriptor.
 */
#include "vision/sift_descriptor.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "vision/warped_patch.h"

namespace vision {

namespace {

inline int clamp_byte(int value) { return value < 0 ? 0 : (value > 255 ? 255 : value); }

// Rounding halving average, as the vector instructions compute it.
inline int halving_average(int a, int b) { return (a + b + 1) >> 1; }

// The 16 offsets of the radius-3 ring, in ring order.
const int kRing[16][2] = {{-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}, {0, 3},  {1, 3},   {2, 2},
                          {3, 1},   {3, 0},  {3, -1}, {2, -2}, {1, -3}, {0, -3}, {-1, -3}, {-2, -2}};

struct DiscTable {
  int extents[16];
  DiscTable() {
    for (int v = 0; v <= 11; ++v) extents[v] = static_cast<int>(std::lround(std::sqrt(225.0 - v * v)));
    // Rows 11..15 mirror the columns, so that the disc is symmetric in u and v.
    int k = 0;
    // `k` walks the columns from the centre outwards and stops at the last one of each run of
    // equal extents, which is how far the mirrored row reaches. Columns 0 to 3 have extent 15, so
    // row 15 gets 3; columns 4 to 6 have 14, so row 14 gets 6.
    for (int v = 15; v >= 11; --v) {
      while (extents[k] == extents[k + 1]) ++k;
      extents[v] = k;
      ++k;
    }
  }
};

const DiscTable& disc_table() {
  static const DiscTable table;  // built once, thread-safe
  return table;
}

}  // namespace

// ---------------------------------------------------------------------------
// SIFTDescriptor

void SIFTDescriptor::compute(const ImageSlice<unsigned char>& patch, int& index) {
  int sum = 0;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) sum += patch(c, r);
  const int mean = (sum + 32) >> 6;

  index = 0;
  const int probes[6][2] = {{1, 1}, {3, 1}, {4, 3}, {4, 4}, {1, 6}, {3, 6}};
  for (int k = 0; k < 6; ++k) {
    if (patch(probes[k][0], probes[k][1]) > mean) index |= 1 << k;
  }

  // Spread: per column a fixed tree of rounding halving averages of the squared
  // deviations, then the rounded mean of the eight columns.
  int column_sum = 0;
  for (int c = 0; c < 8; ++c) {
    int d[8];
    for (int r = 0; r < 8; ++r) {
      const int deviation = std::abs(patch(c, r) - mean);
      d[r] = deviation * deviation;
    }
    // Each average rounds up, so the nesting order is part of the result: a column with squared
    // deviations 1, 0, 0, 0, 0, 0, 0, 0 yields 1, not 1/8. Another grouping or a plain mean could
    // shift the thresholds and change the stored bits.
    column_sum += halving_average(halving_average(halving_average(d[0], d[1]), halving_average(d[2], d[3])),
                                  halving_average(halving_average(d[4], d[5]), halving_average(d[6], d[7])));
  }
  const int variance = (column_sum + 4) >> 3;
  const int spread = static_cast<int>(std::lround(std::sqrt(2.25f * static_cast<float>(variance))));

  // With mean 100 and spread 9 the width is 4 and the offset 2, giving thresholds 94, 98, 102 and
  // 106. A flat patch has width and offset 0, so all four equal the mean and every pixel lands in
  // bin 4.
  const int width = (2 + 2 * spread) / 5;
  const int offset = (2 + 2 * spread) / 10;
  const int t1 = clamp_byte(mean - offset - width);
  const int t2 = clamp_byte(mean - offset);
  const int t3 = clamp_byte(mean - offset + width);
  const int t4 = clamp_byte(mean - offset + 2 * width);

  for (int m = 0; m < 5; ++m) masks[m] = 0;
  for (int c = 0; c < 8; ++c) {
    std::uint64_t column_bits = 0;  // S_c of the class comment
    for (int r = 0; r < 8; ++r) {
      const int p = patch(c, r);
      const int bin = p >= t4 ? 4 : p >= t3 ? 3 : p >= t2 ? 2 : p >= t1 ? 1 : 0;
      // Each pixel sets exactly one bit, so a computed descriptor has 64 set bits. Row 2 in bin 3
      // sets bit 5·5 + 3 = 28, which the loop below moves to bit 4 of this column's byte in mask
      // 1; a mask therefore does not stand for one bin.
      column_bits |= std::uint64_t(1) << (5 * (7 - r) + bin);
    }
    for (int m = 0; m < 5; ++m) {
      masks[m] |= ((column_bits >> (8 * (4 - m))) & 0xff) << (8 * c);
    }
  }
}

void SIFTDescriptor::clear() {
  for (std::uint64_t& mask : masks) mask = 0;
}

int SIFTDescriptor::count_common_bits(const SIFTDescriptor& other) const {
  int count = 0;
  for (int m = 0; m < 5; ++m) count += __builtin_popcountll(masks[m] & other.masks[m]);
  return count;
}

void SIFTDescriptor::intersect(const SIFTDescriptor& other) {
  for (int m = 0; m < 5; ++m) masks[m] &= other.masks[m];
}

// The 64 pixels times five bins fill all 320 bits, so there are no padding bits to preserve.
// Common bits between an inverted computed descriptor and another computed one count the pixels
// whose bins differ.
void SIFTDescriptor::invert() {
  for (std::uint64_t& mask : masks) mask = ~mask;
}

void SIFTDescriptor::to_bytes(unsigned char bytes[kBytes]) const {
  // Shifting instead of copying memory fixes the byte order whatever the machine's own; from_bytes
  // reverses it the same way.
  for (int m = 0; m < 5; ++m)
    for (int j = 0; j < 8; ++j) bytes[8 * m + j] = static_cast<unsigned char>(masks[m] >> (8 * j));
}

void SIFTDescriptor::from_bytes(const unsigned char bytes[kBytes]) {
  for (int m = 0; m < 5; ++m) {
    masks[m] = 0;
    for (int j = 0; j < 8; ++j) masks[m] |= std::uint64_t(bytes[8 * m + j]) << (8 * j);
  }
}

// ---------------------------------------------------------------------------

bool extract_oriented_patch(const ImageSlice<unsigned char>& level, float x, float y,
                            SIFTDescriptor& descriptor, int& index, TooN::Vector<2>& direction) {
  // Rounded in floating point first, so a NaN or huge position fails the test
  // instead of being converted to an integer.
  const float rx = std::round(x), ry = std::round(y);
  if (!(rx >= 3 && ry >= 3 && rx <= level.width - 4 && ry <= level.height - 4)) return false;
  const int ix = static_cast<int>(rx), iy = static_cast<int>(ry);

  int gx = 0, gy = 0;
  // The ring offsets sum to zero on both axes, so a constant added to the brightness cancels out
  // of the direction.
  for (const auto& offset : kRing) {
    const int value = level(ix + offset[0], iy + offset[1]);
    gx += offset[0] * value;
    gy += offset[1] * value;
  }
  // A flat ring has no orientation.
  if (gx == 0 && gy == 0) return false;
  const double norm = std::sqrt(double(gx) * gx + double(gy) * gy);
  const double c = gx / norm, s = gy / norm;

  TooN::Matrix<2> A;
  // A step in u moves 2 pixels along the direction and a step in v moves 2 pixels across it. For
  // direction (1, 0), patch pixel (0, 0) is read at (x - 7, y + 7).
  A[0] = TooN::makeVector(2 * c, 2 * s);
  A[1] = TooN::makeVector(2 * s, -2 * c);
  unsigned char pixels[64];
  ImageSlice<unsigned char> patch(8, 8, 8, pixels);
  // Sampling uses the unrounded position. The patch reaches further than the ring, so a corner
  // that passed the border test can still have samples outside the level.
  const int outside = sample_affine(level, TooN::makeVector(double(x), double(y)), patch,
                                    TooN::makeVector(3.5, 3.5), A);
  if (outside > 3) return false;
  descriptor.compute(patch, index);
  direction = TooN::makeVector(c, s);
  return true;
}

bool extract_oriented_patch(const SIFT::Pyramid& pyramid, float x, float y, int level,
                            SIFTDescriptor& descriptor, int& index, TooN::Vector<2>& direction) {
  if (level < 0 || level >= SIFT::Pyramid::kNumLevels) return false;
  return extract_oriented_patch(pyramid.levels[level].image, x, y, descriptor, index, direction);
}

TooN::Vector<2> intensity_centroid_direction(const ImageSlice<unsigned char>& image, int x, int y) {
  const int* extents = disc_table().extents;
  int m10 = 0, m01 = 0;
  const unsigned char* centre = image.row(y) + x;
  // The centre row has v = 0 and adds only to m10. The other rows are taken in pairs at +v and -v,
  // which share a half-width: their sum feeds m10 and their difference m01.
  for (int u = -15; u <= 15; ++u) m10 += u * centre[u];
  for (int v = 1; v <= 15; ++v) {
    const unsigned char* below = centre + static_cast<std::ptrdiff_t>(v) * image.stride;
    const unsigned char* above = centre - static_cast<std::ptrdiff_t>(v) * image.stride;
    for (int u = -extents[v]; u <= extents[v]; ++u) {
      m10 += u * (below[u] + above[u]);
      m01 += v * (below[u] - above[u]);
    }
  }
  if (m10 == 0 && m01 == 0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return TooN::makeVector(nan, nan);
  }
  // The moments are widened before squaring because over this disc they can reach hundreds of
  // thousands, whose squares overflow an int.
  const double norm = std::sqrt(double(m10) * m10 + double(m01) * m01);
  return TooN::makeVector(m10 / norm, m01 / norm);
}

void circular_patch_extents(int extents[16]) {
  const DiscTable& table = disc_table();
  for (int v = 0; v < 16; ++v) extents[v] = table.extents[v];
}

void gaussian_kernel_5(unsigned char kernel[5], float sigma) {
  const float variance = sigma * sigma;
  // sigma = 0 makes both outer weights e^-inf = 0; written out so that no
  // division by zero (nor a NaN from a NaN sigma) reaches the rounding.
  const bool smooth = variance > 0;
  const float g1 = smooth ? std::exp(-0.5f / variance) : 0.0f;
  const float g2 = smooth ? std::exp(-2.0f / variance) : 0.0f;
  const float g0 = 1.0f;
  const float norm = g2 + g1 + g0 + g1 + g2;
  const float weights[5] = {g2, g1, g0, g1, g2};
  for (int k = 0; k < 5; ++k) {
    // Taps are rounded one by one, so their sum is not forced to 256: sigma 1 gives 14, 63, 103,
    // 63, 14, which add up to 257. The cap matters for a very small sigma, where the centre tap
    // would be 256 and wrap to 0 in a byte.
    const long tap = std::lround(weights[k] * 256.0f / norm);
    kernel[k] = static_cast<unsigned char>(tap >= 255 ? 255 : tap);
  }
}

}  // namespace vision
