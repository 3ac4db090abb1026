/*
 * Fixes the exact output of the patch descriptor and of the functions that feed it. An 8 x 8 patch
 * is turned into five 64-bit masks that place each pixel in one of five brightness bins, plus a
 * small index built from a few probe pixels; the first tests compare these with values worked out
 * by hand. The later ones cover the direction of a corner, the rotated patch sampled along it, and
 * the blur taps. For the rotated patch, the tests repeat the sampling with sample_affine and
 * expect the same descriptor or the same accept decision.
 */
#include "vision/sift_descriptor.h"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/strided_image.h"
#include "tools/scene/texture.h"
#include "vision/warped_patch.h"

namespace {

// The bin of pixel (column j, row r), read back from the masks.
int bin_of(const vision::SIFTDescriptor& d, int j, int r) {
  // Byte j of each mask belongs to column j. Joined with masks[0] on top, the five bytes form 40
  // bits, five per row with row 0 highest. For a constant patch the bytes 84 21 08 42 10 read as
  // 10000 eight times, so every row has bit 4 set, which is bin 4.
  std::uint64_t column = 0;
  for (int m = 0; m < 5; ++m) column = (column << 8) | ((d.masks[m] >> (8 * j)) & 0xff);
  const int bits = static_cast<int>((column >> (5 * (7 - r))) & 0x1f);
  for (int b = 0; b < 5; ++b)
    if (bits == (1 << b)) return b;
  return -1;  // not one-hot
}

struct Patch {
  unsigned char pixels[8 * 8];
  // The slice refers to the pixels without copying them: writing through it changes the patch, and
  // it must not outlive the patch.
  vision::ImageSlice<unsigned char> view() { return vision::ImageSlice<unsigned char>(8, 8, 8, pixels); }
  void fill(int v) { std::memset(pixels, v, sizeof pixels); }
};

vision::SIFTDescriptor describe(Patch& patch, int* index_out = nullptr) {
  vision::SIFTDescriptor d;
  int index = -1;
  d.compute(patch.view(), index);
  if (index_out) *index_out = index;
  return d;
}

TEST(SIFTDescriptor, ConstantPatchIsAllTopBin) {
  for (int value : {0, 77, 255}) {
    Patch patch;
    patch.fill(value);
    int index;
    const vision::SIFTDescriptor d = describe(patch, &index);
    // Even an all-white patch gives index 0, so the probe bits depend on contrast within the patch
    // and not on absolute brightness.
    EXPECT_EQ(index, 0);
    // Without spread the thresholds all coincide with the pixel value, and a pixel equal to a
    // threshold counts as having reached it, hence the top bin.
    EXPECT_EQ(d.masks[0], 0x8484848484848484ull);
    EXPECT_EQ(d.masks[1], 0x2121212121212121ull);
    EXPECT_EQ(d.masks[2], 0x0808080808080808ull);
    EXPECT_EQ(d.masks[3], 0x4242424242424242ull);
    EXPECT_EQ(d.masks[4], 0x1010101010101010ull);
    // One set bit per pixel makes 64 the highest score two descriptors can reach.
    EXPECT_EQ(d.count_common_bits(d), 64);
  }
}

TEST(SIFTDescriptor, HalfBlackHalfWhite) {
  // Mean 128, var 16257, d = 191, q = 76, e = 38: thresholds 14, 90, 166, 242.
  Patch columns, rows;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      // Black at 0 is below the lowest threshold of 14 and falls in bin 0; white at 255 is above
      // 242 and falls in bin 4.
      columns.pixels[8 * r + c] = c < 4 ? 0 : 255;
      rows.pixels[8 * r + c] = r < 4 ? 0 : 255;
    }
  int index;
  const vision::SIFTDescriptor by_columns = describe(columns, &index);
  EXPECT_EQ(index, 0x0C);  // probes (4,3) and (4,4) are white
  // Columns 0 to 3 are the low bytes of each mask, so the black half shows up in the lower 32
  // bits.
  EXPECT_EQ(by_columns.masks[0], 0x8484848408080808ull);
  EXPECT_EQ(by_columns.masks[1], 0x2121212142424242ull);
  EXPECT_EQ(by_columns.masks[2], 0x0808080810101010ull);
  EXPECT_EQ(by_columns.masks[3], 0x4242424284848484ull);
  EXPECT_EQ(by_columns.masks[4], 0x1010101021212121ull);

