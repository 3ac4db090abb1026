#include "vision/warped_patch.h"

#include <cmath>
#include <limits>

#include <TooN/Cholesky.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vision {

namespace {

inline unsigned char to_pixel(double value, unsigned char) {
  // The value lies in [0, 255] up to rounding; truncation toward zero.
  return static_cast<unsigned char>(static_cast<int>(value));
}

inline double to_pixel(double value, double) { return value; }

template <typename T>
inline double bilinear(const ImageSlice<T>& source, double sx, double sy) {
  // sx, sy are inside (non-negative), so truncation is the floor.
  const int i = static_cast<int>(sx);
  const int j = static_cast<int>(sy);
  const double f = sx - i;
  const double g = sy - j;
  const T* top = source.row(j) + i;
  const T* bottom = top + source.stride;
  const double p00 = top[0], p01 = top[1], p10 = bottom[0], p11 = bottom[1];
  return p00 + f * ((p01 - p00) + g * (p00 - p01 - p10 + p11)) + g * (p10 - p00);
}

template <typename T>
int sample_affine_impl(const ImageSlice<T>& source, const TooN::Vector<2>& position,
                       ImageSlice<T>& destination, const TooN::Vector<2>& centre, const TooN::Matrix<2>& A,
                       T outside_value) {
  const double a00 = A(0, 0), a01 = A(0, 1), a10 = A(1, 0), a11 = A(1, 1);
  const int width = destination.width;
  const int height = destination.height;
  const double x_limit = source.width - 1.0;
  const double y_limit = source.height - 1.0;

  // Source position of destination pixel (0, 0).
  double row_x = position[0] + a00 * (0.0 - centre[0]) + a01 * (0.0 - centre[1]);
  double row_y = position[1] + a10 * (0.0 - centre[0]) + a11 * (0.0 - centre[1]);

  // Bounding box of the mapped rectangle [0, width] x [0, height]; it holds
  // every sample with a whole step to spare, so the per-sample test can go
  // when the box is inside. Written so that NaN fails the test; an infinite
  // entry makes a bound infinite or NaN, which fails it too.
  const double wx = width * a00, hx = height * a01, wy = width * a10, hy = height * a11;
  const double min_x = row_x + (wx < 0 ? wx : 0.0) + (hx < 0 ? hx : 0.0);
  const double max_x = row_x + (wx > 0 ? wx : 0.0) + (hx > 0 ? hx : 0.0);
  const double min_y = row_y + (wy < 0 ? wy : 0.0) + (hy < 0 ? hy : 0.0);
  const double max_y = row_y + (wy > 0 ? wy : 0.0) + (hy > 0 ? hy : 0.0);
  const bool all_inside = min_x >= 0 && min_y >= 0 && max_x < x_limit && max_y < y_limit;

  int outside = 0;
  for (int v = 0; v < height; ++v) {
    T* out = destination.row(v);
    double sx = row_x;
    double sy = row_y;
    if (all_inside) {
      for (int u = 0; u < width; ++u, sx += a00, sy += a10) {
        out[u] = to_pixel(bilinear(source, sx, sy), T());
      }
    } else {
      for (int u = 0; u < width; ++u, sx += a00, sy += a10) {
        if (sx >= 0 && sy >= 0 && sx < x_limit && sy < y_limit) {
          out[u] = to_pixel(bilinear(source, sx, sy), T());
        } else {
          out[u] = outside_value;
          ++outside;
        }
      }
    }
    row_x += a01;
    row_y += a11;
  }
  return outside;
}

// Sum of the four 32-bit lanes.
#if defined(__SSE2__)
inline int horizontal_sum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}
#endif

inline int combine_ssd(const WarpedPatch& patch, int sum_i, int sum_q, int sum_c) {
  return sum_q + patch.const_term + ((patch.twice_sum - sum_i) * sum_i) / 64 - 2 * sum_c;
}

}  // namespace

int sample_affine(const ImageSlice<unsigned char>& source, const TooN::Vector<2>& position,
                  ImageSlice<unsigned char>& destination, const TooN::Vector<2>& centre,
                  const TooN::Matrix<2>& A) {
  return sample_affine_impl<unsigned char>(source, position, destination, centre, A, 0);
}

