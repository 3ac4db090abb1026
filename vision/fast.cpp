#include "vision/fast.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
// AVX2 routines are compiled for AVX2 one function at a time and only called
// after the run-time check (vector_path.h); the rest of the file stays SSE2.
#define ORBWEAVE_AVX2_PATH 1
#define ORBWEAVE_AVX2 __attribute__((target("avx2")))
#endif

namespace vision {

namespace {

const int kCircleX[16] = {0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1};
const int kCircleY[16] = {3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1, 0, 1, 2, 3};

inline int clamp_threshold(int t) { return std::min(255, std::max(0, t)); }

// True when the 16-bit circle mask holds 9 consecutive set bits, wrapping from
// bit 15 to bit 0.
inline bool has_arc9(unsigned mask) {
  const unsigned doubled = mask | (mask << 16);
  for (int i = 0; i < 16; ++i)
    if (((doubled >> i) & 0x1ffu) == 0x1ffu) return true;
  return false;
}

inline bool segment_test(const unsigned char* centre, const int offsets[16], int t) {
  const int c = *centre;
  unsigned brighter = 0, darker = 0;
  for (int n = 0; n < 16; ++n) {
    const int p = centre[offsets[n]];
    if (p > c + t) brighter |= 1u << n;
    if (p < c - t) darker |= 1u << n;
  }
  return has_arc9(brighter) || has_arc9(darker);
}

bool fits_detector(const ImageSlice<unsigned char>& image) {
  return image.data != nullptr && image.width >= 7 && image.height >= 7;
}

#if defined(__SSE2__)
// Segment test of the 16 centres p[0..15]; bit i of the result is set when
// centre i is a corner. Bytes are compared as signed after flipping their top
// bit. c + t and c - t saturate at 255 and 0, which changes no answer since no
// pixel lies beyond them. The loops are unrolled so that the 16 circle rows stay
// in registers (BM_CornerSegmentTest).
struct SegmentTest16 {
  SegmentTest16(const unsigned char* p_, const int* offsets_, __m128i threshold)
      : p(p_), offsets(offsets_), flip(_mm_set1_epi8(static_cast<char>(0x80))) {
    const __m128i centre = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    high = _mm_xor_si128(_mm_adds_epu8(centre, threshold), flip);
    low = _mm_xor_si128(_mm_subs_epu8(centre, threshold), flip);
  }

  __m128i circle(int n) const {
    return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offsets[n])), flip);
  }

  // Every 9-arc holds two neighbouring quarter points (0, 4, 8, 12); on natural
  // images about two groups in three have no centre with such a pair.
  bool any_possible() const {
    __m128i bright[4], dark[4];
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      const __m128i v = circle(4 * q);
      bright[q] = _mm_cmpgt_epi8(v, high);
      dark[q] = _mm_cmpgt_epi8(low, v);
    }
    __m128i pairs = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      pairs = _mm_or_si128(pairs, _mm_and_si128(bright[q], bright[(q + 1) & 3]));
      pairs = _mm_or_si128(pairs, _mm_and_si128(dark[q], dark[(q + 1) & 3]));
    }
    return _mm_movemask_epi8(pairs) != 0;
  }

  unsigned corners() const {
    // A brighter pixel becomes 0xf0 and a darker one 0x01 ((0xf0 & -1) - 0 and
    // 0 - (-1)), so one chain of ANDs finds the runs of both kinds, which share
    // no bit: runs of 2, 4, 8, then 9.
    const __m128i bright_bits = _mm_set1_epi8(static_cast<char>(0xf0));
    __m128i v[16], run2[16], run4[16];
#pragma GCC unroll 16
    for (int n = 0; n < 16; ++n) {
      const __m128i pixel = circle(n);
      v[n] = _mm_sub_epi8(_mm_and_si128(_mm_cmpgt_epi8(pixel, high), bright_bits), _mm_cmpgt_epi8(low, pixel));
    }
    // Runs from the odd pixels only: the 9-arcs from n and n + 1 (n even) are
    // the run of 8 from n + 1 with pixel n or with pixel n + 9.
#pragma GCC unroll 8
    for (int n = 1; n < 16; n += 2) run2[n] = _mm_and_si128(v[n], v[(n + 1) & 15]);
#pragma GCC unroll 8
    for (int n = 1; n < 16; n += 2) run4[n] = _mm_and_si128(run2[n], run2[(n + 2) & 15]);
    __m128i any = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int n = 0; n < 16; n += 2) {
      const __m128i run8 = _mm_and_si128(run4[n + 1], run4[(n + 5) & 15]);
      any = _mm_or_si128(any, _mm_and_si128(run8, _mm_or_si128(v[n], v[(n + 9) & 15])));
    }
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128()))) & 0xffffu;
  }

  const unsigned char* p;
  const int* offsets;
  __m128i flip, high, low;
};

