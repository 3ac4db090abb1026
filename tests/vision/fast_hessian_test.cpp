#include "vision/fast_hessian.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vision::FastHessian;
using vision::InterestPoint;

using Pixels = std::vector<std::uint32_t>;

std::uint32_t grey_pixel(int g) {
  const auto v = static_cast<std::uint32_t>(g);
  return v | (v << 8) | (v << 16) | 0xff000000u;
}

// A bright Gaussian blob of peak 255 on black.
Pixels blob_image(int width, int height, double cx, double cy, double sigma) {
  Pixels pixels(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      pixels[static_cast<size_t>(y) * width + x] =
          grey_pixel(static_cast<int>(std::lround(255.0 * std::exp(-d2 / (2.0 * sigma * sigma)))));
    }
  return pixels;
}

int half_width(int layer) { return (3 * FastHessian::kLobe[layer] - 1) / 2; }

bool filter_fits(const FastHessian& detector, int x, int y, int layer) {
  const int h = half_width(layer);
  return x >= h && y >= h && x < detector.width() - h && y < detector.height() - h;
}

// Raw response from pixel sums taken directly (no integral image), in double.
struct BruteForce {
  int width, height;
  std::vector<long> value;  // sum of the three colour bytes

  BruteForce(int w, int h, const Pixels& pixels) : width(w), height(h), value(pixels.size()) {
    for (size_t i = 0; i < pixels.size(); ++i)
      value[i] = (pixels[i] & 0xff) + ((pixels[i] >> 8) & 0xff) + ((pixels[i] >> 16) & 0xff);
  }
  // Pixels before the image count as zero; the footprint must not pass its far edges.
  long box(int x0, int x1, int y0, int y1) const {
    long s = 0;
    for (int y = std::max(y0, 0); y <= y1; ++y)
      for (int x = std::max(x0, 0); x <= x1; ++x) s += value[static_cast<size_t>(y) * width + x];
    return s;
  }
  // Returns the raw response and a bound on its single-precision rounding.
  std::pair<double, double> response(int x, int y, int l) const {
    const int h = (3 * l - 1) / 2, m = (l - 1) / 2;
    const double dyy = box(x - l + 1, x + l - 1, y - h, y + h) - 3.0 * box(x - l + 1, x + l - 1, y - m, y + m);
    const double dxx = box(x - h, x + h, y - l + 1, y + l - 1) - 3.0 * box(x - m, x + m, y - l + 1, y + l - 1);
    const double dxy = box(x + 1, x + l, y - l, y - 1) + box(x - l, x - 1, y + 1, y + l) -
                       box(x - l, x - 1, y - l, y - 1) - box(x + 1, x + l, y + 1, y + l);
    const double w = 0.9 * 3.0 * (2 * l - 1) / (4.0 * l);
    const double weighted = w * dxy;
    return {dxx * dyy - weighted * weighted, 1e-5 * (std::fabs(dxx * dyy) + weighted * weighted) + 1.0};
  }
};

class ThresholdGuard {
 public:
  explicit ThresholdGuard(float value) : saved_(IP_TRESHOLD) { IP_TRESHOLD = value; }
  ~ThresholdGuard() { IP_TRESHOLD = saved_; }

 private:
  float saved_;
};

TEST(FastHessian, LayerGridsOf640x480) {
  EXPECT_EQ(FastHessian::layer_size(640, 13, 1), 614);
  EXPECT_EQ(FastHessian::layer_size(480, 13, 1), 454);
  EXPECT_EQ(FastHessian::layer_size(640, 104, 8), 54);
  EXPECT_EQ(FastHessian::layer_size(480, 104, 8), 34);

  FastHessian detector(640, 480);
  EXPECT_EQ(detector.point_capacity(), 1000);
  EXPECT_EQ(detector.point_count(), 0);
  EXPECT_EQ(detector.layer(0), nullptr);
  detector.get_layer(0);
  detector.get_layer(15);
  EXPECT_EQ(detector.layer_columns(0), 614);
  EXPECT_EQ(detector.layer_rows(0), 454);
  EXPECT_EQ(detector.layer_columns(15), 54);
  EXPECT_EQ(detector.layer_rows(15), 34);
  EXPECT_NE(detector.layer(0), nullptr);
  EXPECT_NE(detector.layer(15), nullptr);
  // Layers too large for the image have no cells; a bad index has no layer.
  FastHessian small(192, 100);
  EXPECT_EQ(small.layer_columns(15), 0);
  EXPECT_EQ(small.layer_rows(15), 0);
  EXPECT_EQ(small.layer_columns(16), 0);
  small.get_layer(15);
  small.get_layer(-1);
  EXPECT_EQ(small.layer(15), nullptr);
}

