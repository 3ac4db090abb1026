/*
 * Checks 8x8 patch sampling under affine warps, the patch-to-image SSD, sub-pixel refinement and
 * the smaller-eigenvalue score against values worked out inside the tests. A patch is sampled from
 * a synthetic image first; it then goes to the SSD directly, or to make_template, which has to run
 * before refine_position can give a position. Failures are expected as return values: false from
 * sample, a count of outside samples from sample_affine, and NaN coordinates from refine_position.
 * The random generators have fixed seeds, and the tests share only constants and helpers, so each
 * can run alone.
 */
#include "vision/warped_patch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/strided_image.h"
#include "tools/scene/texture.h"

namespace {

using TooN::makeVector;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Entries are given row by row, so the second argument is how far the source x moves per
// destination row. matrix(1, 0.25, 0, 1) therefore shifts x by a quarter pixel for each row
// further down.
TooN::Matrix<2> matrix(double a00, double a01, double a10, double a11) {
  TooN::Matrix<2> A;
  A[0] = makeVector(a00, a01);
  A[1] = makeVector(a10, a11);
  return A;
}

const TooN::Matrix<2> kIdentity = matrix(1, 0, 0, 1);

// A grey image holding a Gaussian blob of peak `amplitude` over `background`.
void draw_blob(vision::Image<unsigned char>& image, double cx, double cy, double sigma, double background,
               double amplitude) {
  // The sum of background and amplitude has to stay within 0..255, because the cast to unsigned
  // char does not clamp. The brightest call here uses 48 + 180 = 228. Rounding with lround, not
  // truncating, keeps the grey levels unbiased around the blob, which matters to the sub-pixel
  // tests.
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      image(x, y) = static_cast<unsigned char>(std::lround(background + amplitude * std::exp(-0.5 * d2 / (sigma * sigma))));
    }
  }
}

TEST(WarpedPatch, IdentityWarpCopiesTheBlockAndItsSums) {
  vision::Image<unsigned char> image(40, 30);
  support::fill_texture(image, 3);
  vision::WarpedPatch patch;
  // Pixel (4, 4) of the patch lands on the given position, so the block starts at (17 - 4, 11 - 4)
  // = (13, 7). With whole-number positions and the identity the interpolation has no fractions,
  // and the copy has to be exact.
  ASSERT_TRUE(patch.sample(image, makeVector(17.0, 11.0), kIdentity));
  int sum = 0, sum_squares = 0;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      ASSERT_EQ(patch.image(c, r), image(17 - 4 + c, 11 - 4 + r)) << c << "," << r;
      sum += image(13 + c, 7 + r);
      sum_squares += image(13 + c, 7 + r) * image(13 + c, 7 + r);
    }
  }
  EXPECT_EQ(patch.twice_sum, 2 * sum);
  // sum * sum is at most (64 * 255)^2, about 266 million, so it fits an int. The division by 64
  // truncates, and the expectation repeats that integer arithmetic on purpose.
  EXPECT_EQ(patch.const_term, sum_squares - sum * sum / 64);

  vision::Image<unsigned char> flat(20, 20);
  for (int k = 0; k < 400; ++k) flat.data[k] = 77;
  ASSERT_TRUE(patch.sample(flat, makeVector(9.0, 9.0), kIdentity));
  // A flat block of 77 has the sum 64 * 77, so twice the sum is 128 * 77. Its sum of squares, 64 *
  // 77 * 77, equals sum * sum / 64 without a remainder, so the constant term is exactly 0.
  EXPECT_EQ(patch.twice_sum, 128 * 77);
  EXPECT_EQ(patch.const_term, 0);
}

TEST(WarpedPatch, BilinearValuesAreTruncated) {
  // A horizontal ramp 0, 10, 20, ...: a quarter-pixel shift gives 2.5 -> 2.
  vision::Image<unsigned char> ramp(20, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) ramp(x, y) = static_cast<unsigned char>(10 * x);
  vision::WarpedPatch patch;
  // The first sample lies at x = 8.25 - 4 = 4.25, which interpolates to 42.5, and the last at
  // 11.25, which gives 112.5. Rounding to nearest could give 43 or 113, so these values tell
  // truncation from rounding.
  ASSERT_TRUE(patch.sample(ramp, makeVector(8.25, 8.0), kIdentity));
  EXPECT_EQ(patch.image(0, 0), 42);   // 42.5
  EXPECT_EQ(patch.image(7, 7), 112);  // 112.5
}