// Lane i of the result is lane (i + k) mod 16 of v.
template <int k>
inline __m128i rotate_lanes(__m128i v) {
  return _mm_or_si128(_mm_srli_si128(v, k), _mm_slli_si128(v, 16 - k));
}

// Lane i: the minimum of lanes i .. i+8 (mod 16), i.e. over the 9-arc starting there.
inline __m128i arc_minima(__m128i v) {
  __m128i m = _mm_min_epu8(v, rotate_lanes<1>(v));
  m = _mm_min_epu8(m, rotate_lanes<2>(m));
  m = _mm_min_epu8(m, rotate_lanes<4>(m));
  return _mm_min_epu8(m, rotate_lanes<8>(v));
}

// Lane i: the best arc value of centre p[i], max over the 9-arcs of the arc's
// minimum of max(p - c, 0), or of max(c - p, 0) for the darker kind. The centre
// passes the segment test at threshold b exactly when this value is above b, so
// its score from start threshold t is max(t, value - 1). Runs of 2, 4, 8 and 9
// pixels are minima of shifted runs, as in SegmentTest16::corners.
inline __m128i best_arcs16(const unsigned char* p, const int* offsets) {
  const __m128i centre = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i best = _mm_setzero_si128();
  for (int darker = 0; darker < 2; ++darker) {
    __m128i d[16], run2[16], run4[16], run8[16];
#pragma GCC unroll 16
    for (int n = 0; n < 16; ++n) {
      const __m128i pixel = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offsets[n]));
      d[n] = darker ? _mm_subs_epu8(centre, pixel) : _mm_subs_epu8(pixel, centre);
    }
    // Runs from the odd pixels only: the arcs from n and n + 1 (n even) share
    // the run of 8 from n + 1, so the better of the two is
    // min(run8[n + 1], max(d[n], d[n + 9])).
#pragma GCC unroll 8
    for (int n = 1; n < 16; n += 2) run2[n] = _mm_min_epu8(d[n], d[(n + 1) & 15]);
#pragma GCC unroll 8
    for (int n = 1; n < 16; n += 2) run4[n] = _mm_min_epu8(run2[n], run2[(n + 2) & 15]);
#pragma GCC unroll 8
    for (int n = 1; n < 16; n += 2) run8[n] = _mm_min_epu8(run4[n], run4[(n + 4) & 15]);
#pragma GCC unroll 8
    for (int n = 0; n < 16; n += 2)
      best = _mm_max_epu8(best, _mm_min_epu8(run8[n + 1], _mm_max_epu8(d[n], d[(n + 9) & 15])));
  }
  return best;
}
#endif

#if defined(ORBWEAVE_AVX2_PATH)
// SegmentTest16 on 32 centres.
struct SegmentTest32 {
  ORBWEAVE_AVX2 SegmentTest32(const unsigned char* p_, const int* offsets_, __m256i threshold)
      : p(p_), offsets(offsets_), flip(_mm256_set1_epi8(static_cast<char>(0x80))) {
    const __m256i centre = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    high = _mm256_xor_si256(_mm256_adds_epu8(centre, threshold), flip);
    low = _mm256_xor_si256(_mm256_subs_epu8(centre, threshold), flip);
  }

