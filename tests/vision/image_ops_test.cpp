/*
 * Checks the grey-image routines for halving, colour conversion, copying and Gaussian blur against
 * results worked out independently here. The routines that write bytes mostly write into a canvas
 * whose spare bytes hold a sentinel, so a test can look both at the pixels and at what surrounds
 * them. Vector versions must also equal their scalar twins byte for byte. The blur is compared in
 * doubles with a plain reference convolution. Random input comes from fixed seeds, so a failure
 * repeats on the next run.
 */
#include "vision/image_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vision/image.h"

namespace {

// Neither 0 nor 255, so stray black and stray white pixels both show.
const unsigned char kSentinel = 0xab;

// A destination view with `pad` bytes of sentinel after every row and 64 after
// the last one, so that writes outside width x height show up.
struct Canvas {
  // The stride is width + pad, and the view writes straight into the bytes. For 320 x 240 with pad
  // 3 that is 323 * 240 + 64 = 77584 bytes, all sentinel at first.
  Canvas(int width, int height, int pad)
      : bytes(static_cast<size_t>(width + pad) * height + 64, kSentinel),
        view(width, height, width + pad, bytes.data()) {}
  // Turns each byte index back into a row and column by the stride. The 64 bytes after the last
  // row come out with y >= height, so they count as outside without a case of their own.
  bool outside_untouched() const {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const long y = static_cast<long>(i) / view.stride, x = static_cast<long>(i) % view.stride;
      const bool inside = y < view.height && x < view.width;
      if (!inside && bytes[i] != kSentinel) return false;
    }
    return true;
  }
  // Must stay declared before the view: members are initialised in declaration order, and the view
  // is built from bytes.data().
  std::vector<unsigned char> bytes;
  vision::ImageSlice<unsigned char> view;
};

// The sequence of this generator is fixed by the C++ standard, so a seed stands for the same bytes
// on each run; only the low 8 bits of each draw are kept.
std::vector<unsigned char> random_bytes(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> bytes(count);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
  return bytes;
}

TEST(HalfSample, FloorOfMeanAndOddSizes) {
  // 641 x 481 gives 320 x 240; the last column and row do not contribute.
  std::vector<unsigned char> pixels = random_bytes(641 * 481, 1);
  vision::ImageSlice<unsigned char> source(641, 481, 641, pixels.data());
  Canvas out(320, 240, 3);
  vision::half_sample(source, out.view);
  for (int j = 0; j < 240; ++j)
    for (int i = 0; i < 320; ++i) {
      // The bytes are added as ints, up to 4 * 255 = 1020, so nothing wraps before the division.
      // The largest i, 319, reads columns 638 and 639 and leaves column 640 out.
      const int sum = source(2 * i, 2 * j) + source(2 * i + 1, 2 * j) + source(2 * i, 2 * j + 1) +
                      source(2 * i + 1, 2 * j + 1);
      ASSERT_EQ(out.view(i, j), sum / 4) << i << "," << j;
    }
  EXPECT_TRUE(out.outside_untouched());

  // The sum is 5 and 5 / 4 = 1. Averaging in pairs with rounding up would give 1 and 2, then 2, so
  // this quad tells the floor of the mean from that shortcut.
  unsigned char quad[4] = {1, 1, 1, 2};
  unsigned char result = 0;
  vision::half_sample(vision::ImageSlice<unsigned char>(2, 2, 2, quad),
                      vision::ImageSlice<unsigned char>(1, 1, 1, &result));
  EXPECT_EQ(result, 1);
}

TEST(HalfSample, SingleRowOrColumnGivesNothing) {
  std::vector<unsigned char> pixels = random_bytes(64, 2);
  for (auto size : {std::make_pair(64, 1), std::make_pair(1, 64)}) {
    Canvas out(32, 32, 0);
    // Half of a side of 1 is 0, so the halved source is 32 x 0 or 0 x 32 although the destination
    // offers 32 x 32 pixels; the size of the source has to limit the loops.
    vision::half_sample(vision::ImageSlice<unsigned char>(size.first, size.second, size.first, pixels.data()),
                        out.view);
    EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(), [](unsigned char b) { return b == kSentinel; }));
  }
}

