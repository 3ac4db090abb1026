#include "vision/image_ops.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vision {

namespace {

inline unsigned char half_sample_pixel(const unsigned char* r0, const unsigned char* r1, int i) {
  return static_cast<unsigned char>((r0[2 * i] + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1]) >> 2);
}

// 85 * (b0 + b1 + b2) <= 65025, so the product fits the 16 bits of the vector lanes.
inline unsigned char group_gray(const unsigned char* p) {
  return static_cast<unsigned char>((85 * (p[0] + p[1] + p[2])) >> 8);
}

inline unsigned char exact_gray(const unsigned char* p) {
  return static_cast<unsigned char>((p[0] + p[1] + p[2]) / 3);
}

// The layout of the two formulas in rgba32_to_gray, shared by both versions.
struct GrayPlan {
  bool contiguous;
  size_t pixels;        // contiguous: pixel count of the run
  size_t group_pixels;  // contiguous: pixels [0, group_pixels) use the group formula
  int group_rows;       // strided: rows [0, group_rows) use the group formula
};

GrayPlan plan_gray(const ImageSlice<unsigned char>& d) {
  GrayPlan plan = {d.stride == d.width, 0, 0, 0};
  plan.pixels = static_cast<size_t>(d.width) * static_cast<size_t>(d.height);
  plan.group_pixels = plan.pixels >= 8 ? plan.pixels & ~static_cast<size_t>(7) : 0;
  const int last_rows = (d.width + 15) / d.width;
  plan.group_rows = d.height > last_rows ? d.height - last_rows : 0;
  return plan;
}

// A destination to fill: pixels, and sides no frame exceeds (the row arithmetic,
// such as width + 15, must not overflow).
bool has_pixels(const ImageSlice<unsigned char>& d) {
  return d.data != nullptr && d.width > 0 && d.height > 0 && d.width <= kMaxFrameSide &&
         d.height <= kMaxFrameSide;
}

void gray_run(const unsigned char* src, unsigned char* dst, size_t begin, size_t end, bool group) {
  for (size_t i = begin; i < end; ++i) dst[i] = group ? group_gray(src + 4 * i) : exact_gray(src + 4 * i);
}

inline int mirror(int p, int n) { return p < 0 ? -p : (p > n - 1 ? 2 * (n - 1) - p : p); }

#if defined(__SSE2__)
// Group formula for 16 pixels (64 source bytes).
inline void group_gray_16(const unsigned char* src, unsigned char* dst) {
  const __m128i byte = _mm_set1_epi32(0xff);
  const __m128i k85 = _mm_set1_epi32(85);
  __m128i g[4];
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * k));
    __m128i s = _mm_add_epi32(_mm_and_si128(v, byte), _mm_and_si128(_mm_srli_epi32(v, 8), byte));
    s = _mm_add_epi32(s, _mm_and_si128(_mm_srli_epi32(v, 16), byte));
    // The sum sits in the low half of each 32-bit lane and the high half is zero,
    // so a 16-bit multiply and shift give (85 * sum) >> 8 per pixel.
    g[k] = _mm_srli_epi16(_mm_mullo_epi16(s, k85), 8);
  }
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(g[0], g[1]), _mm_packs_epi32(g[2], g[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), packed);
}

void group_run_sse2(const unsigned char* src, unsigned char* dst, size_t count) {
  size_t i = 0;
  for (; i + 16 <= count; i += 16) group_gray_16(src + 4 * i, dst + i);
  gray_run(src, dst, i, count, true);
}
#endif

}  // namespace

void half_sample_scalar(const ImageSlice<unsigned char>& source,
                        const ImageSlice<unsigned char>& destination) {
  if (source.data == nullptr || destination.data == nullptr) return;
  const int out_width = source.width / 2, out_height = source.height / 2;
  for (int j = 0; j < out_height; ++j) {
    const unsigned char* r0 = source.row(2 * j);
    const unsigned char* r1 = source.row(2 * j + 1);
    unsigned char* out = destination.row(j);
    for (int i = 0; i < out_width; ++i) out[i] = half_sample_pixel(r0, r1, i);
  }
}

void half_sample(const ImageSlice<unsigned char>& source, const ImageSlice<unsigned char>& destination) {
#if defined(__SSE2__)
  if (source.data == nullptr || destination.data == nullptr) return;
  const int out_width = source.width / 2, out_height = source.height / 2;
  const __m128i low = _mm_set1_epi16(0x00ff);
  for (int j = 0; j < out_height; ++j) {
    const unsigned char* r0 = source.row(2 * j);
    const unsigned char* r1 = source.row(2 * j + 1);
    unsigned char* out = destination.row(j);
    int i = 0;
    for (; i + 16 <= out_width; i += 16) {
      const unsigned char* a = r0 + 2 * i;
      const unsigned char* b = r1 + 2 * i;
      __m128i sum[2];
      for (int k = 0; k < 2; ++k) {
        const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * k));
        const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k));
        // Even and odd bytes widened to 16-bit lanes; four-pixel sums stay below 1021.
        const __m128i pairs_top = _mm_add_epi16(_mm_and_si128(top, low), _mm_srli_epi16(top, 8));
        const __m128i pairs_bottom = _mm_add_epi16(_mm_and_si128(bottom, low), _mm_srli_epi16(bottom, 8));
        sum[k] = _mm_srli_epi16(_mm_add_epi16(pairs_top, pairs_bottom), 2);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(sum[0], sum[1]));
    }
    for (; i < out_width; ++i) out[i] = half_sample_pixel(r0, r1, i);
  }