  ORBWEAVE_AVX2 __m256i circle(int n) const {
    return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + offsets[n])), flip);
  }

  ORBWEAVE_AVX2 bool any_possible() const {
    __m256i bright[4], dark[4];
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      const __m256i v = circle(4 * q);
      bright[q] = _mm256_cmpgt_epi8(v, high);
      dark[q] = _mm256_cmpgt_epi8(low, v);
    }
    __m256i pairs = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      pairs = _mm256_or_si256(pairs, _mm256_and_si256(bright[q], bright[(q + 1) & 3]));
      pairs = _mm256_or_si256(pairs, _mm256_and_si256(dark[q], dark[(q + 1) & 3]));
    }
    return !_mm256_testz_si256(pairs, pairs);
  }

  ORBWEAVE_AVX2 unsigned corners() const {
    const __m256i bright_bits = _mm256_set1_epi8(static_cast<char>(0xf0));
    __m256i v[16], run2[16], run4[16];
#pragma GCC unroll 16
    for (int n = 0; n < 16; ++n) {
      const __m256i pixel = circle(n);
      v[n] = _mm256_sub_epi8(_mm256_and_si256(_mm256_cmpgt_epi8(pixel, high), bright_bits),
                             _mm256_cmpgt_epi8(low, pixel));
    }
#pragma GCC unroll 8
    for (int n = 1; n < 16; n += 2) run2[n] = _mm256_and_si256(v[n], v[(n + 1) & 15]);
#pragma GCC unroll 8
    for (int n = 1; n < 16; n += 2) run4[n] = _mm256_and_si256(run2[n], run2[(n + 2) & 15]);
    __m256i any = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int n = 0; n < 16; n += 2) {
      const __m256i run8 = _mm256_and_si256(run4[n + 1], run4[(n + 5) & 15]);
      any = _mm256_or_si256(any, _mm256_and_si256(run8, _mm256_or_si256(v[n], v[(n + 9) & 15])));
    }
    return ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(any, _mm256_setzero_si256())));
  }

  const unsigned char* p;
  const int* offsets;
  __m256i flip, high, low;
};

// best_arcs16 on 32 centres.
ORBWEAVE_AVX2 inline __m256i best_arcs32(const unsigned char* p, const int* offsets) {
  const __m256i centre = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i best = _mm256_setzero_si256();
  for (int darker = 0; darker < 2; ++darker) {
    __m256i d[16], run2[16], run4[16], run8[16];
#pragma GCC unroll 16
    for (int n = 0; n < 16; ++n) {
      const __m256i pixel = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + offsets[n]));
      d[n] = darker ? _mm256_subs_epu8(centre, pixel) : _mm256_subs_epu8(pixel, centre);
    }
#pragma GCC unroll 8
    for (int n = 1; n < 16; n += 2) run2[n] = _mm256_min_epu8(d[n], d[(n + 1) & 15]);
#pragma GCC unroll 8
    for (int n = 1; n < 16; n += 2) run4[n] = _mm256_min_epu8(run2[n], run2[(n + 2) & 15]);
#pragma GCC unroll 8
    for (int n = 1; n < 16; n += 2) run8[n] = _mm256_min_epu8(run4[n], run4[(n + 4) & 15]);
#pragma GCC unroll 8
    for (int n = 0; n < 16; n += 2)
      best = _mm256_max_epu8(best, _mm256_min_epu8(run8[n + 1], _mm256_max_epu8(d[n], d[(n + 9) & 15])));
  }
  return best;
}
#endif

// Best arc values (best_arcs16) of the `lanes` centres p[0 .. lanes-1], written
// to out[0 .. lanes-1]. Plain pointers cross the call, so that the caller needs
// no vector registers of the callee's width.
typedef void (*BestArcsBlock)(const unsigned char* p, const int* offsets, unsigned char* out);