TEST(WarpedPatch, OutsideSamplesAreCountedAndZero) {
  // A shear moves the last column by a quarter pixel per row, so that it
  // crosses the right border (x = width - 1 is already outside) in 3 or 4 rows.
  vision::Image<unsigned char> image(30, 30);
  support::fill_texture(image, 5);
  // Last-column samples lie at x = position + 3 + 0.25 * (row - 4). For 25.75 that reaches 29.0 at
  // row 5, so rows 5, 6 and 7 are outside. For 26.0 it happens at row 4 already, giving four.
  const TooN::Matrix<2> shear = matrix(1, 0.25, 0, 1);
  const struct {
    double x;
    int outside;
    bool ok;
  } cases[] = {{30 - 4.25, 3, true}, {30 - 4.0, 4, false}, {30 - 4.5, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    vision::WarpedPatch patch;
    // The cases sit on both sides of the tolerance: three outside samples are still accepted, four
    // are not. The pixels are examined below even after a refusal, so sample has to fill the patch
    // in both cases.
    EXPECT_EQ(patch.sample(image, makeVector(c.x, 15.0), shear), c.ok);
    vision::Image<unsigned char> copy(8, 8);
    EXPECT_EQ(vision::sample_affine(image, makeVector(c.x, 15.0), copy, vision::WarpedPatch::centre(), shear),
              c.outside);
    // The shear pushes lower rows further right, so the outside samples are the last ones of
    // column 7. With three outside these are rows 5 to 7.
    for (int v = 8 - c.outside; v < 8; ++v) EXPECT_EQ(patch.image(7, v), 0) << v;
  }
}

TEST(WarpedPatch, NonFiniteWarpOrPositionIsOutside) {
  vision::Image<unsigned char> image(40, 40);
  support::fill_texture(image, 8);
  // Besides NaN and infinity there is 1e300, which is finite but far beyond the range of int. A
  // position like that has to be rejected while still a double, since converting it to an integer
  // is undefined.
  const struct {
    TooN::Vector<2> position;
    TooN::Matrix<2> A;
  } cases[] = {
      {makeVector(kNaN, 20.0), kIdentity},
      {makeVector(20.0, kNaN), kIdentity},
      {makeVector(kInf, 20.0), kIdentity},
      {makeVector(20.0, -kInf), kIdentity},
      {makeVector(20.0, 20.0), matrix(kNaN, 0, 0, 1)},
      {makeVector(20.0, 20.0), matrix(1, 0, 0, kNaN)},
      {makeVector(20.0, 20.0), matrix(kInf, 0, 0, 1)},
      {makeVector(1e300, 20.0), kIdentity},
  };
  for (const auto& c : cases) {
    vision::WarpedPatch patch;
    EXPECT_FALSE(patch.sample(image, c.position, c.A));

    // A non-finite start or step makes every sample position non-finite.
    vision::Image<double> source(10, 10), destination(6, 6);
    for (int k = 0; k < 100; ++k) source.data[k] = k;
    const int outside = vision::sample_affine(source, c.position, destination, makeVector(3.0, 3.0), c.A);
    // All 6 x 6 = 36 samples have to be counted and marked. A range test that rejects only when a
    // comparison such as x < 0 holds would let NaN through, because comparisons with NaN are
    // false.
    EXPECT_EQ(outside, 36);
    for (int k = 0; k < 36; ++k) EXPECT_EQ(destination.data[k], vision::kInvalidSample) << k;
  }
  // Exactly the NaN rows/columns fail: a NaN in A(1,1) poisons rows 1.. only.
  vision::WarpedPatch patch;
  EXPECT_FALSE(patch.sample(image, makeVector(20.0, 20.0), matrix(1, 0, 0, kNaN)));
}

TEST(InverseWarp, UndoesTheWarpAndASingularOneSamplesNothing) {
  // The set includes a rotation (determinant 0.64 + 0.36 = 1) and a swap of the axes, whose
  // top-left entry is 0 and whose determinant is -1. An inverse that divided by the first entry or
  // assumed a positive determinant would fail here.
  const TooN::Matrix<2> warps[] = {kIdentity, matrix(2, 0, 0, 0.5), matrix(0.8, -0.6, 0.6, 0.8),
                                   matrix(1.5, 0.7, -0.2, 0.9), matrix(0, 1, 1, 0)};
  for (const TooN::Matrix<2>& A : warps) {
    const TooN::Matrix<2> product = A * vision::inverse_warp(A);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) EXPECT_NEAR(product(r, c), r == c ? 1.0 : 0.0, 1e-12) << A;
  }
  vision::Image<unsigned char> image(40, 40);
  support::fill_texture(image, 8);
  // Both determinants are 0: 1 * 4 - 2 * 2, and the zero matrix. The inverse is passed straight to
  // sample, so callers can rely on the refusal there instead of testing the determinant
  // themselves.
  for (const TooN::Matrix<2>& singular : {matrix(1, 2, 2, 4), matrix(0, 0, 0, 0)}) {
    vision::WarpedPatch patch;
    EXPECT_FALSE(patch.sample(image, makeVector(20.0, 20.0), vision::inverse_warp(singular))) << singular;
  }
}