// The vector paths against their scalar twins on odd sizes and strides; neither
// may write outside the destination's pixels.
TEST(VectorRoutines, MatchScalarTwins) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 60; ++trial) {
    // Widths run from 1 to 97 and heights from 1 to 37, so vector loops meet many leftover
    // lengths, and a side of 1 gives an empty half-size image.
    const int width = 1 + rng() % 97, height = 1 + rng() % 37;
    const int source_pad = rng() % 3 == 0 ? 0 : rng() % 19;
    // Odd trials have contiguous destinations and even trials padded ones, so both layouts get 30
    // runs.
    const int dest_pad = trial % 2 ? 0 : 1 + rng() % 17;
    std::vector<unsigned char> pixels = random_bytes(static_cast<size_t>(width + source_pad) * height, trial);
    vision::ImageSlice<unsigned char> source(width, height, width + source_pad, pixels.data());

    Canvas fast(width / 2, height / 2, dest_pad), slow(width / 2, height / 2, dest_pad);
    vision::half_sample(source, fast.view);
    vision::half_sample_scalar(source, slow.view);
    // Compares the padding along with the pixels. Together with the sentinel check on the fast
    // canvas this clears the slow one too, since both hold the same bytes.
    EXPECT_EQ(fast.bytes, slow.bytes) << width << "x" << height;
    EXPECT_TRUE(fast.outside_untouched());

    // Colour rows are packed at 4 bytes a pixel, as the conversion takes a bare pointer without a
    // stride. The offset of 100 keeps these seeds apart from those of the grey pixels.
    std::vector<unsigned char> colour = random_bytes(static_cast<size_t>(width) * height * 4, trial + 100);
    Canvas fast_grey(width, height, dest_pad), slow_grey(width, height, dest_pad);
    vision::rgba32_to_gray(colour.data(), fast_grey.view);
    vision::rgba32_to_gray_scalar(colour.data(), slow_grey.view);
    EXPECT_EQ(fast_grey.bytes, slow_grey.bytes) << width << "x" << height << " pad " << dest_pad;
    EXPECT_TRUE(fast_grey.outside_untouched());
  }
}

TEST(Rgb565ToGray, BitReplication) {
  // White, black, then blue, red and green alone at full strength. A full 5-bit field of 31 widens
  // to 248 + 7 = 255, so one channel gives 255 / 3 = 85; a plain shift to 248 would give 82.
  const uint16_t frame[] = {0xffff, 0x0000, 0x001f, 0xf800, 0x07e0};
  unsigned char grey[5];
  vision::rgb565_to_gray(frame, vision::ImageSlice<unsigned char>(5, 1, 5, grey));
  EXPECT_EQ(grey[0], 255);
  EXPECT_EQ(grey[1], 0);
  EXPECT_EQ(grey[2], 85);
  EXPECT_EQ(grey[3], 85);
  EXPECT_EQ(grey[4], 85);
}