#if defined(__SSE2__)
void best_arcs_sse2(const unsigned char* p, const int* offsets, unsigned char* out) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), best_arcs16(p, offsets));
}
#endif

#if defined(ORBWEAVE_AVX2_PATH)
ORBWEAVE_AVX2 void best_arcs_avx2(const unsigned char* p, const int* offsets, unsigned char* out) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), best_arcs32(p, offsets));
}
#endif

// The block scoring of fast9_score_corners: a candidate outside the scored
// stretch of its row starts a new stretch of `lanes` centres there (moved left
// to end at the row's last centre), whose best arc values serve the candidates
// that follow on it. The image has at least `lanes` centres per row.
void score_in_blocks(const ImageSlice<unsigned char>& image, const SIFT::DetectedCorner* first, long count,
                     int* scores, int start, int lanes, BestArcsBlock best_arcs) {
  int offsets[16];
  fast_circle_offsets(image.stride, offsets);
  const int last_block = image.width - 4 - (lanes - 1);
  int block_x = 0, block_y = -1;
  unsigned char best[32];
  for (long i = 0; i < count; ++i) {
    const float x = first[i].x, y = first[i].y;
    if (!(x >= 3 && x < image.width - 3 && y >= 3 && y < image.height - 3)) {
      scores[i] = start;
      continue;
    }
    const int xi = static_cast<int>(x), yi = static_cast<int>(y);
    if (yi != block_y || xi < block_x || xi >= block_x + lanes) {
      block_x = std::min(xi, last_block);
      block_y = yi;
      best_arcs(image.row(yi) + block_x, offsets, best);
    }
    scores[i] = std::max(start, best[xi - block_x] - 1);
  }
}

}  // namespace

void fast_circle_offsets(int stride, int offsets[16]) {
  for (int n = 0; n < 16; ++n) offsets[n] = kCircleX[n] + kCircleY[n] * stride;
}

void fast_corners_scalar(const ImageSlice<unsigned char>& image, std::vector<SIFT::DetectedCorner>& corners,
                         int threshold, int level) {
  if (!fits_detector(image)) return;
  const int t = clamp_threshold(threshold);
  int offsets[16];
  fast_circle_offsets(image.stride, offsets);
  for (int y = 3; y <= image.height - 4; ++y) {
    const unsigned char* row = image.row(y);
    for (int x = 3; x <= image.width - 4; ++x)
      if (segment_test(row + x, offsets, t)) corners.emplace_back(x, y, level, 0.0f);
  }
}

namespace {

// Candidates of a few groups, appended to the list in batches: a call per
// candidate into the list's growth code costs as much as the test itself
// (BM_CornerSegmentTest). The owner flushes the last batch.
class CandidateBatch {
 public:
  CandidateBatch(std::vector<SIFT::DetectedCorner>& corners, int level) : corners_(corners), level_(level), size_(0) {}

  // Appends (x0 + bit, y) for every set bit of `found`, at most 32 bits.
  void add(unsigned found, int x0, int y) {
    if (size_ > kCapacity - 32) flush();
    while (found) {
      batch_[size_++] = SIFT::DetectedCorner(static_cast<float>(x0 + __builtin_ctz(found)), static_cast<float>(y),
                                            level_, 0.0f);
      found &= found - 1;
    }
  }

  void flush() {
    corners_.insert(corners_.end(), batch_, batch_ + size_);
    size_ = 0;
  }

