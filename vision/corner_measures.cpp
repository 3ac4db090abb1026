#include "vision/corner_measures.h"

#include <algorithm>
#include <cmath>

namespace vision {

StructureTensor structure_tensor(const ImageSlice<unsigned char>& image, int x, int y, int radius) {
  long long sxx = 0, sxy = 0, syy = 0;
  const int stride = image.stride;
  for (int v = y - radius; v <= y + radius; ++v) {
    const unsigned char* row = image.row(v);
    for (int u = x - radius; u <= x + radius; ++u) {
      const int gx = row[u + 1] - row[u - 1];
      const int gy = row[u + stride] - row[u - stride];
      sxx += gx * gx;
      sxy += gx * gy;
      syy += gy * gy;
    }
  }
  const double side = 2.0 * radius + 1.0;
  const float s = static_cast<float>(1.0 / (side * side * 130050.0));
  return StructureTensor{static_cast<float>(sxx) * s, static_cast<float>(sxy) * s, static_cast<float>(syy) * s};
}

float harris_measure(const StructureTensor& t) {
  const float det = t.a * t.c - t.b * t.b;
  const float trace = t.a + t.c;
  const float trace_squared = trace * trace;
  return static_cast<float>(static_cast<double>(det) - static_cast<double>(trace_squared) * 0.04);
}

float shi_tomasi_measure(const StructureTensor& t) {
  const float trace = t.a + t.c;
  const float det = t.a * t.c - t.b * t.b;
  const float discriminant = trace * trace - 4.0f * det;
  return static_cast<float>((static_cast<double>(trace) - std::sqrt(static_cast<double>(discriminant))) * 0.5);
}

size_t filter_corners(const ImageSlice<unsigned char>& image, SIFT::DetectedCorner* corners, size_t count,
                      const CornerFilter& filter) {
  // Any negative radius means an empty window; -1 keeps the window arithmetic
  // from overflowing.
  const long long radius = std::max(-1, filter.radius);
  size_t kept = 0;
  for (size_t k = 0; k < count; ++k) {
    SIFT::DetectedCorner corner = corners[k];
    const int x = static_cast<int>(corner.x), y = static_cast<int>(corner.y);
    if (x < radius + 1 || x >= image.width - radius - 1 || y < radius + 1 || y >= image.height - radius - 1)
      continue;
    const StructureTensor tensor = structure_tensor(image, x, y, static_cast<int>(radius));
    const float shi_tomasi = shi_tomasi_measure(tensor);
    const float harris = harris_measure(tensor);
    // Strict test: a NaN measure fails it. A NaN ranking measure fails too, so
    // that the ranking sort only ever compares numbers.
    if (!((filter.threshold_shi_tomasi ? shi_tomasi : harris) > filter.min_measure)) continue;
    corner.score = filter.ranking_shi_tomasi ? shi_tomasi : harris;
    if (std::isnan(corner.score)) continue;
    corners[kept++] = corner;
  }
  return kept;
}

}  // namespace vision