// Every lobe size of every supported width against box sums taken pixel by pixel,
// on a random image whose fourth byte must be ignored. The samples include the
// first and last cell of every layer (whose lookups reach the row and column before
// the image at layers 3 and 7) and a footprint that starts before the image (lookups
// there count as zero, which is the clipped sum).
TEST(FastHessian, ResponsesMatchBruteForceBoxSums) {
  const struct {
    int width, height;
  } sizes[] = {{640, 480}, {480, 360}, {192, 240}};
  std::mt19937 rng(5);
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.width);
    Pixels pixels(static_cast<size_t>(size.width) * size.height);
    for (std::uint32_t& p : pixels) p = static_cast<std::uint32_t>(rng());
    const BruteForce truth(size.width, size.height, pixels);
    FastHessian detector(size.width, size.height);
    detector.build_integral_image(pixels.data(), pixels.size());

    for (int layer = 0; layer < FastHessian::kLayerCount; ++layer) {
      SCOPED_TRACE(layer);
      const int l = FastHessian::kLobe[layer], h = half_width(layer);
      if (size.width <= 2 * h || size.height <= 2 * h) continue;  // the filter never fits
      std::vector<std::pair<int, int>> at = {{h / 2, h / 3}};
      for (int k = 0; k < 2; ++k)
        at.emplace_back(h + static_cast<int>(rng() % (size.width - 2 * h)),
                        h + static_cast<int>(rng() % (size.height - 2 * h)));
      const int columns = detector.layer_columns(layer), rows = detector.layer_rows(layer);
      const int border = FastHessian::kBorder[layer], step = FastHessian::kStep[layer];
      if (columns > 0 && rows > 0)
        for (const auto& [c, r] : {std::pair<int, int>{0, 0}, {columns - 1, rows - 1}, {columns / 2, rows / 3}})
          at.emplace_back(border + c * step, border + r * step);
      for (const auto& [x, y] : at) {
        const auto [expected, tolerance] = truth.response(x, y, l);
        EXPECT_NEAR(detector.response_at(x, y, layer), expected, tolerance) << x << "," << y;
      }
    }
  }
}

// Layers are filled four cells at a time where the step is one pixel; every cell,
// the tails of the rows included, must equal the one-centre response.
TEST(FastHessian, LayerCellsEqualSingleResponses) {
  const int sizes[][2] = {{640, 213}, {480, 217}, {192, 229}};
  std::mt19937 rng(9);
  for (const auto& size : sizes) {
    SCOPED_TRACE(size[0]);
    Pixels pixels(static_cast<size_t>(size[0]) * size[1]);
    for (std::uint32_t& p : pixels) p = static_cast<std::uint32_t>(rng());
    FastHessian detector(size[0], size[1]);
    detector.build_integral_image(pixels.data(), pixels.size());
    for (int layer = 0; layer < FastHessian::kLayerCount; ++layer) {
      detector.get_layer(layer);
      const int columns = detector.layer_columns(layer), rows = detector.layer_rows(layer);
      const int border = FastHessian::kBorder[layer], step = FastHessian::kStep[layer];
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
          ASSERT_EQ(detector.layer(layer)[r * columns + c],
                    detector.response_at(border + c * step, border + r * step, layer) / FastHessian::layer_divisor(layer))
              << "layer " << layer << " cell " << c << "," << r;
    }
  }
}