  const vision::SIFTDescriptor by_rows = describe(rows, &index);
  // The shared probe (4,4) is bit 3 in both indices. Probes are given as (column, row), which is
  // why the split by rows lights a different set.
  EXPECT_EQ(index, 0x38);  // probes (4,4), (1,6), (3,6)
  for (int j = 0; j < 8; ++j)
    for (int r = 0; r < 8; ++r) ASSERT_EQ(bin_of(by_rows, j, r), r < 4 ? 0 : 4) << j << "," << r;

  // The mirror image has the opposite bin at every pixel: nothing in common.
  Patch mirror;
  for (int k = 0; k < 64; ++k) mirror.pixels[k] = static_cast<unsigned char>(255 - columns.pixels[k]);
  EXPECT_EQ(describe(mirror).count_common_bits(by_columns), 0);
  EXPECT_EQ(by_columns.count_common_bits(by_columns), 64);
}

TEST(SIFTDescriptor, LowThresholdsClampToZero) {
  // 60 black pixels and a white run in column 0: mean 16, spread so large that
  // T1 and T2 fall below 0 and clamp, so black lands in bin 2, not bin 0.
  Patch patch;
  patch.fill(0);
  for (int r = 0; r < 4; ++r) patch.pixels[8 * r] = 255;
  // A pixel of 0 reaches the two thresholds clamped to 0 but not the third, so it ends in bin 2.
  const vision::SIFTDescriptor d = describe(patch);
  for (int j = 0; j < 8; ++j)
    for (int r = 0; r < 8; ++r) ASSERT_EQ(bin_of(d, j, r), (j == 0 && r < 4) ? 4 : 2) << j << "," << r;
}

TEST(SIFTDescriptor, EveryPatchIsOneHotAndStrideIsRespected) {
  std::mt19937 rng(4);
  for (int trial = 0; trial < 100; ++trial) {
    // The rows are 13 bytes apart but only 8 wide. Code that assumed packed rows would read the
    // padding and disagree with the packed copy.
    support::StridedImage strided(8, 8, 13);
    support::fill_random(strided, rng);
    Patch packed;
    for (int r = 0; r < 8; ++r) std::memcpy(packed.pixels + 8 * r, strided.view().row(r), 8);
    vision::SIFTDescriptor a;
    int index_a, index_b;
    a.compute(strided.view(), index_a);
    const vision::SIFTDescriptor b = describe(packed, &index_b);
    ASSERT_EQ(std::memcmp(a.masks, b.masks, 40), 0);
    ASSERT_EQ(index_a, index_b);
    ASSERT_EQ(a.count_common_bits(a), 64);
    for (int j = 0; j < 8; ++j)
      for (int r = 0; r < 8; ++r) ASSERT_GE(bin_of(a, j, r), 0);
  }
}

TEST(SIFTDescriptor, BitOperations) {
  Patch patch;
  vision::ImageSlice<unsigned char> view = patch.view();
  support::fill_texture(view, 12);
  const vision::SIFTDescriptor original = describe(patch);

  vision::SIFTDescriptor d = original;
  d.invert();
  // Inverting turns one set bit per pixel into the four others, so nothing is shared with the
  // original.
  EXPECT_EQ(d.count_common_bits(original), 0);
  d.invert();
  EXPECT_EQ(std::memcmp(d.masks, original.masks, 40), 0);
  d.intersect(original);
  EXPECT_EQ(std::memcmp(d.masks, original.masks, 40), 0);

  vision::SIFTDescriptor ones;
  ones.clear();
  ones.invert();
  // Clearing and inverting sets all 5 x 64 = 320 bits. Against a one-hot descriptor, only that
  // descriptor's own 64 bits remain.
  EXPECT_EQ(ones.count_common_bits(ones), 320);
  EXPECT_EQ(ones.count_common_bits(original), 64);
  d.clear();
  EXPECT_EQ(d.count_common_bits(original), 0);
  EXPECT_EQ(d.count_common_bits(ones), 0);

  unsigned char bytes[40];
  original.to_bytes(bytes);
  // The byte form stores the masks in order, each with its low byte first, so byte 0 is the bottom
  // of masks[0] and byte 39 the top of masks[4].
  EXPECT_EQ(bytes[0], original.masks[0] & 0xff);
  EXPECT_EQ(bytes[39], original.masks[4] >> 56);
  vision::SIFTDescriptor back;
  back.from_bytes(bytes);
  EXPECT_EQ(std::memcmp(back.masks, original.masks, 40), 0);
}

