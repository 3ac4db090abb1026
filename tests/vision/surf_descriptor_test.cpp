/*
 * Checks the 256 point-pair table, the five-tap smoothing of pyramid levels and the 32-byte
 * descriptors that depend on both. The table is pinned first, against quoted rows and a data file,
 * because the ramp test further down derives its expected bits from it. The smoothing tests hand
 * smooth_level a kernel and a caller-owned work image, then compare the returned view with known
 * values or with the scalar variant. The descriptor tests go through describe(), which prefills
 * the output so that a refused corner shows up as unchanged bytes. A Computer keeps smoothed
 * copies of its levels, and the last test pins when these are rebuilt.
 */
#include "vision/surf_descriptor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "tests/support/strided_image.h"
#include "tools/scene/texture.h"
#include "vision/pyramid.h"
#include "vision/sift_descriptor.h"

namespace {

TEST(SurfPattern, StartsAndEndsWithThePublishedTests) {
  const int first[12][4] = {{8, -3, 9, 5},     {4, 2, 7, -12},    {-11, 9, -8, 2},  {7, -12, 12, -13},
                            {2, -13, 2, 12},   {1, -7, 1, 6},     {-2, -10, -2, -4}, {-13, -13, -11, -8},
                            {-13, -3, -12, -9}, {10, 4, 11, 9},   {-13, -8, -8, -9}, {-11, 7, -9, 12}};
  const int last[6][4] = {{7, -4, 8, -12}, {-10, 4, -10, 9}, {7, 3, 12, 4},
                          {9, -7, 10, -2}, {7, 0, 12, -2},   {-1, -6, 0, -11}};
  for (int k = 0; k < 12; ++k)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(vision::SURF::pattern[k][i], first[k][i]) << k;
  // Rows 250 to 255 close the table, so a row dropped or inserted further up shifts them and fails
  // here even without the data file.
  for (int k = 0; k < 6; ++k)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(vision::SURF::pattern[250 + k][i], last[k][i]) << 250 + k;
  // The range bounds how far a test point can land from the corner. An offset of (-13, -13) is
  // 18.4 pixels long at any rotation, which leaves room for the two-pixel reach of the smoothing
  // inside the 21-pixel border tested below.
  for (int k = 0; k < 256; ++k)
    for (int i = 0; i < 4; ++i) {
      EXPECT_GE(vision::SURF::pattern[k][i], -13);
      EXPECT_LE(vision::SURF::pattern[k][i], 12);
    }
}

TEST(SurfPattern, EqualsTheDataFile) {
  std::ifstream file(ORBWEAVE_SHARED_DATA_DIR "/rotated-binary-pattern.txt");
  // The data file lives beside the repository, not in it; the quoted rows above
  // still pin the table where it is absent. Continuous integration (.ci/run sets
  // ORBWEAVE_CI) always has it, so there its absence is a failure.
  if (!file.good()) {
    // FAIL and GTEST_SKIP both return from the test, so the loop below runs only with an open
    // file. The variable just has to exist; its value is not read.
    if (std::getenv("ORBWEAVE_CI") != nullptr) FAIL() << "pattern data file missing: " ORBWEAVE_SHARED_DATA_DIR;
    GTEST_SKIP() << "pattern data file not present";
  }
  std::string line;
  int k = 0;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Comes before the table is indexed, so a file with too many rows stops here instead of
    // reading past row 255.
    ASSERT_LT(k, 256);
    std::istringstream values(line);
    for (int i = 0; i < 4; ++i) {
      int v;
      // A row with fewer than four integers ends the test; anything after the fourth is not looked
      // at.
      ASSERT_TRUE(values >> v);
      EXPECT_EQ(vision::SURF::pattern[k][i], v) << "test " << k;
    }
    ++k;
  }
  // Catches a file that ends early, which the loop alone would accept.
  EXPECT_EQ(k, 256);
}

// --- Level smoothing ---

