/*
 * Exercises the thumbnail that the relocalizer matches frames with: its size, zero-mean pixels,
 * gradients, the ssd comparison and the iterative align. Most tests build two thumbnails from
 * images, pass the second to align with a starting transform, and check both the returned error
 * and the transform, which align updates in place. The motion tests use a smooth synthetic pattern
 * whose true rotation and shift are known, first written straight into the thumbnail pixels and
 * then rendered as full images. The remaining tests fix the results at the edges: empty images,
 * unequal sizes and warps that leave no usable pixel.
 */
#include "vision/relocalizer_template.h"

#include <cmath>
#include <algorithm>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/texture.h"

namespace {

// Layout of a transform: a row-major 2 x 2 matrix M in elements 0 to 3, then the translation in 4
// and 5. A rotation by angle is therefore (cos, -sin, sin, cos).
const TooN::Vector<6> kIdentity = TooN::makeVector(1.0, 0.0, 0.0, 1.0, 0.0, 0.0);

// Sets a configuration key for the lifetime of the object, then restores it.
// Smooth blobs in thumbnail coordinates.
double pattern(double X, double Y) {
  // Each row is centre x, centre y, spread and amplitude of one Gaussian; the negative amplitude
  // makes a dark blob on the base level of 110.
  const double blobs[][4] = {{5, 4, 2.0, 120}, {14, 5, 2.5, -90}, {9, 10, 2.0, 100}, {16, 11, 1.8, 70}};
  double value = 110;
  for (const auto& b : blobs) {
    const double d2 = (X - b[0]) * (X - b[0]) + (Y - b[1]) * (Y - b[1]);
    value += b[3] * std::exp(-0.5 * d2 / (b[2] * b[2]));
  }
  return value;
}

// A level-4-sized grey image (40 x 30, as for a 640 x 480 frame) whose
// thumbnail pixel (X, Y) shows pattern(T(X, Y)), T = R(angle) (p - c) + c + shift.
void render(vision::Image<unsigned char>& image, double angle, double sx, double sy, double brightness) {
  // Integer division on purpose matters here: 40 x 30 gives (10, 7), the same centre that width /
  // 2 and height / 2 give for the 20 x 15 thumbnail.
  const double cx = image.width / 4, cy = image.height / 4;  // the thumbnail centre
  const double c = std::cos(angle), s = std::sin(angle);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Thumbnail pixel X averages image pixels 2X and 2X + 1, so its centre lies at 2X + 0.5 in
      // the image. Image columns 0 and 1 map to -0.25 and 0.25, whose mean is column 0.
      const double X = (x - 0.5) / 2 - cx, Y = (y - 0.5) / 2 - cy;
      const double v = pattern(c * X - s * Y + cx + sx, s * X + c * Y + cy + sy) + brightness;
      // Overlapping blobs plus the brightness offset may leave the byte range, so the value is
      // clamped before the cast.
      image(x, y) = static_cast<unsigned char>(std::lround(std::min(255.0, std::max(0.0, v))));
    }
  }
}

TEST(RelocalizerTemplate, SizeFollowsTheSubsampleKey) {
  vision::Image<unsigned char> image(31, 23);
  support::fill_texture(image, 2);
  {
    // Odd sizes round down when halved: 31 x 23 becomes 15 x 11. The gradients stay empty until
    // something asks for them.
    const slam::RelocalizerTemplate halved(image, 2.8284);
    EXPECT_EQ(halved.width, 15);
    EXPECT_EQ(halved.height, 11);
    EXPECT_EQ(halved.pixels.size(), 15u * 11u);
    EXPECT_TRUE(halved.gradients.empty());
  }
  // The key has to be set before the constructor runs, since the size is fixed there; 0 keeps the
  // full resolution.
  support::ScopedConfig full_size("slam.relocalizer.template_subsample", "0");
  const slam::RelocalizerTemplate full(image, 2.8284);
  EXPECT_EQ(full.width, 31);
  EXPECT_EQ(full.height, 23);
}

TEST(RelocalizerTemplate, PixelsHaveZeroMean) {
  for (unsigned seed : {1u, 2u, 3u}) {
    vision::Image<unsigned char> image(40, 30);
    support::fill_texture(image, seed);
    const slam::RelocalizerTemplate thumbnail(image, 2.8284);
    double sum = 0, spread = 0;
    for (double p : thumbnail.pixels) {
      sum += p;
      spread += std::abs(p);
    }
    // The rounding error of the sum grows with the size of the pixel values, so the tolerance is
    // relative to their absolute sum.
    EXPECT_NEAR(sum, 0.0, 1e-9 * spread);
  }
  vision::Image<unsigned char> empty(0, 0);
  const slam::RelocalizerTemplate nothing(empty, 2.8284);
  EXPECT_TRUE(nothing.pixels.empty());
  EXPECT_EQ(nothing.ssd(nothing), 0.0);
}