TEST(WarpedPatch, FastPathMatchesCheckedSampling) {
  // The same warp written into a tall destination whose extra rows leave the
  // source takes the checked path; the first eight rows must be identical.
  vision::Image<unsigned char> image(64, 48);
  support::fill_texture(image, 11);
  std::mt19937 rng(1);
  // Patch offsets reach 4 pixels and entries 1.5, so a sample moves at most 4 * 1.5 + 4 * 1.5 = 12
  // pixels from the position. Positions of 16 to 32 keep the samples within 4 to 44, inside the 64
  // x 48 image. Widening either range would let some small patches leave the image.
  std::uniform_real_distribution<double> entry(-1.5, 1.5), position(16, 32);
  for (int trial = 0; trial < 200; ++trial) {
    const TooN::Matrix<2> A = matrix(entry(rng), entry(rng), entry(rng), entry(rng));
    const TooN::Vector<2> at = makeVector(position(rng), position(rng));
    vision::Image<unsigned char> fast(8, 8), checked(8, 400);
    const int fast_outside = vision::sample_affine(image, at, fast, vision::WarpedPatch::centre(), A);
    vision::sample_affine(image, at, checked, vision::WarpedPatch::centre(), A);
    if (fast_outside != 0) continue;
    // Both images are 8 pixels wide, so index k addresses the same column and row in each, and the
    // first 64 entries are the eight shared rows.
    for (int k = 0; k < 64; ++k) ASSERT_EQ(fast.data[k], checked.data[k]) << trial;
  }
}

TEST(WarpedPatch, DoubleSamplerKeepsFractionsAndMarksOutside) {
  vision::Image<double> source(4, 3);
  // The values are linear in x and y, so bilinear interpolation reproduces them exactly: at (0.5,
  // 0.25) it gives 5 + 0.25 = 5.25, and at (2.5, 1.25) it gives 26.25.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) source(x, y) = 10.0 * x + y;
  vision::Image<double> destination(4, 3);
  const int outside = vision::sample_affine(source, makeVector(0.5, 0.25), destination, makeVector(0.0, 0.0), kIdentity);
  // Column 3 (x = 3.5) and row 2 (y = 2.25) leave the valid range x < 3, y < 2:
  // 12 samples, of which 3 x 2 are inside.
  EXPECT_EQ(outside, 6);
  EXPECT_DOUBLE_EQ(destination(0, 0), 5.25);
  EXPECT_DOUBLE_EQ(destination(2, 1), 26.25);
  EXPECT_LT(destination(3, 0), -1000);
  EXPECT_LT(destination(0, 2), -1000);
}

// --- patch_ssd_8x8 ---