TEST(Rgba32ToGray, GroupAndExactFormulas) {
  // Contiguous 10 white pixels: eight by the group formula, two exact.
  std::vector<unsigned char> white(4 * 100, 255);
  Canvas run(10, 1, 0);
  vision::rgba32_to_gray(white.data(), run.view);
  // White tells the two formulas apart: the group formula yields 254 and the exact one 255.
  for (int x = 0; x < 10; ++x) EXPECT_EQ(run.view(x, 0), x < 8 ? 254 : 255) << x;

  // Fewer than 8 pixels: all exact. Alpha is ignored: (10 + 20 + 31) / 3 = 20.
  const unsigned char pixel[] = {10, 20, 31, 200};
  unsigned char grey = 0;
  vision::rgba32_to_gray(pixel, vision::ImageSlice<unsigned char>(1, 1, 1, &grey));
  EXPECT_EQ(grey, 20);

  // Padded rows: the last c = (width + 15) / width rows are exact.
  struct Case {
    // Width 5 gives c = 20 / 5 = 4, so of 6 rows the first two use the group formula, while with 3
    // rows all are exact. Width 1 gives c = 16, leaving 4 of 20 rows to the group formula.
    int width, height, exact_rows;
  } cases[] = {{20, 4, 1}, {16, 3, 1}, {5, 6, 4}, {5, 3, 3}, {1, 20, 16}};
  for (const Case& c : cases) {
    Canvas padded(c.width, c.height, 3);
    vision::rgba32_to_gray(white.data(), padded.view);
    for (int y = 0; y < c.height; ++y)
      EXPECT_EQ(padded.view(0, y), y < c.height - c.exact_rows ? 254 : 255) << c.width << "x" << c.height << " row " << y;
  }
}

TEST(CopyGray, ContiguousAndStrided) {
  std::vector<unsigned char> pixels = random_bytes(13 * 7, 3);
  for (int pad : {0, 5}) {
    Canvas out(13, 7, pad);
    // The source rows are packed whatever the stride of the destination, hence the y * 13 + x
    // below.
    vision::copy_gray(pixels.data(), out.view);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 13; ++x) ASSERT_EQ(out.view(x, y), pixels[y * 13 + x]);
    EXPECT_TRUE(out.outside_untouched());
  }
}

TEST(Conversions, NullPixelsChangeNothing) {
  Canvas out(8, 8, 0);
  vision::rgb565_to_gray(nullptr, out.view);
  vision::rgba32_to_gray(nullptr, out.view);
  vision::copy_gray(nullptr, out.view);
  EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(), [](unsigned char b) { return b == kSentinel; }));
}

// Sides beyond the largest frame are refused before any row arithmetic (such
// as width + 15) can overflow; views that claim them over a small buffer show
// any pixel read or written.
TEST(Conversions, OversizedDestinationsChangeNothing) {
  // Large enough for width + 15 to overflow an int, yet small enough for the stride of width + 1
  // used below to fit.
  const int huge = std::numeric_limits<int>::max() - 3;
  const struct {
    int width, height;
  } sizes[] = {{huge, 1}, {1, huge}, {vision::kMaxFrameSide + 1, 2}, {2, vision::kMaxFrameSide + 1}};
  std::vector<unsigned char> bytes(64, kSentinel);
  // Differs from the sentinel, so even a single copied byte would show.
  const std::vector<unsigned char> source(64, 0x11);
  for (const auto& size : sizes) {
    // Contiguous and padded layouts can take different paths, so both have to refuse the size.
    for (const int stride : {size.width, size.width + 1}) {
      const vision::ImageSlice<unsigned char> view(size.width, size.height, stride, bytes.data());
      vision::rgba32_to_gray(source.data(), view);
      vision::rgba32_to_gray_scalar(source.data(), view);
      vision::rgb565_to_gray(reinterpret_cast<const uint16_t*>(source.data()), view);
      vision::copy_gray(source.data(), view);
    }
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == kSentinel; }))
        << size.width << "x" << size.height;
  }
}

// Straightforward separable blur with k taps and mirrored borders.
std::vector<double> reference_blur(const vision::ImageSlice<unsigned char>& image, double sigma, int k) {
  // The kernel is centred on tap k / 2, which needs an odd k.
  const int w = image.width, h = image.height, half = k / 2;
  std::vector<double> taps(k);
  double sum = 0;
  for (int i = 0; i < k; ++i) sum += taps[i] = std::exp(-(i - half) * (i - half) / (2 * sigma * sigma));
  for (double& t : taps) t /= sum;
  // Reflects about the border pixel without repeating it: -1 becomes 1 and n becomes n - 2. It
  // folds once only, so half must not exceed n - 1.
  auto mirror = [](int p, int n) { return p < 0 ? -p : p > n - 1 ? 2 * (n - 1) - p : p; };
  // Both vectors start at zero, which the sums below rely on. The horizontal pass stays in
  // doubles, so nothing is rounded between passes.
  std::vector<double> horizontal(static_cast<size_t>(w) * h), out(horizontal.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int i = 0; i < k; ++i) horizontal[y * w + x] += taps[i] * image(mirror(x - half + i, w), y);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int j = 0; j < k; ++j) out[y * w + x] += taps[j] * horizontal[mirror(y - half + j, h) * w + x];
  return out;
}