TEST(RelocalizerTemplate, GradientsAreHalvedCentralDifferences) {
  vision::Image<unsigned char> image(40, 30);
  support::fill_texture(image, 5);
  slam::RelocalizerTemplate thumbnail(image, 1.0);
  thumbnail.compute_gradients();
  const int w = thumbnail.width, h = thumbnail.height;
  ASSERT_EQ(thumbnail.gradients.size(), thumbnail.pixels.size());
  const auto p = [&](int x, int y) { return thumbnail.pixels[y * w + x]; };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const TooN::Vector<2>& g = thumbnail.gradients[y * w + x];
      // A border pixel lacks a neighbour on at least one side, and both components are zero there,
      // even the one that could be computed.
      if (x == 0 || y == 0 || x == w - 1 || y == h - 1) {
        EXPECT_EQ(g[0], 0.0);
        EXPECT_EQ(g[1], 0.0);
      } else {
        EXPECT_DOUBLE_EQ(g[0], (p(x + 1, y) - p(x - 1, y)) / 2);
        EXPECT_DOUBLE_EQ(g[1], (p(x, y + 1) - p(x, y - 1)) / 2);
      }
    }
  }
}

TEST(RelocalizerTemplate, SelfAlignmentStaysAtIdentity) {
  vision::Image<unsigned char> image(40, 30);
  render(image, 0, 0, 0, 0);
  slam::RelocalizerTemplate a(image, 2.8284);
  slam::RelocalizerTemplate b(image, 2.8284);
  TooN::Vector<6> transform = kIdentity;
  // Identical thumbnails leave no residual, so the update is exactly zero and exact comparisons
  // hold. The argument b gets its gradients computed by align itself, as checked below; no caller
  // has to prepare them.
  EXPECT_EQ(a.align(b, transform), 0.0);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(transform[k], kIdentity[k]) << k;
  EXPECT_EQ(a.ssd(b), 0.0);
  EXPECT_FALSE(b.gradients.empty());
}

struct Motion {
  double angle, sx, sy, brightness;
};
const Motion kMotions[] = {{0.06, 0.5, -0.4, 0}, {-0.05, -0.7, 0.3, 15}, {0.0, 1.0, 0.0, -10}};

TEST(RelocalizerTemplate, RecoversASmallRotationAndShift) {
  // Thumbnails written directly from the smooth pattern: b(X) = a(T(X)) up to
  // bilinear interpolation, so the alignment must find T closely.
  vision::Image<unsigned char> image(40, 30);
  render(image, 0, 0, 0, 0);
  for (const Motion& m : kMotions) {
    SCOPED_TRACE(testing::Message() << m.angle << " " << m.sx << " " << m.sy);
    // Overwriting the pixels bypasses the mean removal of the constructor, so the brightness
    // offsets of 15 and -10 are still present in b and align has to find the motion in spite of
    // them.
    slam::RelocalizerTemplate a(image, 2.8284), b(image, 2.8284);
    const double cx = a.width / 2, cy = a.height / 2, c = std::cos(m.angle), s = std::sin(m.angle);
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        a.pixels[y * a.width + x] = pattern(x, y);
        b.pixels[y * a.width + x] = pattern(c * (x - cx) - s * (y - cy) + cx + m.sx, s * (x - cx) + c * (y - cy) + cy + m.sy) +
                                    m.brightness;
      }
    }
    TooN::Vector<6> transform = kIdentity;
    const double before = a.ssd(b) / a.pixels.size();
    const double error = a.align(b, transform);
    EXPECT_LT(error, 0.05 * before);  // what is left is bilinear interpolation error
    // Elements 2 and 0 hold the sine and cosine of the rotation, so atan2 gives back the angle
    // with its sign.
    EXPECT_NEAR(std::atan2(transform[2], transform[0]), m.angle, 0.003);
    EXPECT_NEAR(transform[0], transform[3], 1e-9);  // the updates keep M a rotation
    EXPECT_NEAR(transform[1], -transform[2], 1e-9);
    EXPECT_NEAR(transform[4], m.sx, 0.03);
    EXPECT_NEAR(transform[5], m.sy, 0.03);
  }
}