TEST(PatchSsd8x8, Sse2MatchesScalarOnRandomData) {
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> byte(0, 255), size(9, 37);
  for (int trial = 0; trial < 300; ++trial) {
    const int width = size(rng), height = size(rng);
    // The stride exceeds the width by 0 to 4 bytes, so an SSD that stepped from row to row by the
    // width would read wrong pixels in most trials.
    support::StridedImage strided(width, height, width + trial % 5);
    // A third of the trials use an image of 255s, another third a patch of 255s, and the rest
    // random bytes on both sides. The saturated inputs drive the products and sums to large
    // values, where too narrow an intermediate in the vector code would show.
    for (unsigned char& p : strided.pixels) p = static_cast<unsigned char>(trial % 3 == 0 ? 255 : byte(rng));
    const vision::ImageSlice<unsigned char> image = strided.view();
    // Patch pixels from a random 8x8 source (all 255 in some trials).
    vision::Image<unsigned char> source(9, 9);
    for (int k = 0; k < 81; ++k) source.data[k] = static_cast<unsigned char>(trial % 3 == 1 ? 255 : byte(rng));
    vision::WarpedPatch patch;
    patch.sample(source, makeVector(4.0, 4.0), kIdentity);
    // The block covers x - 4 to x + 3, so centres from 4 to width - 4 keep it inside the image,
    // both ends included.
    std::uniform_int_distribution<int> px(4, width - 4), py(4, height - 4);
    const int x = px(rng), y = py(rng);
    ASSERT_EQ(vision::patch_ssd_8x8(patch, image, x, y), vision::patch_ssd_8x8_scalar(patch, image, x, y)) << trial;
  }
}

TEST(PatchSsd8x8, IsTheMeanRemovedSsd) {
  vision::Image<unsigned char> image(50, 40);
  support::fill_texture(image, 21);
  vision::WarpedPatch patch;
  ASSERT_TRUE(patch.sample(image, makeVector(20.0, 15.0), kIdentity));
  EXPECT_EQ(vision::patch_ssd_8x8(patch, image, 20, 15), 0);

  // Against the exact definition, which the integer truncations miss by < 2.
  for (int y = 4; y <= 36; y += 7) {
    for (int x = 4; x <= 46; x += 9) {
      double sum_d = 0, sum_d2 = 0;
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
          const double d = image(x - 4 + c, y - 4 + r) - patch.image(c, r);
          sum_d += d;
          sum_d2 += d * d;
        }
      // Removing the mean turns the sum of d * d into sum_d2 - sum_d * sum_d / 64. The tolerance
      // of 2 leaves room for the truncated divisions, so exact equality must not be demanded here.
      EXPECT_NEAR(vision::patch_ssd_8x8(patch, image, x, y), sum_d2 - sum_d * sum_d / 64, 2.0);
    }
  }
  // A brightness offset does not change the mean-removed SSD.
  vision::Image<unsigned char> brighter(50, 40);
  // Halving and adding 40 maps 0..255 to 40..167, so subtracting 30 below cannot go under 0.
  // Clipping would make the offset uneven and the SSD nonzero. With d = -30 throughout, 64 * 900 -
  // 1920 * 1920 / 64 = 0.
  for (int k = 0; k < 50 * 40; ++k) brighter.data[k] = static_cast<unsigned char>(std::min(255, image.data[k] / 2 + 40));
  ASSERT_TRUE(patch.sample(brighter, makeVector(20.0, 15.0), kIdentity));
  vision::Image<unsigned char> darker(50, 40);
  for (int k = 0; k < 50 * 40; ++k) darker.data[k] = static_cast<unsigned char>(brighter.data[k] - 30);
  EXPECT_EQ(vision::patch_ssd_8x8(patch, darker, 20, 15), 0);
}

// --- RefinementPatch ---