TEST(CircularPatchExtents, IsTheSymmetricDisc) {
  int extents[16];
  vision::circular_patch_extents(extents);
  // Entry v is the half width of row v in a disc of radius 15. The table is its own mirror across
  // the diagonal: entries 0 to 3 are 15, so row 15 reaches column 3; entries up to 6 are at least
  // 14, so row 14 reaches column 6. Without this symmetry the measured direction would depend on
  // the rotation.
  const int expected[16] = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3};
  for (int v = 0; v < 16; ++v) EXPECT_EQ(extents[v], expected[v]) << v;
}

TEST(IntensityCentroidDirection, PointsUpTheRamp) {
  vision::Image<unsigned char> image(41, 41);
  for (double angle : {0.0, 0.7, 2.0, -2.5, 3.14159}) {
    // The steepest corner adds at most 4 x 28.3 = 113 to 128, so the ramp stays between 15 and 241
    // and never wraps in the cast.
    const double c = std::cos(angle), s = std::sin(angle);
    for (int y = 0; y < 41; ++y)
      for (int x = 0; x < 41; ++x) image(x, y) = static_cast<unsigned char>(std::lround(128 + 4 * ((x - 20) * c + (y - 20) * s)));
    const TooN::Vector<2> direction = vision::intensity_centroid_direction(image, 20, 20);
    EXPECT_NEAR(direction[0], c, 0.01) << angle;
    EXPECT_NEAR(direction[1], s, 0.01) << angle;
  }
  for (int k = 0; k < 41 * 41; ++k) image.data[k] = 99;
  const TooN::Vector<2> flat = vision::intensity_centroid_direction(image, 20, 20);
  // A flat disc has zero moments, and normalising them gives NaN in both components; callers have
  // to test for it.
  EXPECT_TRUE(std::isnan(flat[0]) && std::isnan(flat[1]));
}

TEST(ExtractOrientedPatch, DescribesTheRotatedPatch) {
  vision::Image<unsigned char> image(64, 48);
  support::fill_texture(image, 7);
  vision::SIFTDescriptor d;
  int index = -1;
  TooN::Vector<2> direction = TooN::makeVector(0.0, 0.0);
  ASSERT_TRUE(vision::extract_oriented_patch(image, 30.3f, 20.6f, d, index, direction));
  EXPECT_NEAR(direction * direction, 1.0, 1e-12);

  // The same patch sampled by hand gives the same descriptor.
  TooN::Matrix<2> A;
  // The matrix combines a scale of 2 with a reflection: its determinant is -4. Neighbouring patch
  // pixels are thus two image pixels apart, and the centre (3.5, 3.5) lies between the middle
  // four.
  A[0] = TooN::makeVector(2 * direction[0], 2 * direction[1]);
  A[1] = TooN::makeVector(2 * direction[1], -2 * direction[0]);
  vision::Image<unsigned char> patch(8, 8);
  // The position is widened from the float literal, because 30.3 written as a double is a slightly
  // different number and could change a sample.
  vision::sample_affine(image, TooN::makeVector(double(30.3f), double(20.6f)), patch, TooN::makeVector(3.5, 3.5), A);
  vision::SIFTDescriptor expected;
  int expected_index;
  expected.compute(patch, expected_index);
  EXPECT_EQ(std::memcmp(d.masks, expected.masks, 40), 0);
  EXPECT_EQ(index, expected_index);
}

TEST(ExtractOrientedPatch, FailuresLeaveOutputsUntouched) {
  vision::Image<unsigned char> image(64, 48);
  support::fill_texture(image, 7);
  vision::Image<unsigned char> flat(64, 48);
  for (int k = 0; k < 64 * 48; ++k) flat.data[k] = 40;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const vision::Image<unsigned char>* level;
    float x, y;
  } cases[] = {
      {&image, 2.4f, 20.0f},   // rounds to 2: ring leaves the level
      {&image, 61.0f, 20.0f},  // width - 3
      {&image, 30.0f, 45.0f},  // height - 3
      {&image, 3.0f, 20.0f},   // ring fits, but 16 samples fall outside
      {&image, nan, 20.0f},   {&image, 30.0f, -nan}, {&image, 1e30f, 20.0f},
      {&flat, 30.0f, 20.0f},  // flat ring: no orientation
  };
  for (const auto& c : cases) {
    vision::SIFTDescriptor d;
    // Recognisable values in the outputs show that a rejected corner writes to none of them.
    d.masks[0] = 0x1234;
    int index = -7;
    TooN::Vector<2> direction = TooN::makeVector(5.0, 6.0);
    EXPECT_FALSE(vision::extract_oriented_patch(*c.level, c.x, c.y, d, index, direction)) << c.x << "," << c.y;
    EXPECT_EQ(d.masks[0], 0x1234u);
    EXPECT_EQ(index, -7);
    EXPECT_EQ(direction[0], 5.0);
  }
}