TEST(FastHessian, FootprintsLeavingTheImageReadNothingOutside) {
  Pixels pixels(640 * 480, grey_pixel(200));
  FastHessian detector(640, 480);
  detector.build_integral_image(pixels.data(), pixels.size());
  EXPECT_EQ(detector.response_at(-1000, -1000, 15), 0.0f);  // every lookup outside
  const int far[][2] = {{639, 479}, {0, 0}, {2000, 100}, {100, -2000}, {std::numeric_limits<int>::max(), 0}};
  for (int layer = 0; layer < FastHessian::kLayerCount; ++layer)
    for (const auto& p : far) EXPECT_TRUE(std::isfinite(detector.response_at(p[0], p[1], layer)));
  EXPECT_TRUE(std::isnan(detector.response_at(320, 240, 16)));
  EXPECT_TRUE(std::isnan(detector.response_at(320, 240, -1)));
}

TEST(FastHessian, UnsupportedWidthGivesNaNAndNoPoints) {
  const int width = 320, height = 240;
  Pixels pixels = blob_image(width, height, 160.0, 120.0, 3.0);
  FastHessian detector(width, height);
  detector.build_integral_image(pixels.data(), pixels.size());
  for (int layer = 0; layer < FastHessian::kLayerCount; ++layer)
    EXPECT_TRUE(std::isnan(detector.response_at(160, 120, layer))) << layer;
  ThresholdGuard threshold(0.0f);
  detector.detect(4);
  for (int layer = 0; layer < FastHessian::kLayerCount; ++layer) {
    detector.get_layer(layer);
    detector.detect_in_layer(layer);
  }
  for (int octave = 1; octave <= 4; ++octave) detector.detect_two_layers(octave);
  EXPECT_EQ(detector.point_count(), 0);
  EXPECT_TRUE(detector.refine_extremum(160.0f, 120.0f, 9.0f, 1e7f, 0));
  EXPECT_EQ(detector.point_count(), 0);
}

// A flat image, and the black image that stands in for a missing or short buffer,
// give zero responses; even with a zero threshold the strict tests find nothing.
TEST(FastHessian, FlatImagesGiveNoPoints) {
  const Pixels grey(640 * 480, grey_pixel(128));
  const Pixels short_buffer(640 * 479, grey_pixel(128));
  const struct {
    const char* name;
    const std::uint32_t* pixels;
    size_t count;
  } cases[] = {{"uniform", grey.data(), grey.size()},
               {"null", nullptr, 640 * 480},
               {"short", short_buffer.data(), short_buffer.size()}};
  for (float threshold : {IP_TRESHOLD, 0.0f}) {
    ThresholdGuard guard(threshold);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FastHessian detector(640, 480);
      // A detection on a real image first, so that stale integral sums would show.
      const Pixels blob = blob_image(640, 480, 320.0, 240.0, 3.0);
      detector.build_integral_image(blob.data(), blob.size());
      detector.detect(4);
      detector.build_integral_image(c.pixels, c.count);
      EXPECT_EQ(detector.point_count(), 0);
      detector.detect(4);
      for (int layer = 0; layer < FastHessian::kLayerCount; ++layer) {
        detector.get_layer(layer);
        const float* cells = detector.layer(layer);
        const int n = detector.layer_columns(layer) * detector.layer_rows(layer);
        for (int k = 0; k < n; ++k) ASSERT_EQ(cells[k], 0.0f);
        detector.detect_in_layer(layer);
      }
      for (int octave = 1; octave <= 4; ++octave) detector.detect_two_layers(octave);
      EXPECT_EQ(detector.point_count(), 0);
    }
  }
}

TEST(FastHessian, ParabolaOffsetIsTheVertex) {
  const auto vertex_at = [](float t) {  // samples of -(u - t)^2 at u = -1, 0, 1
    return FastHessian::parabola_offset(-(1 + t) * (1 + t), -t * t, -(1 - t) * (1 - t));
  };
  EXPECT_FLOAT_EQ(FastHessian::parabola_offset(1.0f, 2.0f, 1.0f), 0.0f);
  EXPECT_FLOAT_EQ(FastHessian::parabola_offset(0.0f, 1.0f, 0.5f), 1.0f / 6.0f);
  EXPECT_FLOAT_EQ(FastHessian::parabola_offset(2.0f, 3.0f, 1.0f), -1.0f / 6.0f);
  EXPECT_FLOAT_EQ(FastHessian::parabola_offset(-1.0f, -3.0f, -2.0f), 1.0f / 6.0f);  // a minimum
  for (float t : {-0.45f, -0.2f, 0.3f, 0.49f}) EXPECT_NEAR(vertex_at(t), t, 1e-6f);
}