TEST(RefinementPatch, RecoversSubPixelBlobPositions) {
  vision::Image<unsigned char> source(40, 40);
  draw_blob(source, 20.0, 20.0, 2.0, 40, 180);
  vision::WarpedPatch patch;
  // The blob's centre coincides with the patch centre, so the refined position in the target can
  // be compared directly with the blob's centre there.
  ASSERT_TRUE(patch.sample(source, makeVector(20.0, 20.0), kIdentity));
  vision::RefinementPatch refinement;
  refinement.make_template(patch);

  const struct {
    double dx, dy, brightness;
  } cases[] = {{0.3, -0.4, 0}, {-0.45, 0.2, 0}, {0.1, 0.1, 0}, {0.35, 0.3, 8}, {-0.2, -0.3, -6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << " " << c.dy << " " << c.brightness);
    vision::Image<unsigned char> target(50, 45);
    const double tx = 27 + c.dx, ty = 21 + c.dy;
    draw_blob(target, tx, ty, 2.0, 40 + c.brightness, 180);
    // The search starts at whole pixel (27, 21), less than half a pixel from the blob along each
    // axis. The brightness changes of 8 and -6 apply to the whole image and must not pull the
    // position away.
    const TooN::Vector<2> refined = refinement.refine_position(target, 27, 21);
    ASSERT_FALSE(std::isnan(refined[0]));
    EXPECT_NEAR(refined[0], tx, 0.08);
    EXPECT_NEAR(refined[1], ty, 0.08);
  }
}

// The brightness offset is a Gauss-Newton unknown like the position: its gradient
// term must carry the same factor as its column of the normal matrix, or the offset
// and position steps work against each other and many refinements never settle.
TEST(RefinementPatch, ConvergesUnderShiftAndBrightnessChange) {
  vision::Image<unsigned char> source(160, 120);
  support::fill_texture(source, 21);
  std::mt19937 random(5);
  std::uniform_real_distribution<double> shift(-0.45, 0.45);
  int converged = 0, trials = 0;
  for (int y = 12; y <= 105; y += 7) {
    for (int x = 12; x <= 145; x += 9) {
      vision::WarpedPatch patch;
      ASSERT_TRUE(patch.sample(source, makeVector(double(x), double(y)), kIdentity));
      // A weak patch constrains the position poorly in at least one direction, so it would test
      // noise. The count of trials is checked at the end so that this skip cannot leave the test
      // almost empty.
      if (vision::patch_min_eigenvalue(patch.image) < 3) continue;  // no structure to align
      vision::RefinementPatch refinement;
      refinement.make_template(patch);
      // The scene moved by a sub-pixel shift (bilinear resampling) and 12 levels brighter.
      const double dx = shift(random), dy = shift(random);
      vision::Image<unsigned char> target(source.width, source.height);
      // The outermost pixels are left out because the interpolation reads source(i, j) and its
      // right and lower neighbours. With shifts below 0.45, u = 1 gives sx > 0.55 and so i = 0,
      // while u = width - 2 reaches at most column width - 1.
      for (int v = 1; v < target.height - 1; ++v)
        for (int u = 1; u < target.width - 1; ++u) {
          const double sx = u - dx, sy = v - dy;
          const int i = static_cast<int>(std::floor(sx)), j = static_cast<int>(std::floor(sy));
          const double f = sx - i, g = sy - j;
          const double value = (1 - f) * (1 - g) * source(i, j) + f * (1 - g) * source(i + 1, j) +
                               (1 - f) * g * source(i, j + 1) + f * g * source(i + 1, j + 1);
          target(u, v) = static_cast<unsigned char>(std::min(255.0, std::lround(value) + 12.0));
        }
      const TooN::Vector<2> refined = refinement.refine_position(target, x, y);
      ++trials;
      // The target at u shows the source at u - dx, so what was at x now appears at x + dx. NaN is
      // tested first, as the mark of a refinement that failed.
      if (!std::isnan(refined[0]) && std::fabs(refined[0] - (x + dx)) < 0.15 &&
          std::fabs(refined[1] - (y + dy)) < 0.15)
        ++converged;
    }
  }
  ASSERT_GE(trials, 60);
  // The bound is a share, not a demand on each patch: with 60 trials, 48 have to converge.
  EXPECT_GE(converged, trials * 8 / 10) << converged << " of " << trials;
}

TEST(RefinementPatch, TruePositionConvergesAtOnce) {
  vision::Image<unsigned char> image(60, 50);
  support::fill_texture(image, 4);
  const int width = image.width;
  // Interior positions and the border rule's extreme accepted positions.
  const int xs[] = {30, 5, width - 7};
  for (int x : xs) {
    vision::WarpedPatch patch;
    ASSERT_TRUE(patch.sample(image, makeVector(double(x), 25.0), kIdentity));
    vision::RefinementPatch refinement;
    refinement.make_template(patch);
    const TooN::Vector<2> refined = refinement.refine_position(image, x, 25);
    // Exact equality is intended: at the position the template came from, the residuals are zero,
    // so the first step has to be zero and leave the whole-number start unchanged.
    EXPECT_EQ(refined[0], x);
    EXPECT_EQ(refined[1], 25);
  }
}