int sample_affine(const ImageSlice<double>& source, const TooN::Vector<2>& position,
                  ImageSlice<double>& destination, const TooN::Vector<2>& centre,
                  const TooN::Matrix<2>& A) {
  return sample_affine_impl<double>(source, position, destination, centre, A, kInvalidSample);
}

// ---------------------------------------------------------------------------
// WarpedPatch

WarpedPatch::WarpedPatch() : image(kSize, kSize, kSize, pixels), twice_sum(0), const_term(0), pixels() {}

bool WarpedPatch::sample(const ImageSlice<unsigned char>& source, const TooN::Vector<2>& position,
                         const TooN::Matrix<2>& A) {
  const int outside = sample_affine(source, position, image, centre(), A);
  int sum = 0;
  int sum_squares = 0;
  for (int k = 0; k < kSize * kSize; ++k) {
    const int p = image.data[k];
    sum += p;
    sum_squares += p * p;
  }
  twice_sum = 2 * sum;
  const_term = sum_squares - (sum * sum) / 64;
  return outside < 4;
}

// ---------------------------------------------------------------------------
// 8x8 SSD

int patch_ssd_8x8_scalar(const WarpedPatch& patch, const ImageSlice<unsigned char>& image, int x, int y) {
  int sum_i = 0, sum_q = 0, sum_c = 0;
  for (int r = 0; r < 8; ++r) {
    const unsigned char* in = image.row(y - 4 + r) + (x - 4);
    const unsigned char* p = patch.image.data + 8 * r;
    for (int c = 0; c < 8; ++c) {
      const int i = in[c];
      sum_i += i;
      sum_q += i * i;
      sum_c += p[c] * i;
    }
  }
  return combine_ssd(patch, sum_i, sum_q, sum_c);
}

int patch_ssd_8x8(const WarpedPatch& patch, const ImageSlice<unsigned char>& image, int x, int y) {
#if defined(__SSE2__)
  // Two rows per register; 16-bit products summed pairwise into 32-bit lanes.
  // BM_PatchSsd8x8 measures this against the scalar twin.
  const __m128i zero = _mm_setzero_si128();
  __m128i sum_i = zero, sum_q = zero, sum_c = zero;
  const unsigned char* in = image.row(y - 4) + (x - 4);
  const std::ptrdiff_t stride = image.stride;
  const unsigned char* p = patch.image.data;
  for (int r = 0; r < 8; r += 2, in += 2 * stride, p += 16) {
    const __m128i img = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + stride)));
    const __m128i pat = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    sum_i = _mm_add_epi64(sum_i, _mm_sad_epu8(img, zero));
    const __m128i img_lo = _mm_unpacklo_epi8(img, zero);
    const __m128i img_hi = _mm_unpackhi_epi8(img, zero);
    const __m128i pat_lo = _mm_unpacklo_epi8(pat, zero);
    const __m128i pat_hi = _mm_unpackhi_epi8(pat, zero);
    sum_q = _mm_add_epi32(sum_q, _mm_add_epi32(_mm_madd_epi16(img_lo, img_lo), _mm_madd_epi16(img_hi, img_hi)));
    sum_c = _mm_add_epi32(sum_c, _mm_add_epi32(_mm_madd_epi16(pat_lo, img_lo), _mm_madd_epi16(pat_hi, img_hi)));
  }
  // The two 64-bit SAD halves hold small values: lanes 0 and 2.
  const int total_i = _mm_cvtsi128_si32(sum_i) + _mm_cvtsi128_si32(_mm_srli_si128(sum_i, 8));
  return combine_ssd(patch, total_i, horizontal_sum(sum_q), horizontal_sum(sum_c));
#else
  return patch_ssd_8x8_scalar(patch, image, x, y);
#endif
}

// ---------------------------------------------------------------------------
// RefinementPatch

RefinementPatch::RefinementPatch() : patch(nullptr), inverse(TooN::Zeros) {}