#else
  half_sample_scalar(source, destination);
#endif
}

void rgb565_to_gray(const uint16_t* pixels, const ImageSlice<unsigned char>& destination) {
  if (pixels == nullptr || !has_pixels(destination)) return;
  for (int y = 0; y < destination.height; ++y) {
    const uint16_t* src = pixels + static_cast<size_t>(y) * destination.width;
    unsigned char* out = destination.row(y);
    for (int x = 0; x < destination.width; ++x) {
      const unsigned v = src[x];
      const unsigned r5 = v >> 11, g6 = (v >> 5) & 63, b5 = v & 31;
      const unsigned r8 = (r5 << 3) | (r5 >> 2), g8 = (g6 << 2) | (g6 >> 4), b8 = (b5 << 3) | (b5 >> 2);
      out[x] = static_cast<unsigned char>((r8 + g8 + b8) / 3);
    }
  }
}

void rgba32_to_gray_scalar(const unsigned char* pixels, const ImageSlice<unsigned char>& destination) {
  if (pixels == nullptr || !has_pixels(destination)) return;
  const GrayPlan plan = plan_gray(destination);
  if (plan.contiguous) {
    gray_run(pixels, destination.data, 0, plan.group_pixels, true);
    gray_run(pixels, destination.data, plan.group_pixels, plan.pixels, false);
    return;
  }
  const size_t row_bytes = static_cast<size_t>(destination.width) * 4;
  for (int y = 0; y < destination.height; ++y)
    gray_run(pixels + y * row_bytes, destination.row(y), 0, destination.width, y < plan.group_rows);
}

void rgba32_to_gray(const unsigned char* pixels, const ImageSlice<unsigned char>& destination) {
#if defined(__SSE2__)
  if (pixels == nullptr || !has_pixels(destination)) return;
  const GrayPlan plan = plan_gray(destination);
  if (plan.contiguous) {
    group_run_sse2(pixels, destination.data, plan.group_pixels);
    gray_run(pixels, destination.data, plan.group_pixels, plan.pixels, false);
    return;
  }
  const size_t row_bytes = static_cast<size_t>(destination.width) * 4;
  for (int y = 0; y < destination.height; ++y) {
    if (y < plan.group_rows)
      group_run_sse2(pixels + y * row_bytes, destination.row(y), destination.width);
    else
      gray_run(pixels + y * row_bytes, destination.row(y), 0, destination.width, false);
  }
#else
  rgba32_to_gray_scalar(pixels, destination);
#endif
}

void copy_gray(const unsigned char* pixels, const ImageSlice<unsigned char>& destination) {
  if (pixels == nullptr || !has_pixels(destination)) return;
  const size_t width = static_cast<size_t>(destination.width);
  if (destination.stride == destination.width) {
    std::memcpy(destination.data, pixels, width * destination.height);
    return;
  }
  for (int y = 0; y < destination.height; ++y) std::memcpy(destination.row(y), pixels + y * width, width);
}

void gaussian_blur(const ImageSlice<unsigned char>& source, double* output, double sigma) {
  const int width = source.width, height = source.height;
  if (output == nullptr || source.data == nullptr || width <= 0 || height <= 0) return;
  // Below about 1e-162 sigma² is 0 and the centre tap would be 0/0; the kernel
  // of so small a sigma is the unit impulse, which copies.
  if (!(sigma > 0) || !(sigma * sigma > 0)) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) output[static_cast<size_t>(y) * width + x] = source(x, y);
    return;
  }

  // Kernel size, compared in double first so that a huge sigma cannot overflow.
  const double wanted = 2.0 * std::ceil(2.0 * sigma) + 1.0;
  int k = wanted >= width ? ((width - 1) | 1) : static_cast<int>(wanted);
  if (k >= height) k = (height - 1) | 1;
  const int half = k / 2;

  std::vector<double> taps(k);
  double sum = 0.0;
  for (int i = 0; i < k; ++i) {
    const int p = (i - half) * (half - i);  // -(i - h)^2
    taps[i] = std::exp(static_cast<double>(p) * 0.5 / (sigma * sigma));
    sum += taps[i];
  }
  const double inverse = 1.0 / sum;
  for (double& tap : taps) tap *= inverse;

  for (int y = 0; y < height; ++y) {
    const unsigned char* in = source.row(y);
    double* out = output + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      double acc = 0.0;
      for (int i = 0; i < k; ++i) acc += taps[i] * in[mirror(x - half + i, width)];
      out[x] = acc;
    }
  }

  // Vertical pass in place: rows above y already hold blurred values, so their
  // horizontal values are kept in a ring of the last half + 1 rows.
  std::vector<double> ring(half + 1);
  for (int x = 0; x < width; ++x) {
    for (int y = 0; y < height; ++y) {
      double acc = 0.0;
      for (int j = 0; j < k; ++j) {
        const int r = mirror(y - half + j, height);
        const double value = r < y ? ring[r % (half + 1)] : output[static_cast<size_t>(r) * width + x];
        acc += taps[j] * value;
      }
      double& cell = output[static_cast<size_t>(y) * width + x];
      ring[y % (half + 1)] = cell;
      cell = acc;
    }
  }
}

}  // namespace vision
