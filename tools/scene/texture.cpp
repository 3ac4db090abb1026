/*
 * Generates grey test images deterministically from a seed. A canvas of doubles first receives
 * four weighted layers of smooth noise, then blobs and rectangles painted over it in sequence, and
 * is rounded to bytes only at the end. One generator supplies the lattices and then the shapes, so
 * adding, removing or reordering a draw changes everything after it. The pyramid builder wraps
 * this fill, while the 17x17 image is set by hand.
 */
#include "tools/scene/texture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <boost/make_shared.hpp>

namespace support {

namespace {

// A small, self-contained generator so that textures do not depend on, or disturb,
// the kit's shared random streams.
struct Lcg {
  explicit Lcg(unsigned int seed) : state(seed * 2654435761u + 12345u) {}
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves 24 and discards the weakest ones: with a modulus of 2^32, the
    // lowest bits repeat after very short periods.
    return state >> 8;
  }
  // A 24-bit value over 2^24 lies in [0, 1), so 1 is never returned.
  double uniform() { return next() / double(1u << 24); }
  uint32_t state;
};

// Smooth value noise on a lattice of `cell` pixels.
struct ValueNoise {
  ValueNoise(int w, int h, double cell, Lcg& rng) : cell(cell) {
    // The spare nodes keep the ix + 1 neighbour in range: for w = 640 and cell = 64 there are 13
    // columns, while x = 639 reads columns 9 and 10.
    nx = static_cast<int>(w / cell) + 3;
    ny = static_cast<int>(h / cell) + 3;
    values.resize(static_cast<size_t>(nx) * ny);
    for (double& v : values) v = rng.uniform();
  }
  double at(double x, double y) const {
    const double gx = x / cell, gy = y / cell;
    const int ix = static_cast<int>(gx), iy = static_cast<int>(gy);
    double fx = gx - ix, fy = gy - iy;
    // Smoothstep weights have zero slope at both ends, which hides the lattice lines; 0.25 becomes
    // 0.0625 * 2.5 = 0.15625.
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    const double* r0 = &values[static_cast<size_t>(iy) * nx + ix];
    const double* r1 = r0 + nx;
    return (r0[0] * (1 - fx) + r0[1] * fx) * (1 - fy) + (r1[0] * (1 - fx) + r1[1] * fx) * fy;
  }
  double cell;
  int nx, ny;
  std::vector<double> values;
};

}  // namespace

void fill_texture(vision::ImageSlice<unsigned char>& image, unsigned int seed) {
  const int w = image.width, h = image.height;
  if (w <= 0 || h <= 0) return;
  Lcg rng(seed);
  std::vector<ValueNoise> octaves;
  const double cells[] = {64.0, 24.0, 9.0, 3.5};
  // The weights sum to 1, so v stays within [0, 1] and the base grey between 40 and 210, before
  // the shapes are painted.
  const double weights[] = {0.45, 0.3, 0.17, 0.08};
  for (double c : cells) octaves.emplace_back(w, h, c, rng);

  std::vector<double> canvas(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double v = 0;
      for (size_t o = 0; o < octaves.size(); ++o) v += weights[o] * octaves[o].at(x, y);
      canvas[static_cast<size_t>(y) * w + x] = 40 + 170 * v;
    }

  // Hard-edged rectangles and soft blobs give strong corners at all scales.
  const int shapes = std::max(8, w * h / 1500);
  // The count grows with area: 640x480 gets 307200 / 1500 = 204 shapes, and small images still get
  // 8.
  for (int s = 0; s < shapes; ++s) {
    const double cx = rng.uniform() * w, cy = rng.uniform() * h;
    const double size = 2 + rng.uniform() * std::min(w, h) * 0.06;
    const double shade = rng.uniform() * 255;
    const bool blob = rng.next() & 1;
    // The box reaches 2 * size from the centre, where a blob's weight has dropped to exp(-4),
    // about 0.02, so the cut hardly shows.
    const int x0 = std::max(0, static_cast<int>(cx - 2 * size));
    const int x1 = std::min(w - 1, static_cast<int>(cx + 2 * size));
    const int y0 = std::max(0, static_cast<int>(cy - 2 * size));
    const int y1 = std::min(h - 1, static_cast<int>(cy + 2 * size));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        double& px = canvas[static_cast<size_t>(y) * w + x];
        if (blob) {
          const double d2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (size * size);
          const double a = std::exp(-d2);
          px = px * (1 - a) + shade * a;
        } else if (std::fabs(x - cx) <= size && std::fabs(y - cy) <= 0.6 * size) {
          px = 0.3 * px + 0.7 * shade;
        }
      }
  }

  for (int y = 0; y < h; ++y) {
    unsigned char* row = image.row(y);
    for (int x = 0; x < w; ++x) {
      const double v = canvas[static_cast<size_t>(y) * w + x];
      // Multiplying by 1.0 turns the long from lround into a double, as std::max needs both
      // arguments of one type.
      row[x] = static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::lround(v) * 1.0)));
    }
  }
}

boost::shared_ptr<SIFT::Pyramid> textured_pyramid(int width, int height, unsigned int seed) {
  vision::Image<unsigned char> frame(width, height);
  fill_texture(frame, seed);
  boost::shared_ptr<SIFT::Pyramid> pyramid = boost::make_shared<SIFT::Pyramid>();
  pyramid->set_image(frame);
  return pyramid;
}

boost::shared_ptr<vision::Image<unsigned char>> nan_shi_tomasi_image() {
  boost::shared_ptr<vision::Image<unsigned char>> image = boost::make_shared<vision::Image<unsigned char>>(17, 17);
  // The three faint pixels set below exceed this grey by 2, 1 and 1, whose squares add up to the 6
  // in Sxx.
  std::fill(image->data, image->data + 17 * 17, 200);
  (*image)(8, 8) = 0;
  (*image)(12, 5) = 202;
  (*image)(12, 7) = 201;
  (*image)(12, 9) = 201;
  return image;
}

}  // namespace support