 private:
  static constexpr int kCapacity = 256;
  std::vector<SIFT::DetectedCorner>& corners_;
  const int level_;
  int size_;
  SIFT::DetectedCorner batch_[kCapacity];
};

#if defined(__SSE2__)
void fast_corners_sse2(const ImageSlice<unsigned char>& image, std::vector<SIFT::DetectedCorner>& corners,
                       int threshold, int level) {
  const __m128i t = _mm_set1_epi8(static_cast<char>(clamp_threshold(threshold)));
  int offsets[16];
  fast_circle_offsets(image.stride, offsets);
  CandidateBatch batch(corners, level);
  const int first_x = 3, last_x = image.width - 4;
  for (int y = 3; y <= image.height - 4; ++y) {
    const unsigned char* row = image.row(y);
    for (int x = first_x; x <= last_x; x += 16) {
      // The last group of a row is moved left to end at last_x, so that no load
      // leaves the image; its centres tested before are masked out.
      int start = x;
      unsigned keep = 0xffffu;
      if (x + 15 > last_x) {
        start = last_x - 15;
        keep = (0xffffu << (x - start)) & 0xffffu;
      }
      const SegmentTest16 test(row + start, offsets, t);
      if (test.any_possible()) batch.add(test.corners() & keep, start, y);
    }
  }
  batch.flush();
}
#endif

#if defined(ORBWEAVE_AVX2_PATH)
ORBWEAVE_AVX2 void fast_corners_avx2(const ImageSlice<unsigned char>& image,
                                     std::vector<SIFT::DetectedCorner>& corners, int threshold, int level) {
  const __m256i t = _mm256_set1_epi8(static_cast<char>(clamp_threshold(threshold)));
  int offsets[16];
  fast_circle_offsets(image.stride, offsets);
  CandidateBatch batch(corners, level);
  const int first_x = 3, last_x = image.width - 4;
  for (int y = 3; y <= image.height - 4; ++y) {
    const unsigned char* row = image.row(y);
    for (int x = first_x; x <= last_x; x += 32) {
      int start = x;
      unsigned keep = 0xffffffffu;
      if (x + 31 > last_x) {
        start = last_x - 31;
        keep <<= x - start;
      }
      // As in fast_corners_sse2, 32 centres at a time (BM_CornerSegmentTest).
      const SegmentTest32 test(row + start, offsets, t);
      if (test.any_possible()) batch.add(test.corners() & keep, start, y);
    }
  }
  batch.flush();
}
#endif

// Centres per row of the segment test's window.
int centres_per_row(const ImageSlice<unsigned char>& image) { return image.width - 6; }

}  // namespace

void fast_corners_on_path(VectorPath path, const ImageSlice<unsigned char>& image,
                          std::vector<SIFT::DetectedCorner>& corners, int threshold, int level) {
  if (!fits_detector(image)) return;
#if defined(ORBWEAVE_AVX2_PATH)
  if (path == VectorPath::avx2 && centres_per_row(image) >= 32) {
    fast_corners_avx2(image, corners, threshold, level);
    return;
  }
#endif
#if defined(__SSE2__)
  if (path != VectorPath::scalar && centres_per_row(image) >= 16) {
    fast_corners_sse2(image, corners, threshold, level);
    return;
  }
#endif
  fast_corners_scalar(image, corners, threshold, level);
}

void fast_corners_neon(const ImageSlice<unsigned char>& image, std::vector<SIFT::DetectedCorner>& corners,
                       int threshold, int level) {
  fast_corners_on_path(widest_vector_path(), image, corners, threshold, level);
}

int fast9_corner_score_scalar(const unsigned char* centre, const int offsets[16], int start_threshold) {
  const int start = clamp_threshold(start_threshold);
  // The centre passes at b exactly when some 9-arc has min(p - c) > b or
  // min(c - p) > b, so the binary search ends at max(start, best arc minimum - 1).
  const int c = *centre;
  int diff[25];
  for (int n = 0; n < 16; ++n) diff[n] = centre[offsets[n]] - c;
  for (int n = 0; n < 9; ++n) diff[16 + n] = diff[n];
  int best = 0;
  for (int i = 0; i < 16; ++i) {
    int lowest = diff[i], highest = diff[i];
    for (int j = 1; j < 9; ++j) {
      lowest = std::min(lowest, diff[i + j]);
      highest = std::max(highest, diff[i + j]);
    }
    best = std::max(best, std::max(lowest, -highest));
  }
  return std::max(start, best - 1);
}