void RefinementPatch::make_template(const WarpedPatch& source) {
  patch = &source;
  const ImageSlice<unsigned char>& t = source.image;
  double sxx = 0, sxy = 0, syy = 0, sx = 0, sy = 0;
  for (int r = 1; r <= 6; ++r) {
    for (int c = 1; c <= 6; ++c) {
      const float gx = static_cast<float>(t(c + 1, r) - t(c - 1, r));
      const float gy = static_cast<float>(t(c, r + 1) - t(c, r - 1));
      gradients[(r - 1) * 6 + (c - 1)] = TooN::makeVector(gx, gy);
      sxx += gx * gx;
      sxy += gx * gy;
      syy += gy * gy;
      sx += gx;
      sy += gy;
    }
  }
  TooN::Matrix<3> H;
  H[0] = TooN::makeVector(0.5 * sxx, 0.5 * sxy, sx);
  H[1] = TooN::makeVector(0.5 * sxy, 0.5 * syy, sy);
  H[2] = TooN::makeVector(sx, sy, 72.0);
  TooN::Cholesky<3> cholesky(H);
  inverse = cholesky.get_inverse();
}

TooN::Vector<2> RefinementPatch::refine_position(const ImageSlice<unsigned char>& image, int x, int y) const {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (patch == nullptr) return TooN::makeVector(nan, nan);  // no template made yet
  // The template and its gradients as doubles, and each iteration's 7x7 image
  // window likewise: the conversions are exact, and doing them once instead of
  // per product is what BM_WarpedPatchSampleAndRefine measures.
  double templ[36], gx[36], gy[36];
  for (int r = 1; r <= 6; ++r) {
    for (int c = 1; c <= 6; ++c) {
      const int k = (r - 1) * 6 + (c - 1);
      templ[k] = patch->image(c, r);
      gx[k] = gradients[k][0];
      gy[k] = gradients[k][1];
    }
  }
  double px = x, py = y;
  double offset = 0;
  for (int iteration = 0; iteration < 10; ++iteration) {
    // Border rule on the rounded position; a NaN position fails it.
    const double rx = std::round(px), ry = std::round(py);
    if (!(rx >= 5 && ry >= 5 && rx <= image.width - 7 && ry <= image.height - 7)) break;

    // Template pixel (c, r) lies on image position (px - 4 + c, py - 4 + r).
    const double ox = px - 4, oy = py - 4;
    const int i = static_cast<int>(std::floor(ox));
    const int j = static_cast<int>(std::floor(oy));
    const double f = ox - i, g = oy - j;
    const double w00 = (1 - f) * (1 - g), w01 = f * (1 - g), w10 = (1 - f) * g, w11 = f * g;
    double window[7][7];  // image (i + 1 + c, j + 1 + r)
    for (int r = 0; r < 7; ++r) {
      const unsigned char* in = image.row(j + 1 + r) + i + 1;
      for (int c = 0; c < 7; ++c) window[r][c] = in[c];
    }

    double bx = 0, by = 0, bc = 0;
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < 6; ++c) {
        const double value = w00 * window[r][c] + w01 * window[r][c + 1] + w10 * window[r + 1][c] +
                             w11 * window[r + 1][c + 1];
        const int k = r * 6 + c;
        const double e = value - templ[k] + offset;
        bx += e * gx[k];
        by += e * gy[k];
        bc += e;
      }
    }
    // With central differences g = 2·∂T, the Jacobian of e is ½·(gx, gy, 2) and the
    // normal matrix above is twice Σ JᵀJ; the matching right-hand side is therefore
    // (Σe·gx, Σe·gy, 2·Σe).
    const TooN::Vector<3> step = inverse * TooN::makeVector(bx, by, 2 * bc);
    px -= step[0];
    py -= step[1];
    if (step * step < 0.04) return TooN::makeVector(px, py);
    offset -= step[2];
  }
  return TooN::makeVector(nan, nan);
}

// ---------------------------------------------------------------------------

float patch_min_eigenvalue(const ImageSlice<unsigned char>& image) {
  float sxx = 0, syy = 0, sxy = 0;
  for (int r = 1; r <= 6; ++r) {
    for (int c = 1; c <= 6; ++c) {
      const float gx = static_cast<float>(image(c + 1, r) - image(c - 1, r));
      const float gy = static_cast<float>(image(c, r + 1) - image(c, r - 1));
      sxx += gx * gx;
      syy += gy * gy;
      sxy += gx * gy;
    }
  }
  const float a = sxx / 72, c = syy / 72, b = sxy / 72;
  const float trace = a + c;
  const float discriminant = trace * trace - 4 * (a * c - b * b);
  const double root = std::sqrt(static_cast<double>(discriminant));
  return static_cast<float>((trace - root) / 2);
}

}  // namespace vision