TEST(RefinementPatch, FailsAtTheBorderAndOnFlatTemplates) {
  vision::Image<unsigned char> image(60, 50);
  support::fill_texture(image, 6);
  vision::WarpedPatch patch;
  ASSERT_TRUE(patch.sample(image, makeVector(30.0, 25.0), kIdentity));
  vision::RefinementPatch refinement;
  // No template yet.
  EXPECT_TRUE(std::isnan(refinement.refine_position(image, 30, 25)[0]));
  refinement.make_template(patch);
  // Each start is one pixel beyond the accepted range on one side, while the other coordinate is
  // well inside, so a missing test on any single side is noticed.
  const int starts[][2] = {{4, 25}, {60 - 6, 25}, {30, 4}, {30, 50 - 6}};
  for (const auto& s : starts) {
    const TooN::Vector<2> refined = refinement.refine_position(image, s[0], s[1]);
    EXPECT_TRUE(std::isnan(refined[0]) && std::isnan(refined[1])) << s[0] << "," << s[1];
  }

  vision::Image<unsigned char> flat(30, 30);
  for (int k = 0; k < 900; ++k) flat.data[k] = 90;
  vision::WarpedPatch flat_patch;
  ASSERT_TRUE(flat_patch.sample(flat, makeVector(15.0, 15.0), kIdentity));
  vision::RefinementPatch flat_refinement;
  flat_refinement.make_template(flat_patch);
  // A flat template has no gradients, so the equations for the position cannot be solved. The
  // target is textured here, so the failure has to come from the template.
  const TooN::Vector<2> refined = flat_refinement.refine_position(image, 30, 25);
  EXPECT_TRUE(std::isnan(refined[0]) && std::isnan(refined[1]));
}

// --- patch_min_eigenvalue ---

TEST(PatchMinEigenvalue, MatchesTheStructureTensor) {
  vision::Image<unsigned char> patch(8, 8);
  // A vertical edge has no gradient across it: smaller eigenvalue 0.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) patch(x, y) = x < 4 ? 20 : 220;
  EXPECT_NEAR(vision::patch_min_eigenvalue(patch), 0.0f, 1e-3);
  for (int k = 0; k < 64; ++k) patch.data[k] = 50;
  EXPECT_FLOAT_EQ(vision::patch_min_eigenvalue(patch), 0.0f);

  std::mt19937 rng(9);
  for (int trial = 0; trial < 200; ++trial) {
    // A strided view, read through its stride.
    support::StridedImage image(8, 8, 11);
    support::fill_random(image, rng);
    const vision::ImageSlice<unsigned char> view = image.view();
    double sxx = 0, syy = 0, sxy = 0;
    // Central differences need a neighbour on both sides, which leaves the inner 6 x 6 = 36
    // pixels. The sums are divided by 72, twice that number.
    for (int r = 1; r <= 6; ++r)
      for (int c = 1; c <= 6; ++c) {
        const double gx = view(c + 1, r) - view(c - 1, r), gy = view(c, r + 1) - view(c, r - 1);
        sxx += gx * gx;
        syy += gy * gy;
        sxy += gx * gy;
      }
    const double a = sxx / 72, c = syy / 72, b = sxy / 72;
    // This is the closed form for the smaller eigenvalue of the matrix [a b; b c]. With a = 5, c =
    // 2 and b = 2 it gives (7 - sqrt(9 + 16)) / 2 = 1. The tolerance below grows with a + c,
    // because the subtraction loses digits in proportion to that size.
    const double expected = ((a + c) - std::sqrt((a - c) * (a - c) + 4 * b * b)) / 2;
    EXPECT_NEAR(vision::patch_min_eigenvalue(view), expected, 1e-3 * (a + c)) << trial;
  }
}

}  // namespace