int fast9_corner_score(const unsigned char* centre, const int offsets[16], int start_threshold) {
#if defined(__SSE2__)
  // The same arc minima with the 16 circle pixels in one register: saturating
  // differences give max(p - c, 0) and max(c - p, 0), lane rotations slide the
  // 9-pixel window (runs of 2, 4, 8, then 9), and a rotating maximum finds the
  // best arc. Lists of candidates are scored in blocks instead (fast9_score_corners).
  auto at = [&](int n) { return static_cast<char>(centre[offsets[n]]); };
  const __m128i pixels = _mm_setr_epi8(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8), at(9),
                                       at(10), at(11), at(12), at(13), at(14), at(15));
  const __m128i c = _mm_set1_epi8(static_cast<char>(*centre));
  __m128i best = _mm_max_epu8(arc_minima(_mm_subs_epu8(pixels, c)), arc_minima(_mm_subs_epu8(c, pixels)));
  best = _mm_max_epu8(best, rotate_lanes<8>(best));
  best = _mm_max_epu8(best, rotate_lanes<4>(best));
  best = _mm_max_epu8(best, rotate_lanes<2>(best));
  best = _mm_max_epu8(best, rotate_lanes<1>(best));
  const int arc = _mm_cvtsi128_si32(best) & 0xff;
  return std::max(clamp_threshold(start_threshold), arc - 1);
#else
  return fast9_corner_score_scalar(centre, offsets, start_threshold);
#endif
}

void fast9_score_corners_on_path(VectorPath path, const ImageSlice<unsigned char>& image,
                                 const SIFT::DetectedCorner* first, const SIFT::DetectedCorner* last,
                                 std::vector<int>& scores, int start_threshold) {
  const long count = last - first;
  scores.resize(count > 0 ? count : 0);
  if (count <= 0) return;
  const int start = clamp_threshold(start_threshold);
  if (image.data != nullptr) {
#if defined(ORBWEAVE_AVX2_PATH)
    if (path == VectorPath::avx2 && centres_per_row(image) >= 32)
      return score_in_blocks(image, first, count, scores.data(), start, 32, best_arcs_avx2);
#endif
#if defined(__SSE2__)
    if (path != VectorPath::scalar && centres_per_row(image) >= 16)
      return score_in_blocks(image, first, count, scores.data(), start, 16, best_arcs_sse2);
#endif
  }
  int offsets[16];
  fast_circle_offsets(image.stride, offsets);
  for (long i = 0; i < count; ++i) {
    const float x = first[i].x, y = first[i].y;
    const bool inside = image.data != nullptr && x >= 3 && x < image.width - 3 && y >= 3 && y < image.height - 3;
    scores[i] = inside ? fast9_corner_score_scalar(image.row(static_cast<int>(y)) + static_cast<int>(x), offsets,
                                                   start)
                       : start;
  }
}

void fast9_score_corners(const ImageSlice<unsigned char>& image, const SIFT::DetectedCorner* first,
                         const SIFT::DetectedCorner* last, std::vector<int>& scores, int start_threshold) {
  fast9_score_corners_on_path(widest_vector_path(), image, first, last, scores, start_threshold);
}