TEST(ExtractOrientedPatch, ReadsTheNamedPyramidLevel) {
  vision::Image<unsigned char> frame(160, 120);
  support::fill_texture(frame, 19);
  SIFT::Pyramid pyramid;
  pyramid.set_image(frame);
  vision::SIFTDescriptor from_pyramid, from_level;
  // The indices start out different, so two calls that left them unwritten could not pass as
  // equal.
  int index_a = -1, index_b = -2;
  TooN::Vector<2> direction_a, direction_b;
  // The coordinates are pixels of the named level, not of the full frame: the same (40, 30) goes
  // straight to the level's image below.
  ASSERT_TRUE(vision::extract_oriented_patch(pyramid, 40.0f, 30.0f, 1, from_pyramid, index_a, direction_a));
  ASSERT_TRUE(vision::extract_oriented_patch(pyramid.levels[1].image, 40.0f, 30.0f, from_level, index_b, direction_b));
  EXPECT_EQ(std::memcmp(from_pyramid.masks, from_level.masks, 40), 0);
  EXPECT_EQ(index_a, index_b);
  for (int level : {-1, 5}) {
    EXPECT_FALSE(vision::extract_oriented_patch(pyramid, 10.0f, 10.0f, level, from_pyramid, index_a, direction_a));
  }
}

TEST(ExtractOrientedPatch, AcceptsUpToThreeOutsideSamples) {
  // Slide a corner toward the top border of a tilted ramp and compare the
  // outcome with the number of outside samples of its rotated patch.
  vision::Image<unsigned char> image(60, 60);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) image(x, y) = static_cast<unsigned char>(std::lround(128 + 3.0 * x + 1.3 * y) % 256);
  bool saw_three = false, saw_four = false;
  // Stopping at 3 keeps the ring of radius 3 inside the image for every y, so acceptance depends
  // on the outside count alone. The ring's brightness stays below 128 + 99 + 23 = 250, so the
  // modulus does not wrap there.
  for (float y = 14.0f; y >= 3.0f; y -= 0.05f) {
    vision::SIFTDescriptor d;
    int index;
    TooN::Vector<2> direction;
    const bool ok = vision::extract_oriented_patch(image, 30.0f, y, d, index, direction);
    // The orientation of the ring at this corner, and the outside count of its patch.
    int gx = 0, gy = 0;
    const int ring[16][2] = {{-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}, {0, 3},  {1, 3},   {2, 2},
                             {3, 1},   {3, 0},  {3, -1}, {2, -2}, {1, -3}, {0, -3}, {-1, -3}, {-2, -2}};
    const int iy = static_cast<int>(std::lround(y));
    for (const auto& o : ring) {
      // Each offset is weighted by the brightness at its ring pixel, so the sums point toward the
      // brighter side; normalised, they are the cosine and sine of the corner's direction.
      gx += o[0] * image(30 + o[0], iy + o[1]);
      gy += o[1] * image(30 + o[0], iy + o[1]);
    }
    const double n = std::sqrt(double(gx) * gx + double(gy) * gy), c = gx / n, s = gy / n;
    TooN::Matrix<2> A;
    A[0] = TooN::makeVector(2 * c, 2 * s);
    A[1] = TooN::makeVector(2 * s, -2 * c);
    vision::Image<unsigned char> patch(8, 8);
    const int outside = vision::sample_affine(image, TooN::makeVector(30.0, double(y)), patch, TooN::makeVector(3.5, 3.5), A);
    EXPECT_EQ(ok, outside <= 3) << y << " outside " << outside;
    saw_three |= outside == 3;
    saw_four |= outside == 4;
  }
  // The sweep proves the limit only if it meets both sides of it, a patch with exactly three
  // outside samples and one with four.
  EXPECT_TRUE(saw_three);
  EXPECT_TRUE(saw_four);
}

TEST(GaussianKernel5, TapsTable) {
  const struct {
    float sigma;
    unsigned char taps[5];
  } cases[] = {
      {0.71f, {3, 53, 144, 53, 3}},
      {0.0f, {0, 0, 255, 0, 0}},
      {std::numeric_limits<float>::quiet_NaN(), {0, 0, 255, 0, 0}},
      {-0.71f, {3, 53, 144, 53, 3}},
      {std::numeric_limits<float>::infinity(), {51, 51, 51, 51, 51}},
  };
  for (const auto& c : cases) {
    unsigned char kernel[5];
    vision::gaussian_kernel_5(kernel, c.sigma);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(kernel[k], c.taps[k]) << c.sigma << " tap " << k;
  }
}

}  // namespace