TEST(SurfSmoothing, ConstantLevels) {
  unsigned char kernel[5];
  vision::gaussian_kernel_5(kernel, 0.71f);
  // Expected grey after the horizontal pass alone and after both passes. Mid-grey is not preserved
  // exactly: 128 becomes 130, then 131. These values therefore pin the rounding of each pass,
  // while black and white must stay put.
  const struct {
    int value, horizontal, both;
  } cases[] = {{255, 255, 255}, {128, 130, 131}, {0, 0, 0}};
  for (const auto& c : cases) {
    support::StridedImage level(23, 17, 23);
    std::fill(level.pixels.begin(), level.pixels.end(), static_cast<unsigned char>(c.value));
    // The work image is three pixels wider than the level (23 + 3 = 26) and as high. The result
    // loses two pixels on each side, 23 - 4 = 19 by 17 - 4 = 13, and the returned view points into
    // work from row 2 on, so work must outlive the view.
    vision::Image<unsigned char> work(26, 17);
    const vision::ImageSlice<unsigned char> view = vision::SURF::smooth_level(level.view(), kernel, work);
    ASSERT_EQ(view.width, 19);
    ASSERT_EQ(view.height, 13);
    EXPECT_EQ(view.data, work.row(2));
    for (int v = 0; v < view.height; ++v)
      for (int u = 0; u < view.width; ++u) ASSERT_EQ(view(u, v), c.both) << c.value;
    // Rows 0 and 1 keep the horizontal pass alone.
    for (int u = 0; u < 19; ++u) ASSERT_EQ(work(u, 0), c.horizontal) << c.value;
  }
}

TEST(SurfSmoothing, SaturatesInsteadOfWrapping) {
  // sigma 1 rounds to taps 14, 63, 103, 63, 14 (sum 257): white would wrap to 1.
  unsigned char kernel[5];
  vision::gaussian_kernel_5(kernel, 1.0f);
  ASSERT_EQ(kernel[0] + kernel[1] + kernel[2] + kernel[3] + kernel[4], 257);
  support::StridedImage level(40, 12, 40);
  std::fill(level.pixels.begin(), level.pixels.end(), 255);
  vision::Image<unsigned char> work(43, 12);
  // Both variants share one signature, so the same check covers them; the second run overwrites
  // the work image of the first.
  for (auto smooth : {vision::SURF::smooth_level, vision::SURF::smooth_level_scalar}) {
    const vision::ImageSlice<unsigned char> view = smooth(level.view(), kernel, work);
    for (int v = 0; v < view.height; ++v)
      for (int u = 0; u < view.width; ++u) ASSERT_EQ(view(u, v), 255);
  }
}

TEST(SurfSmoothing, Sse2MatchesScalarOnRandomLevels) {
  std::mt19937 rng(3);
  // Sizes start at 5, the smallest that leaves a pixel after the margins (5 - 4 = 1). The padding
  // makes the stride differ from the width, so code that confuses the two is caught.
  std::uniform_int_distribution<int> byte(0, 255), size(5, 70), pad(0, 9);
  std::uniform_real_distribution<float> sigma(0.0f, 3.0f);
  for (int trial = 0; trial < 200; ++trial) {
    const int width = size(rng), height = size(rng);
    support::StridedImage level(width, height, width + pad(rng));
    // Every fourth trial draws only values from 248 to 255, so that kernels summing to more than
    // 256 reach the saturating case.
    for (unsigned char& p : level.pixels) p = static_cast<unsigned char>(trial % 4 == 0 ? 255 - byte(rng) % 8 : byte(rng));
    unsigned char kernel[5];
    // Every tenth trial uses sigma 0, where a plain exp(-x² / 2σ²) would divide by zero.
    vision::gaussian_kernel_5(kernel, trial % 10 == 0 ? 0.0f : sigma(rng));
    vision::Image<unsigned char> fast(width + 3, height), plain(width + 3, height);
    const vision::ImageSlice<unsigned char> a = vision::SURF::smooth_level(level.view(), kernel, fast);
    const vision::ImageSlice<unsigned char> b = vision::SURF::smooth_level_scalar(level.view(), kernel, plain);
    ASSERT_EQ(a.width, width - 4);
    ASSERT_EQ(a.height, height - 4);
    for (int v = 0; v < a.height; ++v)
      for (int u = 0; u < a.width; ++u) ASSERT_EQ(a(u, v), b(u, v)) << "trial " << trial << " at " << u << "," << v;
  }
}

TEST(SurfSmoothing, TinyLevelsGiveEmptyViews) {
  unsigned char kernel[5];
  vision::gaussian_kernel_5(kernel, 0.71f);
  // Four pixels in either direction leave nothing after the margins. The view must then be empty
  // in both dimensions, although a 4 by 10 level would still have 10 - 4 = 6 rows.
  const int sizes[][2] = {{4, 10}, {10, 4}, {0, 0}};
  for (const auto& s : sizes) {
    support::StridedImage level(s[0], s[1], s[0] + 1);
    vision::Image<unsigned char> work(16, 16);
    const vision::ImageSlice<unsigned char> view = vision::SURF::smooth_level(level.view(), kernel, work);
    EXPECT_EQ(view.width, 0);
    EXPECT_EQ(view.height, 0);
  }
}