void fast_nonmax_suppression(const SIFT::DetectedCorner* first, const SIFT::DetectedCorner* last,
                             const std::vector<int>& scores, std::vector<SIFT::DetectedCorner>& output) {
  const long count = last - first;
  if (count <= 0) return;
  if (scores.size() != static_cast<size_t>(count))
    throw std::invalid_argument("fast_nonmax_suppression: one score per candidate required");
  const float last_y = first[count - 1].y;
  if (!(last_y >= 0 && last_y < 1e8f))
    throw std::invalid_argument("fast_nonmax_suppression: candidates not in raster order");
  const int last_row = static_cast<int>(last_y);

  // Index of the first candidate of every row, -1 for rows without one. Rows
  // outside 0..last_row only occur in lists that are not in raster order; they
  // get no entry.
  auto row_of = [last_row](float y) { return y >= 0 && y < last_row + 1 ? static_cast<int>(y) : -1; };
  std::vector<long> row_start(last_row + 1, -1);
  for (long i = 0; i < count; ++i) {
    const int r = row_of(first[i].y);
    if (r >= 0 && row_start[r] == -1) row_start[r] = i;
  }

  auto beats = [&](long j, float x, int score) {
    const float nx = first[j].x;
    return (nx == x - 1 || nx == x || nx == x + 1) && scores[j] >= score;
  };

  long above = 0, below = 0;
  for (long i = 0; i < count; ++i) {
    const SIFT::DetectedCorner& corner = first[i];
    const int score = scores[i];
    const float x = corner.x, y = corner.y;
    if (i > 0 && first[i - 1].x == x - 1 && first[i - 1].y == y && scores[i - 1] >= score) continue;
    if (i < count - 1 && first[i + 1].x == x + 1 && first[i + 1].y == y && scores[i + 1] >= score) continue;

    const int row = row_of(y);
    bool dropped = false;
    if (row > 0 && row_start[row - 1] != -1) {
      if (above >= count || first[above].y < y - 1) above = row_start[row - 1];
      while (above < count && first[above].y < y && first[above].x < x - 1) ++above;
      for (long j = above; !dropped && j < count && first[j].y < y && first[j].x <= x + 1; ++j)
        dropped = beats(j, x, score);
    }
    if (!dropped && row >= 0 && row != last_row && row_start[row + 1] != -1 && below < count) {
      if (first[below].y < y + 1) below = row_start[row + 1];
      while (below < count && first[below].y == y + 1 && first[below].x < x - 1) ++below;
      for (long j = below; !dropped && j < count && first[j].y == y + 1 && first[j].x <= x + 1; ++j)
        dropped = beats(j, x, score);
    }
    if (dropped) continue;
    output.push_back(corner);
    output.back().score = static_cast<float>(score);
  }
}

}  // namespace vision