TEST(RelocalizerTemplate, AlignsThumbnailsOfMovedFrames) {
  // End to end from level-4-sized images: the blur's mirrored borders cover
  // most of a 20 x 15 thumbnail, so the truth is only approximate.
  for (const Motion& m : kMotions) {
    SCOPED_TRACE(testing::Message() << m.angle << " " << m.sx << " " << m.sy);
    vision::Image<unsigned char> source(40, 30), target(40, 30);
    render(source, 0, 0, 0, 0);
    render(target, m.angle, m.sx, m.sy, m.brightness);
    slam::RelocalizerTemplate a(source, 2.8284), b(target, 2.8284);
    TooN::Vector<6> transform = kIdentity;
    const double before = a.ssd(b) / a.pixels.size();
    const double error = a.align(b, transform);
    // The bounds are much looser than in the direct test: half the starting error instead of a
    // twentieth, and a quarter of a pixel in the shift instead of 0.03.
    EXPECT_LT(error, 0.5 * before);
    EXPECT_NEAR(std::atan2(transform[2], transform[0]), m.angle, 0.025);
    EXPECT_NEAR(transform[4], m.sx, 0.25);
    EXPECT_NEAR(transform[5], m.sy, 0.25);
  }
}

TEST(RelocalizerTemplate, OutsideSamplesAreLeftOut) {
  // a is b moved right by exactly one pixel; under the translation (1, 0) the
  // valid warped pixels match b exactly, and the columns whose neighbours fall
  // outside a must not count (their markers would dominate the error).
  vision::Image<unsigned char> image(40, 30);
  support::fill_texture(image, 9);
  slam::RelocalizerTemplate a(image, 2.8284);
  slam::RelocalizerTemplate b(image, 2.8284);
  for (int y = 0; y < a.height; ++y)
    for (int x = 1; x < a.width; ++x) a.pixels[y * a.width + x] = b.pixels[y * b.width + x - 1];
  // Pixel x of b is looked up at x + 1 in a, which holds b's own pixel x. The start is thus
  // already the solution, and align must not move away from it.
  TooN::Vector<6> transform = TooN::makeVector(1.0, 0.0, 0.0, 1.0, 1.0, 0.0);
  EXPECT_EQ(a.align(b, transform), 0.0);
  EXPECT_EQ(transform[4], 1.0);
  EXPECT_EQ(transform[5], 0.0);
}

TEST(RelocalizerTemplate, SizeMismatchIsAnInfiniteError) {
  vision::Image<unsigned char> small(40, 30), large(48, 36);
  support::fill_texture(small, 1);
  support::fill_texture(large, 1);
  // The thumbnails are 20 x 15 and 24 x 18. Neither ssd nor align can pair their pixels, and align
  // must return without touching the transform.
  slam::RelocalizerTemplate a(small, 2.8284);
  slam::RelocalizerTemplate b(large, 2.8284);
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(a.ssd(b), inf);
  EXPECT_EQ(b.ssd(a), inf);
  TooN::Vector<6> transform = kIdentity;
  EXPECT_EQ(a.align(b, transform), inf);
  EXPECT_EQ(b.align(a, transform), inf);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(transform[k], kIdentity[k]);
}

TEST(RelocalizerTemplate, NoValidPixelGivesNaN) {
  vision::Image<unsigned char> flat_strip(40, 4);  // a 20 x 2 thumbnail: no interior
  support::fill_texture(flat_strip, 3);
  slam::RelocalizerTemplate a(flat_strip, 2.8284);
  slam::RelocalizerTemplate b(flat_strip, 2.8284);
  TooN::Vector<6> transform = kIdentity;
  // Both rows of the strip are border rows, so no pixel contributes and the mean error is
  // undefined. NaN differs from the infinity of a size mismatch, and it fails every ordered
  // comparison with a threshold.
  EXPECT_TRUE(std::isnan(a.align(b, transform)));

  vision::Image<unsigned char> image(40, 30);
  support::fill_texture(image, 3);
  slam::RelocalizerTemplate c(image, 2.8284);
  slam::RelocalizerTemplate d(image, 2.8284);
  // A shift of 500 pixels sends every sample beyond the 20 pixel width, so even a thumbnail with
  // an interior has nothing to compare.
  TooN::Vector<6> far = TooN::makeVector(1.0, 0.0, 0.0, 1.0, 500.0, 0.0);
  EXPECT_TRUE(std::isnan(c.align(d, far)));
}

}  // namespace