TEST(FastHessian, PointListDoublesAndKeepsPoints) {
  FastHessian detector(640, 480);
  for (int i = 0; i <= 1000; ++i) detector.push_point(i, -i, i % 16, 0.5f * i);
  EXPECT_EQ(detector.point_count(), 1001);
  EXPECT_EQ(detector.point_capacity(), 2000);
  for (int i = 0; i <= 1000; ++i) {
    const InterestPoint& p = detector.points()[i];
    ASSERT_EQ(p.x, i);
    ASSERT_EQ(p.y, -i);
    ASSERT_EQ(p.scale, i % 16);
    ASSERT_EQ(p.response, 0.5f * i);
  }
  detector.remove_point(3);  // the last point takes its place
  EXPECT_EQ(detector.point_count(), 1000);
  EXPECT_EQ(detector.points()[3].x, 1000.0f);
  detector.remove_point(-1);
  detector.remove_point(1000);
  EXPECT_EQ(detector.point_count(), 1000);
  detector.build_integral_image(nullptr, 0);
  EXPECT_EQ(detector.point_count(), 0);
}

// A bright blob of sigma 3 at a sub-pixel position.
class BrightBlob : public ::testing::Test {
 protected:
  static constexpr double kX = 321.3, kY = 207.6;
  BrightBlob() : pixels_(blob_image(640, 480, kX, kY, 3.0)), detector_(640, 480) {
    detector_.build_integral_image(pixels_.data(), pixels_.size());
  }
  // The strongest maximum among points [first, point_count).
  const InterestPoint* strongest(int first) const {
    const InterestPoint* best = nullptr;
    for (int i = first; i < detector_.point_count(); ++i) {
      const InterestPoint& p = detector_.points()[i];
      if (p.response > 0 && (best == nullptr || p.response > best->response)) best = &p;
    }
    return best;
  }
  Pixels pixels_;
  FastHessian detector_;
};

TEST_F(BrightBlob, EveryDetectorFindsItWithinOneStep) {
  // Within one layer, at the layers whose filters respond strongest.
  for (int layer : {2, 3, 5}) {
    SCOPED_TRACE(layer);
    const int first = detector_.point_count();
    detector_.get_layer(layer);
    detector_.detect_in_layer(layer);
    const InterestPoint* p = strongest(first);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->scale, layer);
    EXPECT_LE(std::hypot(p->x - kX, p->y - kY), FastHessian::kStep[layer]);
  }
  // Across the layers of the octaves, with an interpolated scale.
  int first = detector_.point_count();
  detector_.detect(4);
  const InterestPoint* p = strongest(first);
  ASSERT_NE(p, nullptr);
  const int layer = static_cast<int>(std::lround(p->scale));
  EXPECT_NEAR(p->scale, layer, 0.5f);
  EXPECT_LE(std::hypot(p->x - kX, p->y - kY), FastHessian::kStep[layer]);
  // Across the first two layers of an octave (layers 8 and 9 are computed by now).
  first = detector_.point_count();
  detector_.detect_two_layers(3);
  p = strongest(first);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->scale, 3.0f);
  EXPECT_LE(std::hypot(p->x - kX, p->y - kY), FastHessian::kStep[8]);
}

// The octave detector's points sit where the finer layer is weaker in normalised
// units, so refinement keeps them; compared with raw finer responses (tens to
// thousands of times larger) they would all have been carried down.
TEST_F(BrightBlob, RefinementComparesNormalisedResponses) {
  detector_.detect(4);
  const int count = detector_.point_count();
  ASSERT_GT(count, 0);
  for (int i = 0; i < count; ++i) {
    const InterestPoint p = detector_.points()[i];
    const int s = static_cast<int>(p.scale);
    const int finer = FastHessian::kStep[s] == FastHessian::kStep[s - 1] ? s - 1 : s - 4;
    const float raw = detector_.response_at(static_cast<int>(p.x), static_cast<int>(p.y), finer);
    ASSERT_GT(raw, p.response);
    ASSERT_LT(raw / FastHessian::layer_divisor(finer), p.response);
  }
  const std::vector<InterestPoint> before(detector_.points(), detector_.points() + count);
  detector_.filter_points(0, 0);
  ASSERT_EQ(detector_.point_count(), count);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(detector_.points()[i].scale, before[i].scale);
    EXPECT_EQ(detector_.points()[i].response, before[i].response);
  }
}