// --- Computer<32> ---

typedef vision::SURF::Computer<32> Computer;
// 32 bytes hold 256 bits, one for each point pair of the pattern.
typedef std::array<unsigned char, 32> Descriptor;

boost::shared_ptr<SIFT::Pyramid> make_pyramid(const vision::ImageSlice<unsigned char>& image) {
  boost::shared_ptr<SIFT::Pyramid> pyramid = boost::make_shared<SIFT::Pyramid>();
  pyramid->set_image(image);
  return pyramid;
}

Descriptor untouched() {
  Descriptor d;
  // An arbitrary fill value that tells bytes compute never wrote from a descriptor of zeros.
  d.fill(0xEE);
  return d;
}

// Describes one corner; the descriptor stays untouched() when compute fails.
bool describe(Computer& computer, float x, float y, int level, Descriptor& out) {
  out = untouched();
  return computer.compute(SIFT::DetectedCorner(x, y, level, 0), out.data());
}

int hamming(const Descriptor& a, const Descriptor& b) {
  int distance = 0;
  // The operands are unsigned bytes, so their promotion to int adds no set bits and the count
  // covers just the eight that matter.
  for (int k = 0; k < 32; ++k) distance += __builtin_popcount(a[k] ^ b[k]);
  return distance;
}

TEST(SurfComputer, BorderOfTwentyOnePixels) {
  const int width = 160, height = 120;
  Computer computer(support::textured_pyramid(width, height, 4));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float x, y;
    int level;
    bool ok;
  } cases[] = {
      {20.9f, 60, 0, false},          {21.0f, 60, 0, true},          {width - 22 + 0.9f, 60, 0, true},
      {float(width - 21), 60, 0, false}, {80, 20.99f, 0, false},       {80, 21.0f, 0, true},
      {80, float(height - 22), 0, true}, {80, float(height - 21), 0, false}, {40, 30, 1, true},
      {40, 30, 5, false},             {40, 30, -1, false},           {nan, 60, 0, false},
      {80, -nan, 0, false},           {1e30f, 60, 0, false},
  };
  // The position is cut to a whole pixel before the upper limit applies: for width 160, 138.9
  // passes as pixel 138 and 139 fails. NaN makes each ordered comparison false, so a check phrased
  // as "reject if x < 21" would let it through. 1e30 does not fit an int, so the range has to be
  // tested before any conversion.
  for (const auto& c : cases) {
    Descriptor d;
    EXPECT_EQ(describe(computer, c.x, c.y, c.level, d), c.ok) << c.x << "," << c.y << " level " << c.level;
    if (!c.ok) {
      EXPECT_EQ(d, untouched()) << "output written";
    }
  }
  // A default-constructed computer has no pyramid yet and must refuse a position that is valid
  // above.
  Computer empty;
  Descriptor d;
  EXPECT_FALSE(describe(empty, 80, 60, 0, d));
}

TEST(SurfComputer, RampsGiveTheTestsOrderOfTheirFirstCoordinates) {
  // On a ramp bright towards +x the orientation is (1, 0) and test k compares
  // two points along it: bit k = x1 < x2. Rotating the ramp by a quarter turn
  // (bright downwards, orientation (0, 1)) or three quarters (bright upwards)
  // rotates the pattern with it, so the bits stay the same.
  Descriptor expected{};
  for (int k = 0; k < 256; ++k) {
    // Bits fill each byte from the lowest up. The first eight rows compare 8<9, 4<7, -11<-8, 7<12,
    // 2<2, 1<1, -2<-2 and -13<-11, so bits 0 to 3 and 7 are set and byte 0 is 0x8F. Equal
    // coordinates give 0, as the comparison is strict.
    if (vision::SURF::pattern[k][0] < vision::SURF::pattern[k][2]) expected[k / 8] |= 1 << (k % 8);
  }
  const int size = 80;
  for (int rotation = 0; rotation < 3; ++rotation) {
    vision::Image<unsigned char> ramp(size, size);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const int along = rotation == 0 ? x : rotation == 1 ? y : size - 1 - y;
        // The brightest value is 3 * 79 = 237. A slope of 4 would reach 316, wrap in the byte and
        // break the ramp.
        ramp(x, y) = static_cast<unsigned char>(3 * along);
      }
    }
    Computer computer(make_pyramid(ramp));
    Descriptor d;
    ASSERT_TRUE(describe(computer, 40.3f, 38.6f, 0, d));
    EXPECT_EQ(hamming(d, expected), 0) << "rotation " << rotation;
  }
}