namespace vision {

namespace {

// Cells at and after the last one that a row's 16-cell loads may read.
constexpr int kCellSlack = 32;

// Writes each candidate's cell offset and score + 1 into the map when the list
// suits the map: whole-number coordinates inside the image, strictly increasing
// in raster order (so no two share a cell), scores 0 .. 254. Otherwise clears
// what it wrote and returns false.
bool fill_score_map(const SIFT::DetectedCorner* first, long count, const int* scores, int width, int height,
                    long map_width, unsigned char* cells, unsigned* offsets) {
  const float right = static_cast<float>(width), bottom = static_cast<float>(height);
  long previous = -1;
  for (long i = 0; i < count; ++i) {
    const float x = first[i].x, y = first[i].y;
    // One branch per candidate: the conditions are combined without
    // short-circuits, and a coordinate outside the image is not converted.
    const bool inside = (x >= 0) & (x < right) & (y >= 0) & (y < bottom);
    const int xi = inside ? static_cast<int>(x) : 0, yi = inside ? static_cast<int>(y) : 0;
    const long offset = (yi + 1) * map_width + xi + 1;
    const bool fits = inside & (static_cast<float>(xi) == x) & (static_cast<float>(yi) == y) & (offset > previous) &
                      (static_cast<unsigned>(scores[i]) <= 254u);
    if (!fits) {
      for (long k = 0; k < i; ++k) cells[offsets[k]] = 0;
      return false;
    }
    offsets[i] = static_cast<unsigned>(offset);
    cells[offset] = static_cast<unsigned char>(scores[i] + 1);
    previous = offset;
  }
  return true;
}

// survivors[k] != 0 when cell `column` + k of the row at `centre` is above all
// eight neighbours, for k = 0 .. count - 1 (rounded up to 16).
void mark_survivors(const unsigned char* centre, long map_width, int count, unsigned char* survivors) {
  const unsigned char* above = centre - map_width;
  const unsigned char* below = centre + map_width;
#if defined(__SSE2__)
  auto at = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  for (int k = 0; k < count; k += 16) {
    const __m128i neighbours = _mm_max_epu8(
        _mm_max_epu8(_mm_max_epu8(at(above + k - 1), at(above + k)), _mm_max_epu8(at(above + k + 1), at(centre + k - 1))),
        _mm_max_epu8(_mm_max_epu8(at(centre + k + 1), at(below + k - 1)), _mm_max_epu8(at(below + k), at(below + k + 1))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(survivors + k), _mm_subs_epu8(at(centre + k), neighbours));
  }
#else
  for (int k = 0; k < count; ++k) {
    const unsigned char neighbours =
        std::max(std::max(std::max(above[k - 1], above[k]), std::max(above[k + 1], centre[k - 1])),
                 std::max(std::max(centre[k + 1], below[k - 1]), std::max(below[k], below[k + 1])));
    survivors[k] = centre[k] > neighbours;
  }
#endif
}

}  // namespace

void fast_nonmax_suppression(const ImageSlice<unsigned char>& image, const SIFT::DetectedCorner* first,
                             const SIFT::DetectedCorner* last, const std::vector<int>& scores,
                             std::vector<SIFT::DetectedCorner>& output, NonmaxScratch& scratch) {
  const long count = last - first;
  // Offsets are unsigned 32-bit numbers.
  const bool map_fits = image.width > 0 && image.height > 0 &&
                        (static_cast<double>(image.width) + 2) * (image.height + 2) + kCellSlack < 4e9;
  if (count <= 0 || scores.size() != static_cast<size_t>(count) || !map_fits)
    return fast_nonmax_suppression(first, last, scores, output);

  // Candidate (x, y) is cell (x + 1, y + 1): every neighbour has a cell, and cells
  // without a candidate hold 0, below every candidate's score + 1. Nothing can
  // throw while cells are written.
  const long map_width = image.width + 2;
  const size_t map_size = static_cast<size_t>(map_width) * (image.height + 2) + kCellSlack;
  if (scratch.cells.size() < map_size) scratch.cells.resize(map_size, 0);
  if (scratch.offsets.size() < static_cast<size_t>(count)) scratch.offsets.resize(count);
  if (scratch.survivors.size() < static_cast<size_t>(map_width) + 16) scratch.survivors.resize(map_width + 16);
  if (scratch.kept.size() < static_cast<size_t>(count)) scratch.kept.resize(count);
  unsigned char* cells = scratch.cells.data();
  const unsigned* offsets = scratch.offsets.data();
  if (!fill_score_map(first, count, scores.data(), image.width, image.height, map_width, cells,
                      scratch.offsets.data()))
    return fast_nonmax_suppression(first, last, scores, output);

  // Row by row: the survivors of the stretch from the row's first to its last
  // candidate, then every candidate is written out to `kept`, which only
  // advances past survivors.
  SIFT::DetectedCorner* const kept = scratch.kept.data();
  SIFT::DetectedCorner* out = kept;
  unsigned char* survivors = scratch.survivors.data();
  for (long i = 0; i < count;) {
    const unsigned row_start = offsets[i] / map_width * map_width, row_end = row_start + map_width;
    long end = i + 1;
    while (end < count && offsets[end] < row_end) ++end;
    const unsigned from = offsets[i];
    mark_survivors(cells + from, map_width, static_cast<int>(offsets[end - 1] - from + 1), survivors);
    for (; i < end; ++i) {
      *out = first[i];
      out->score = static_cast<float>(scores[i]);
      out += survivors[offsets[i] - from] != 0;
    }
  }
  for (long i = 0; i < count; ++i) cells[offsets[i]] = 0;
  output.insert(output.end(), kept, out);
}

}  // namespace vision