// Coarse points near a small blob descend layer by layer to the finest layer, onto
// the blob's centre; every point pushed on the way carries a normalised response.
TEST(FastHessian, RefinementDescendsToTheBlobCentre) {
  const double cx = 321.3, cy = 207.6;
  const Pixels pixels = blob_image(640, 480, cx, cy, 1.2);
  for (const auto& start : {InterestPoint{323, 210, 8, 0}, InterestPoint{323, 206, 12, 0}}) {
    FastHessian detector(640, 480);
    detector.build_integral_image(pixels.data(), pixels.size());
    const int layer = static_cast<int>(start.scale);
    const float c = detector.response_at(start.x, start.y, layer) / FastHessian::layer_divisor(layer);
    detector.push_point(start.x, start.y, start.scale, c);
    detector.filter_points(0, 0);
    ASSERT_EQ(detector.point_count(), 1);
    const InterestPoint& p = detector.points()[0];
    EXPECT_EQ(p.scale, 0.0f);
    EXPECT_LE(std::hypot(p.x - cx, p.y - cy), 1.0);
    EXPECT_EQ(p.response, detector.response_at(p.x, p.y, 0) / FastHessian::layer_divisor(0));
  }
}

// Points that refinement cannot carry down stay as they are, without reading outside
// the layer table or the image.
TEST(FastHessian, RefinementKeepsPointsWithoutAFinerLayer) {
  const Pixels pixels = blob_image(640, 480, 3.0, 240.3, 1.2);
  FastHessian detector(640, 480);
  detector.build_integral_image(pixels.data(), pixels.size());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float x, y, scale;
    int min_layer;
  } cases[] = {
      {100, 100, 5, 5},     // at the minimum layer
      {100, 100, 0.5f, -1}, // below layer 1: no finer layer
      {100, 100, 0, -3},
      {100, 100, 16, 0},    // beyond the table
      {100, 100, nan, 0},
      {nan, 100, 5, 0},
      {100, 1e30f, 5, 0},
      {0, 0, 15, 0},        // every sample's footprint leaves the image
      {639, 479, 12, 0},
      {-500, 240, 4, 0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(detector.refine_extremum(c.x, c.y, c.scale, 1e7f, c.min_layer)) << c.x << "," << c.y << "," << c.scale;
    EXPECT_EQ(detector.point_count(), 0);
  }
}

// Next to the image edge the strongest finer sample has a filter leaving the image;
// it never wins, so every point that refinement pushes has its filter inside.
TEST(FastHessian, RefinementNeverPushesPointsWhoseFilterLeavesTheImage) {
  const Pixels pixels = blob_image(640, 480, 3.0, 240.3, 1.2);
  FastHessian detector(640, 480);
  detector.build_integral_image(pixels.data(), pixels.size());
  std::vector<InterestPoint> starts = {{13, 240, 8, 1.0f}, {7, 472, 4, 1.0f}};
  for (int x = 4; x <= 8; ++x) starts.push_back({static_cast<float>(x), 240, 1, 1.0f});
  for (const InterestPoint& p : starts) detector.push_point(p.x, p.y, p.scale, p.response);
  detector.filter_points(0, 0);
  int pushed = 0;
  for (int i = 0; i < detector.point_count(); ++i) {
    const InterestPoint& p = detector.points()[i];
    bool is_start = false;
    for (const InterestPoint& s : starts) is_start |= s.x == p.x && s.y == p.y && s.scale == p.scale;
    if (is_start) continue;
    ++pushed;
    EXPECT_TRUE(filter_fits(detector, static_cast<int>(p.x), static_cast<int>(p.y), static_cast<int>(p.scale)))
        << p.x << "," << p.y << " at " << p.scale;
  }
  EXPECT_GT(pushed, 0);
}

}  // namespace