TEST(SurfComputer, QuarterTurnOfTheImageKeepsTheDescriptorClose) {
  const int size = 96;
  vision::Image<unsigned char> image(size, size), turned(size, size);
  support::fill_texture(image, 23);
  // Pixel (30, 36) moves to (59, 30), the same mapping that is applied to the corner positions
  // below.
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) turned(size - 1 - y, x) = image(x, y);  // (x, y) -> (size-1-y, x)
  Computer a(make_pyramid(image)), b(make_pyramid(turned));
  // Rounding moves a few test points by a pixel; unrelated corners differ in
  // about 128 bits.
  for (int y = 30; y <= 66; y += 6) {
    // Positions 30 to 66 become 29 to 65 after the turn, so both stay within the accepted range of
    // 21 to 74 for a 96-pixel side.
    for (int x = 30; x <= 66; x += 6) {
      Descriptor da, db;
      ASSERT_TRUE(describe(a, x, y, 0, da));
      ASSERT_TRUE(describe(b, size - 1 - y, x, 0, db));
      EXPECT_LT(hamming(da, db), 32) << x << "," << y;
      EXPECT_EQ(hamming(da, da), 0);
    }
  }
}

TEST(SurfComputer, UndefinedOrientationGivesNoDescriptor) {
  // A flat level and a mirror-symmetric blob centred on the corner both have
  // vanishing intensity moments.
  vision::Image<unsigned char> flat(64, 64), blob(64, 64);
  // The blob depends only on the squared distance from (32, 32), so mirrored pixels round to the
  // same value and their moments cancel exactly. Position 32 lies inside the accepted range of 21
  // to 42, so the refusal comes from the orientation and not from the border.
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      flat(x, y) = 90;
      const double d2 = (x - 32) * (x - 32) + (y - 32) * (y - 32);
      blob(x, y) = static_cast<unsigned char>(std::lround(40 + 180 * std::exp(-d2 / 50.0)));
    }
  }
  for (const vision::Image<unsigned char>* image : {&flat, &blob}) {
    Computer computer(make_pyramid(*image));
    Descriptor d;
    EXPECT_FALSE(describe(computer, 32, 32, 0, d));
    EXPECT_EQ(d, untouched());
  }
  // Off centre the blob has an orientation again.
  Computer computer(make_pyramid(blob));
  Descriptor d;
  EXPECT_TRUE(describe(computer, 35, 30, 0, d));
}

TEST(SurfComputer, LevelsAreSmoothedOncePerPyramid) {
  boost::shared_ptr<SIFT::Pyramid> pyramid = support::textured_pyramid(200, 150, 8);
  Computer computer(pyramid);
  Descriptor level0, level1;
  // These two calls make the computer smooth levels 0 and 1 before the pixels change.
  ASSERT_TRUE(describe(computer, 60, 50, 0, level0));
  ASSERT_TRUE(describe(computer, 40, 30, 1, level1));

  // Changing level 0's pixels behind the computer's back does not reach its
  // smoothed copy; a fresh computer sees them.
  const vision::ImageSlice<unsigned char>& pixels = pyramid->levels[0].image;
  for (int y = 0; y < pixels.height; ++y)
    for (int x = 0; x < pixels.width; ++x) pixels(x, y) = static_cast<unsigned char>(255 - pixels(x, y));
  Descriptor again, fresh;
  ASSERT_TRUE(describe(computer, 60, 50, 0, again));
  EXPECT_EQ(again, level0);
  Computer other(pyramid);
  ASSERT_TRUE(describe(other, 60, 50, 0, fresh));
  // A clear difference proves that the inversion matters to the descriptor; without it, the
  // equality above would say nothing about the stored copy.
  EXPECT_GT(hamming(fresh, level0), 64);

  // set_pyramid smooths afresh, also for a larger pyramid.
  computer.set_pyramid(pyramid);
  // The pointer is the same as before, so set_pyramid must not skip the work when it is handed the
  // pyramid it already has.
  ASSERT_TRUE(describe(computer, 60, 50, 0, again));
  EXPECT_EQ(again, fresh);
  boost::shared_ptr<SIFT::Pyramid> larger = support::textured_pyramid(320, 240, 9);
  computer.set_pyramid(larger);
  Computer reference(larger);
  // Level 2 has not been described by this computer before, and the larger levels need more room
  // than the buffers held so far. A newly built computer gives the reference.
  for (int level = 0; level < 3; ++level) {
    Descriptor a, b;
    ASSERT_TRUE(describe(computer, 30, 25, level, a));
    ASSERT_TRUE(describe(reference, 30, 25, level, b));
    EXPECT_EQ(a, b) << level;
  }
}

}  // namespace
