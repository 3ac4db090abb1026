/*
 * Smooths a byte image with five taps, first along the rows into a work image, then down its
 * columns into the destination. Both entry points copy the border first and stop there for images
 * under 5 pixels in either direction. Otherwise the horizontal pass comes first, because each
 * output row of the vertical pass also reads the two work rows below it. The SSE2 path computes
 * blocks of eight pixels and leaves the remaining right-hand columns to the same scalar passes, so
 * both must round and clamp alike.
 */
#include "targets/search_image_blur.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace slam {

namespace {

// The sum is at most 5 · 255 · 255 = 325125, so int cannot overflow. With taps adding up to 257
// and five pixels of 255, (65535 + 128) >> 8 is 256, which the cast without the clamp would turn
// into 0.
inline unsigned char filter5(const unsigned char kernel[5], int v0, int v1, int v2, int v3, int v4) {
  const int sum = kernel[0] * v0 + kernel[1] * v1 + kernel[2] * v2 + kernel[3] * v3 + kernel[4] * v4;
  const int rounded = (sum + 128) >> 8;
  return static_cast<unsigned char>(rounded > 255 ? 255 : rounded);
}

// At width 5 only column 2 has two neighbours on each side, so anything smaller has no pixel to
// filter.
bool too_small(const vision::ImageSlice<unsigned char>& image) { return image.width < 5 || image.height < 5; }

// The source's values in the 2-pixel border of the destination (all of it for
// images too small to filter).
void copy_border(const vision::ImageSlice<unsigned char>& source,
                 const vision::ImageSlice<unsigned char>& destination) {
  const int width = source.width, height = source.height;
  for (int y = 0; y < height; ++y) {
    const unsigned char* in = source.row(y);
    unsigned char* out = destination.row(y);
    if (too_small(source) || y < 2 || y >= height - 2) {
      std::memcpy(out, in, width);
    } else {
      // The columns between these are left unwritten here; the vertical pass fills them.
      out[0] = in[0];
      out[1] = in[1];
      out[width - 2] = in[width - 2];
      out[width - 1] = in[width - 1];
    }
  }
}

void horizontal_scalar(const vision::ImageSlice<unsigned char>& source, const unsigned char kernel[5],
                       const vision::ImageSlice<unsigned char>& work, int first_column) {
  // The top and bottom two rows are filtered too, since the vertical pass reads them as
  // neighbours. The outer two columns of the work image stay unwritten, and the vertical pass does
  // not read them.
  for (int y = 0; y < source.height; ++y) {
    const unsigned char* in = source.row(y);
    unsigned char* out = work.row(y);
    // first_column must be at least 2, or in[x - 2] would lie before the row.
    for (int x = first_column; x < source.width - 2; ++x) {
      out[x] = filter5(kernel, in[x - 2], in[x - 1], in[x], in[x + 1], in[x + 2]);
    }
  }
}

void vertical_scalar(const vision::ImageSlice<unsigned char>& work, const unsigned char kernel[5],
                     const vision::ImageSlice<unsigned char>& destination, int first_column) {
  // The size comes from the destination because the work image may be larger.
  const int width = destination.width, height = destination.height;
  for (int y = 2; y < height - 2; ++y) {
    const unsigned char* r0 = work.row(y - 2);
    const unsigned char* r1 = work.row(y - 1);
    const unsigned char* r2 = work.row(y);
    const unsigned char* r3 = work.row(y + 1);
    const unsigned char* r4 = work.row(y + 2);
    unsigned char* out = destination.row(y);
    for (int x = first_column; x < width - 2; ++x) out[x] = filter5(kernel, r0[x], r1[x], r2[x], r3[x], r4[x]);
  }
}

#if defined(__SSE2__)
inline __m128i widen8(const unsigned char* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Eight outputs: every product fits 16 bits (255 · 255), and the saturating
// sums saturate exactly when the true sum is at least 65535 - 128, whose
// result is 255 either way.
inline __m128i filter8(const __m128i taps[5], __m128i v0, __m128i v1, __m128i v2, __m128i v3, __m128i v4) {
  __m128i sum = _mm_mullo_epi16(v0, taps[0]);
  sum = _mm_adds_epu16(sum, _mm_mullo_epi16(v1, taps[1]));
  sum = _mm_adds_epu16(sum, _mm_mullo_epi16(v2, taps[2]));
  sum = _mm_adds_epu16(sum, _mm_mullo_epi16(v3, taps[3]));
  sum = _mm_adds_epu16(sum, _mm_mullo_epi16(v4, taps[4]));
  // The shift must be logical, as sums above 32767 have the top bit set. It leaves at most 255 per
  // lane, so packing loses nothing; the eight results are in the low half.
  sum = _mm_srli_epi16(_mm_adds_epu16(sum, _mm_set1_epi16(128)), 8);
  return _mm_packus_epi16(sum, sum);
}
#endif

}  // namespace

void blur_search_image_scalar(const vision::ImageSlice<unsigned char>& source, const unsigned char kernel[5],
                              const vision::ImageSlice<unsigned char>& work,
                              const vision::ImageSlice<unsigned char>& destination) {
  copy_border(source, destination);
  if (too_small(source)) return;
  horizontal_scalar(source, kernel, work, 2);
  vertical_scalar(work, kernel, destination, 2);
}

void blur_search_image(const vision::ImageSlice<unsigned char>& source, const unsigned char kernel[5],
                       const vision::ImageSlice<unsigned char>& work,
                       const vision::ImageSlice<unsigned char>& destination) {
#if defined(__SSE2__)
  copy_border(source, destination);
  if (too_small(source)) return;
  // BM_ScanPass: the scalar passes took a third of a pass with blurring on.
  __m128i taps[5];
  for (int t = 0; t < 5; ++t) taps[t] = _mm_set1_epi16(kernel[t]);
  const int width = source.width, height = source.height;
  // A horizontal block of outputs x..x+7 reads x-2..x+13 (one 16-byte load),
  // which must stay inside the row; a vertical block writes x..x+7.
  int horizontal_end = 2;
  while (horizontal_end + 13 <= width - 1) horizontal_end += 8;
  // Vertical blocks read no further than they write, so they can reach further right. At width 20
  // horizontal_end is 10, leaving columns 10 to 17 to the scalar pass, while vertical_end is 18,
  // leaving none.
  int vertical_end = 2;
  while (vertical_end + 7 <= width - 3) vertical_end += 8;

  for (int y = 0; y < height; ++y) {
    const unsigned char* in = source.row(y);
    unsigned char* out = work.row(y);
    for (int x = 2; x < horizontal_end; x += 8) {
      // Lane i of the copy shifted by t bytes holds in[x + i + t - 2], the pixel that tap t needs
      // for output x + i.
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x - 2));
      const __m128i zero = _mm_setzero_si128();
      const __m128i result = filter8(taps, _mm_unpacklo_epi8(bytes, zero),
                                     _mm_unpacklo_epi8(_mm_srli_si128(bytes, 1), zero),
                                     _mm_unpacklo_epi8(_mm_srli_si128(bytes, 2), zero),
                                     _mm_unpacklo_epi8(_mm_srli_si128(bytes, 3), zero),
                                     _mm_unpacklo_epi8(_mm_srli_si128(bytes, 4), zero));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), result);
    }
  }
  // Below width 16 no block fits, and this computes every column.
  horizontal_scalar(source, kernel, work, horizontal_end);

  for (int y = 2; y < height - 2; ++y) {
    unsigned char* out = destination.row(y);
    for (int x = 2; x < vertical_end; x += 8) {
      const __m128i result = filter8(taps, widen8(work.row(y - 2) + x), widen8(work.row(y - 1) + x),
                                     widen8(work.row(y) + x), widen8(work.row(y + 1) + x),
                                     widen8(work.row(y + 2) + x));
      // Stores exactly eight bytes, ending at column width - 3 at the latest, so the copied border
      // survives.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), result);
    }
  }
  vertical_scalar(work, kernel, destination, vertical_end);
#else
  blur_search_image_scalar(source, kernel, work, destination);
#endif
}

}  // namespace slam
