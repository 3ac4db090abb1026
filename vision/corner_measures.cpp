#include "vision/corner_measures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vision {

namespace {

StructureTensor tensor_from_sums(long long sxx, long long sxy, long long syy, int radius) {
  const double side = 2.0 * radius + 1.0;
  const float s = static_cast<float>(1.0 / (side * side * 130050.0));
  return StructureTensor{static_cast<float>(sxx) * s, static_cast<float>(sxy) * s, static_cast<float>(syy) * s};
}

#if defined(__SSE2__)
int horizontal_sum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// One window row per step: lane k holds column u = x - r + k as 16-bit values,
// lanes 2r + 1 and up are masked to 0. Every gradient fits 16 bits and a pair of
// products 32 bits, so _mm_madd_epi16 sums exactly.
inline StructureTensor structure_tensor_sse2(const ImageSlice<unsigned char>& image, int x, int y, int radius) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i mask = _mm_cmplt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(2 * radius + 1));
  auto load8 = [&](int row, int column) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(image.row(row) + column)), zero);
  };
  __m128i sxx = zero, sxy = zero, syy = zero;
  __m128i above = load8(y - radius - 1, x - radius), centre = load8(y - radius, x - radius);
  for (int v = y - radius; v <= y + radius; ++v) {
    const __m128i below = load8(v + 1, x - radius);
    const __m128i left = load8(v, x - radius - 1);
    const __m128i right = _mm_srli_si128(centre, 2);
    const __m128i gx = _mm_and_si128(_mm_sub_epi16(right, left), mask);
    const __m128i gy = _mm_and_si128(_mm_sub_epi16(below, above), mask);
    sxx = _mm_add_epi32(sxx, _mm_madd_epi16(gx, gx));
    sxy = _mm_add_epi32(sxy, _mm_madd_epi16(gx, gy));
    syy = _mm_add_epi32(syy, _mm_madd_epi16(gy, gy));
    above = centre;
    centre = below;
  }
  return tensor_from_sums(horizontal_sum(sxx), horizontal_sum(sxy), horizontal_sum(syy), radius);
}
#endif

}  // namespace

StructureTensor structure_tensor_scalar(const ImageSlice<unsigned char>& image, int x, int y, int radius) {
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
  return tensor_from_sums(sxx, sxy, syy, radius);
}

StructureTensor structure_tensor(const ImageSlice<unsigned char>& image, int x, int y, int radius) {
#if defined(__SSE2__)
  // The 8-pixel loads of a row start at x - r - 1 and x - r.
  if (radius >= 0 && radius <= 3 && x - radius + 8 <= image.width)
    return structure_tensor_sse2(image, x, y, radius);
#endif
  return structure_tensor_scalar(image, x, y, radius);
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
    // that the ranking sort only ever compares numbers. No branch depends on the
    // measures, so that the square roots of successive corners overlap
    // (BM_CornerFilter).
    corner.score = filter.ranking_shi_tomasi ? shi_tomasi : harris;
    const bool keep = ((filter.threshold_shi_tomasi ? shi_tomasi : harris) > filter.min_measure) &
                      !std::isnan(corner.score);
    corners[kept] = corner;
    kept += keep;
  }
  return kept;
}

namespace {

// Radix sort keys: the score's bits mapped so that larger floats give smaller
// unsigned keys, in the high half; the corner's index in the low half.
uint64_t descending_key(float score, uint32_t index) {
  uint32_t bits;
  std::memcpy(&bits, &score, sizeof bits);
  const uint32_t ascending = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
  return (static_cast<uint64_t>(~ascending) << 32) | index;
}

// Below this many corners std::sort is as fast.
constexpr size_t kRadixMinimum = 512;

}  // namespace

void rank_corners(SIFT::DetectedCorner* first, SIFT::DetectedCorner* last, RankScratch& scratch) {
  const size_t count = last - first;
  if (count < kRadixMinimum || count > 0xffffffffu) return std::sort(first, last, SIFT::DescendingScore());
  scratch.corners.resize(count);
  SIFT::DetectedCorner* ranked = scratch.corners.data();
  auto by_std_sort = [&] {
    std::vector<std::pair<float, uint32_t>>& scores = scratch.scores;
    scores.resize(count);
    for (size_t i = 0; i < count; ++i) scores[i] = std::make_pair(first[i].score, static_cast<uint32_t>(i));
    std::sort(scores.begin(), scores.end(),
              [](const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b) { return a.first > b.first; });
    for (size_t i = 0; i < count; ++i) ranked[i] = first[scores[i].second];
    std::copy(ranked, ranked + count, first);
  };

  scratch.keys.resize(count);
  scratch.sorted_keys.resize(count);
  uint64_t* keys = scratch.keys.data();
  uint64_t* sorted = scratch.sorted_keys.data();
  // Three stable passes of 11 bits over the 32 key bits, least significant
  // first; a pass whose digit is the same for every key is skipped.
  const int kBits = 11, kPasses = 3;
  static_assert(kBits * kPasses >= 32, "the passes cover the key");
  auto digit = [](uint64_t key, int pass) { return (key >> (32 + pass * kBits)) & ((1u << kBits) - 1); };
  uint32_t histogram[kPasses][1 << kBits] = {};
  for (size_t i = 0; i < count; ++i) {
    if (std::isnan(first[i].score)) return by_std_sort();
    keys[i] = descending_key(first[i].score, static_cast<uint32_t>(i));
    for (int pass = 0; pass < kPasses; ++pass) ++histogram[pass][digit(keys[i], pass)];
  }
  for (int pass = 0; pass < kPasses; ++pass) {
    uint32_t* buckets = histogram[pass];
    if (buckets[digit(keys[0], pass)] == count) continue;
    uint32_t offset = 0;
    for (int b = 0; b < (1 << kBits); ++b) {
      const uint32_t n = buckets[b];
      buckets[b] = offset;
      offset += n;
    }
    for (size_t i = 0; i < count; ++i) sorted[buckets[digit(keys[i], pass)]++] = keys[i];
    std::swap(keys, sorted);
  }

  // Equal neighbours (also 0 and -0) are ties, whose order only std::sort knows.
  for (size_t i = 1; i < count; ++i)
    if (first[static_cast<uint32_t>(keys[i - 1])].score == first[static_cast<uint32_t>(keys[i])].score)
      return by_std_sort();
  for (size_t i = 0; i < count; ++i) ranked[i] = first[static_cast<uint32_t>(keys[i])];
  std::copy(ranked, ranked + count, first);
}

}  // namespace vision