TEST(GaussianBlur, KernelSizeAndMirroredBorders) {
  struct Case {
    int width, height;
    double sigma;
    // The smaller side limits the kernel: sigma 1.0 has 5 taps on 9 x 7, 3 on 4 x 9 and a single
    // one on 1 x 1.
    int taps;
  } cases[] = {{9, 7, 1.0, 5}, {4, 9, 1.0, 3}, {12, 4, 2.0, 3}, {11, 13, 1.4, 7}, {1, 1, 1.0, 1}};
  for (const Case& c : cases) {
    std::vector<unsigned char> pixels = random_bytes(static_cast<size_t>(c.width) * c.height, c.width);
    vision::ImageSlice<unsigned char> image(c.width, c.height, c.width, pixels.data());
    std::vector<double> out(pixels.size());
    vision::gaussian_blur(image, out.data(), c.sigma);
    const std::vector<double> expected = reference_blur(image, c.sigma, c.taps);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-9) << c.width << "x" << c.height;
  }
}

TEST(GaussianBlur, ConstantImageStaysConstant) {
  std::vector<unsigned char> pixels(17 * 11, 77);
  std::vector<double> out(pixels.size());
  vision::gaussian_blur(vision::ImageSlice<unsigned char>(17, 11, 17, pixels.data()), out.data(), 1.5);
  // Holds because the taps sum to 1 and mirrored borders supply real pixels; padding with zeros
  // would darken the edges.
  for (double v : out) EXPECT_NEAR(v, 77.0, 1e-12);
}

TEST(GaussianBlur, HonoursSourceStride) {
  // Each row carries 5 random bytes behind its 10 pixels, which would alter the result if they
  // were taken for pixels.
  std::vector<unsigned char> padded = random_bytes(15 * 9, 4);
  vision::ImageSlice<unsigned char> view(10, 9, 15, padded.data());
  std::vector<unsigned char> packed;
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 10; ++x) packed.push_back(view(x, y));
  std::vector<double> from_view(90), from_packed(90);
  vision::gaussian_blur(view, from_view.data(), 1.2);
  vision::gaussian_blur(vision::ImageSlice<unsigned char>(10, 9, 10, packed.data()), from_packed.data(), 1.2);
  // Exact equality is fair here, as both calls do the same arithmetic on the same pixel values.
  EXPECT_EQ(from_view, from_packed);
}

// A sigma whose kernel is the unit impulse copies: not positive, or so small
// that its square underflows to 0 (below about 1e-162) or its taps beside the
// centre do.
TEST(GaussianBlur, NonPositiveOrVanishingSigmaCopies) {
  std::vector<unsigned char> pixels = random_bytes(6 * 5, 5);
  for (double sigma : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
                       1e-170, 1e-150}) {
    // Starts at -1, which no pixel can be, so an output left unwritten fails.
    std::vector<double> out(pixels.size(), -1);
    vision::gaussian_blur(vision::ImageSlice<unsigned char>(6, 5, 6, pixels.data()), out.data(), sigma);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], pixels[i]) << sigma;
  }
  // A huge sigma is clamped to the image like any other.
  std::vector<double> out(pixels.size());
  // The square of 1e300 exceeds the range of a double, so this asks for finite values only.
  vision::gaussian_blur(vision::ImageSlice<unsigned char>(6, 5, 6, pixels.data()), out.data(), 1e300);
  for (double v : out) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
