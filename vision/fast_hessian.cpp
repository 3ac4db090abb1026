#include "vision/fast_hessian.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

float IP_TRESHOLD = 6000000.0f;

namespace vision {

namespace {

constexpr int kSupportedWidths[] = {640, 480, 192};

using LobeSizes = std::integer_sequence<int, 3, 5, 7, 9, 13, 17, 25, 33, 49, 65>;

constexpr float lobe_weight(int lobe) { return static_cast<float>(0.9 * 3.0 * (2 * lobe - 1) / (4.0 * lobe)); }
constexpr float lobe_divisor(int lobe) { return static_cast<float>(3 * lobe * (2 * lobe - 1)); }
// Half-width of the filter; the integral lookups reach one pixel further left and up.
constexpr int lobe_half_width(int lobe) { return (3 * lobe - 1) / 2; }

// Integer and float lanes of one centre (plain int and float) or of four neighbouring
// centres (SSE2), so that the filter below is written once for both. Integer lanes
// wrap modulo 2^32; the vector int-to-float conversion rounds to nearest like
// static_cast, and the float operations are the same IEEE operations, so the two
// forms give identical results.
inline int to_signed(std::uint32_t a) { return static_cast<int>(a); }
inline float to_float(int a) { return static_cast<float>(a); }

#if defined(__SSE2__)
struct Ints4 {
  __m128i v;
};
struct Floats4 {
  __m128 v;
};
inline Ints4 operator+(Ints4 a, Ints4 b) { return {_mm_add_epi32(a.v, b.v)}; }
inline Ints4 operator-(Ints4 a, Ints4 b) { return {_mm_sub_epi32(a.v, b.v)}; }
inline Ints4 to_signed(Ints4 a) { return a; }
inline Floats4 to_float(Ints4 a) { return {_mm_cvtepi32_ps(a.v)}; }
inline Floats4 operator*(Floats4 a, Floats4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline Floats4 operator*(float a, Floats4 b) { return {_mm_mul_ps(_mm_set1_ps(a), b.v)}; }
inline Floats4 operator-(Floats4 a, Floats4 b) { return {_mm_sub_ps(a.v, b.v)}; }
#endif

// Raw response from integral lookups `at(dx, dy)` = I(x + dx, y + dy) around the
// centre (see the header for the filter). Box sums are taken modulo 2^32 and are
// exact, since a filter's sum always fits in 31 bits. Forced inline so that the lobe
// folds into constant offsets (BM_FastHessianDetect runs twice as long without).
template <typename Lookup>
[[gnu::always_inline]] inline auto hessian_response(const Lookup& at, int lobe) {
  const int h = lobe_half_width(lobe);
  const int m = (lobe - 1) / 2;
  const int l = lobe;
  auto box = [&at](int c0, int c1, int r0, int r1) {
    return to_signed(at(c1, r1) - at(c0 - 1, r1) - at(c1, r0 - 1) + at(c0 - 1, r0 - 1));
  };
  const auto middle_rows = box(-(l - 1), l - 1, -m, m);
  const auto middle_columns = box(-m, m, -(l - 1), l - 1);
  const auto dyy = box(-(l - 1), l - 1, -h, h) - (middle_rows + middle_rows + middle_rows);
  const auto dxx = box(-h, h, -(l - 1), l - 1) - (middle_columns + middle_columns + middle_columns);
  const auto dxy = (box(1, l, -l, -1) + box(-l, -1, 1, l)) - (box(-l, -1, -l, -1) + box(1, l, 1, l));
  const auto weighted_dxy = lobe_weight(lobe) * to_float(dxy);
  return to_float(dxx) * to_float(dyy) - weighted_dxy * weighted_dxy;
}

// kStride is the padded integral's row stride (image width + 1), so every lookup
// is a compile-time offset from the centre.
template <int kStride, int kLobe>
float fast_response(const std::uint32_t* centre) {
  return hessian_response([centre](int dx, int dy) { return centre[dy * kStride + dx]; }, kLobe);
}

// Normalised responses of `count` centres `step` pixels apart; the vector form below
// must give the same floats.
template <int kStride, int kLobe>
void fill_row_scalar(const std::uint32_t* centre, int step, int count, float* out) {
  constexpr float divisor = lobe_divisor(kLobe);
  for (int c = 0; c < count; ++c, centre += step) out[c] = fast_response<kStride, kLobe>(centre) / divisor;
}

#if defined(__SSE2__)
// Four neighbouring centres at a time, for the step-1 layers
// (BM_FastHessianDetect: they are most of the work).
template <int kStride, int kLobe>
void fill_row_sse2(const std::uint32_t* centre, int count, float* out) {
  const __m128 divisor = _mm_set1_ps(lobe_divisor(kLobe));
  int c = 0;
  for (; c + 4 <= count; c += 4) {
    const std::uint32_t* p = centre + c;
    const Floats4 raw = hessian_response(
        [p](int dx, int dy) { return Ints4{_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + dy * kStride + dx))}; },
        kLobe);
    _mm_storeu_ps(out + c, _mm_div_ps(raw.v, divisor));
  }
  fill_row_scalar<kStride, kLobe>(centre + c, 1, count - c, out + c);
}
#endif

template <int kStride, int kLobe>
void fill_layer(const std::uint32_t* origin, int border, int step, int columns, int rows, float* out) {
  for (int r = 0; r < rows; ++r) {
    const std::uint32_t* centre = origin + static_cast<std::ptrdiff_t>(border + r * step) * kStride + border;
    float* cell = out + static_cast<std::ptrdiff_t>(r) * columns;
#if defined(__SSE2__)
    if (step == 1) {
      fill_row_sse2<kStride, kLobe>(centre, columns, cell);
      continue;
    }
#endif
    fill_row_scalar<kStride, kLobe>(centre, step, columns, cell);
  }
}

struct Kernels {
  int lobe;
  FastHessian::ResponseFn response;
  FastHessian::FillFn fill;
};

template <int kWidth, int... kLobes>
constexpr std::array<Kernels, sizeof...(kLobes)> kernels_for(std::integer_sequence<int, kLobes...>) {
  return {{Kernels{kLobes, &fast_response<kWidth + 1, kLobes>, &fill_layer<kWidth + 1, kLobes>}...}};
}

constexpr std::array<Kernels, LobeSizes::size()> kKernels[] = {
    kernels_for<kSupportedWidths[0]>(LobeSizes{}),
    kernels_for<kSupportedWidths[1]>(LobeSizes{}),
    kernels_for<kSupportedWidths[2]>(LobeSizes{}),
};

const Kernels* find_kernels(int width, int lobe) {
  for (std::size_t w = 0; w < std::size(kSupportedWidths); ++w) {
    if (kSupportedWidths[w] != width) continue;
    for (const Kernels& k : kKernels[w])
      if (k.lobe == lobe) return &k;
  }
  return nullptr;
}

bool valid_layer(int layer) { return layer >= 0 && layer < FastHessian::kLayerCount; }

// Number of samples border + k step that lie before size - border.
int sampled_count(int size, int border, int step) {
  return size - 2 * border > 0 ? (size - 2 * border - 1) / step + 1 : 0;
}

// Whether `v` beats every cell of the 3x3 block around `cell` (the centre itself
// only when `with_centre`): strictly greater for maxima, strictly less for minima.
template <bool kMaximum>
bool beats_block(const float* cell, int columns, float v, bool with_centre) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0 && !with_centre) continue;
      const float n = cell[dy * columns + dx];
      if (kMaximum ? !(v > n) : !(v < n)) return false;
    }
  return true;
}

// Whether `v` beats its 8 neighbours around `cell` and the 9 cells around the same
// place in each layer of `others` (same grid).
template <bool kMaximum>
bool beats_all(const float* cell, int columns, float v, std::initializer_list<const float*> others) {
  if (!beats_block<kMaximum>(cell, columns, v, false)) return false;
  for (const float* other : others)
    if (!beats_block<kMaximum>(other, columns, v, true)) return false;
  return true;
}

// Whether the value at `cell` is a maximum above `threshold` or a minimum below
// -threshold, in its layer and across `others`. Forced inline: it runs once per layer
// cell (BM_FastHessianDetect).
[[gnu::always_inline]] inline bool is_extremum(const float* cell, int columns, float threshold,
                                               std::initializer_list<const float*> others) {
  const float v = *cell;
  return (v > threshold && beats_all<true>(cell, columns, v, others)) ||
         (v < -threshold && beats_all<false>(cell, columns, v, others));
}

// Visits the interior cells (c, r, offset) of a layer grid, columns in the outer
// loop: the order in which the detectors push their points.
template <typename Visit>
void for_interior_cells(int columns, int rows, const Visit& visit) {
  for (int c = 1; c < columns - 1; ++c)
    for (int r = 1; r < rows - 1; ++r) visit(c, r, static_cast<std::ptrdiff_t>(r) * columns + c);
}

}  // namespace

FastHessian::FastHessian(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      integral_((static_cast<std::size_t>(width_) + 1) * (static_cast<std::size_t>(height_) + 1), 0u),
      points_(kInitialPointCapacity),
      point_count_(0) {
  for (int i = 0; i < kLayerCount; ++i) {
    const Kernels* k = find_kernels(width_, kLobe[i]);
    response_fn_[i] = k != nullptr ? k->response : nullptr;
    fill_fn_[i] = k != nullptr ? k->fill : nullptr;
  }
}

void FastHessian::build_integral_image(const std::uint32_t* pixels, std::size_t pixel_count) {
  point_count_ = 0;
  const std::size_t stride = static_cast<std::size_t>(width_) + 1;
  if (pixels == nullptr || pixel_count < static_cast<std::size_t>(width_) * height_) {
    std::fill(integral_.begin(), integral_.end(), 0u);
    return;
  }
  // Row 0 and column 0 of the table stay zero; entry (x + 1, y + 1) holds I(x, y),
  // the running sum of the row plus the entry above.
  for (int y = 0; y < height_; ++y) {
    const std::uint32_t* in = pixels + static_cast<std::size_t>(y) * width_;
    const std::uint32_t* above = integral_.data() + y * stride + 1;
    std::uint32_t* out = integral_.data() + (y + 1) * stride + 1;
    std::uint32_t run = 0;
    for (int x = 0; x < width_; ++x) {
      const std::uint32_t p = in[x];
      run += (p & 0xffu) + ((p >> 8) & 0xffu) + ((p >> 16) & 0xffu);
      out[x] = above[x] + run;
    }
  }
}

int FastHessian::layer_size(int size, int border, int step) { return (size - 2 * border - 1) / step + 1; }

int FastHessian::layer_columns(int layer) const {
  return valid_layer(layer) ? std::max(0, layer_size(width_, kBorder[layer], kStep[layer])) : 0;
}

int FastHessian::layer_rows(int layer) const {
  return valid_layer(layer) ? std::max(0, layer_size(height_, kBorder[layer], kStep[layer])) : 0;
}

void FastHessian::allocate_layer(int layer) {
  if (!valid_layer(layer)) return;
  layers_[layer].assign(static_cast<std::size_t>(layer_columns(layer)) * layer_rows(layer), 0.0f);
}

void FastHessian::get_layer(int layer) {
  if (!valid_layer(layer)) return;
  if (layers_[layer].empty()) allocate_layer(layer);
  compute_response_layer(layer, layers_[layer].data(), layers_[layer].size());
}

void FastHessian::compute_response_layer(int layer, float* buffer, std::size_t buffer_size) const {
  if (!valid_layer(layer) || fill_fn_[layer] == nullptr || buffer == nullptr) return;
  const int columns = layer_columns(layer);
  if (buffer_size < static_cast<std::size_t>(columns) * layer_rows(layer)) return;
  const int border = kBorder[layer];
  const int step = kStep[layer];
  // The sampled grid equals the layer grid whenever it is not empty; the buffer
  // keeps the layer's row length either way.
  const int sampled_rows = sampled_count(height_, border, step);
  const int sampled_columns = sampled_count(width_, border, step);
  if (sampled_rows == 0 || sampled_columns == 0) return;
  fill_fn_[layer](integral_at(0, 0), border, step, columns, sampled_rows, buffer);
}

const float* FastHessian::layer(int layer) const {
  return valid_layer(layer) && !layers_[layer].empty() ? layers_[layer].data() : nullptr;
}

float FastHessian::layer_divisor(int layer) {
  return valid_layer(layer) ? lobe_divisor(kLobe[layer]) : std::numeric_limits<float>::quiet_NaN();
}

bool FastHessian::footprint_inside(int x, int y, int layer) const {
  const int h = lobe_half_width(kLobe[layer]);
  return x >= h && y >= h && x < width_ - h && y < height_ - h;
}

float FastHessian::response_at(int x, int y, int layer) const {
  if (!valid_layer(layer) || response_fn_[layer] == nullptr) return std::numeric_limits<float>::quiet_NaN();
  // Inside, the lookups reach at most the zero row and column before the image.
  if (footprint_inside(x, y, layer)) return response_fn_[layer](integral_at(x, y));
  return checked_response(x, y, kLobe[layer]);
}

float FastHessian::checked_response(int x, int y, int lobe) const {
  const auto at = [this, x, y](int dx, int dy) -> std::uint32_t {
    const long u = static_cast<long>(x) + dx;
    const long v = static_cast<long>(y) + dy;
    if (u < 0 || v < 0 || u >= width_ || v >= height_) return 0u;
    return *integral_at(static_cast<int>(u), static_cast<int>(v));
  };
  return hessian_response(at, lobe);
}

void FastHessian::detect_in_layer(int layer) {
  if (!valid_layer(layer) || layers_[layer].empty()) return;
  const float threshold = IP_TRESHOLD;
  const int columns = layer_columns(layer);
  const float border = static_cast<float>(kBorder[layer]);
  const float step = static_cast<float>(kStep[layer]);
  const float* values = layers_[layer].data();
  for_interior_cells(columns, layer_rows(layer), [&](int c, int r, std::ptrdiff_t k) {
    const float* cell = values + k;
    if (!is_extremum(cell, columns, threshold, {})) return;
    const float dx = parabola_offset(cell[-1], *cell, cell[1]);
    const float dy = parabola_offset(cell[-columns], *cell, cell[columns]);
    push_point(border + step * (static_cast<float>(c) + dx), border + step * (static_cast<float>(r) + dy),
               static_cast<float>(layer), *cell);
  });
}

void FastHessian::build_octave(int octave) {
  if (octave < 1 || octave > 4) return;
  for (int i = 4 * (octave - 1); i < 4 * octave; ++i) get_layer(i);
  detect_in_octave(octave);
}

void FastHessian::detect_in_octave(int octave) {
  if (octave < 1 || octave > 4) return;
  const int first = 4 * (octave - 1);
  for (int i = first; i < first + 4; ++i)
    if (layers_[i].empty()) return;
  const float threshold = IP_TRESHOLD;
  // The four layers of an octave share border, step and grid.
  const int columns = layer_columns(first);
  const int rows = layer_rows(first);
  const int border = kBorder[first];
  const int step = kStep[first];
  for (int i = first + 1; i <= first + 2; ++i) {
    const float* below = layers_[i - 1].data();
    const float* here = layers_[i].data();
    const float* above = layers_[i + 1].data();
    for_interior_cells(columns, rows, [&](int c, int r, std::ptrdiff_t k) {
      if (!is_extremum(here + k, columns, threshold, {below + k, above + k})) return;
      push_point(static_cast<float>(border + c * step), static_cast<float>(border + r * step),
                 static_cast<float>(i) + parabola_offset(below[k], here[k], above[k]), here[k]);
    });
  }
}

void FastHessian::detect(int count) {
  for (int octave = 4; octave >= 1 && octave > 4 - count; --octave) build_octave(octave);
}

void FastHessian::detect_two_layers(int octave) {
  if (octave < 1 || octave > 4) return;
  const int i = 4 * (octave - 1);
  if (layers_[i].empty() || layers_[i + 1].empty()) return;
  const int columns = layer_columns(i);
  const float* here = layers_[i].data();
  const float* next = layers_[i + 1].data();
  // No threshold: any value above (below) zero may be a maximum (minimum).
  for_interior_cells(columns, layer_rows(i), [&](int c, int r, std::ptrdiff_t k) {
    if (!is_extremum(here + k, columns, 0.0f, {next + k})) return;
    push_point(static_cast<float>(kBorder[i] + c * kStep[i]), static_cast<float>(kBorder[i] + r * kStep[i]),
               static_cast<float>(4 * octave - 9), here[k]);
  });
}

bool FastHessian::refine_extremum(float x, float y, float scale, float response, int min_layer) {
  if (scale <= static_cast<float>(min_layer)) return true;
  // Below layer 1 there is no finer layer; beyond the table (or NaN) no filter.
  if (!(scale >= 1.0f && scale < static_cast<float>(kLayerCount))) return true;
  // Far-off or non-finite positions have every sample outside the image.
  constexpr float kFarOff = 1 << 24;
  if (!(std::fabs(x) < kFarOff && std::fabs(y) < kFarOff)) return true;
  const int s = static_cast<int>(scale);
  const int finer = kStep[s] == kStep[s - 1] ? s - 1 : s - 4;
  if (response_fn_[finer] == nullptr) return true;
  const int g = kStep[s - 1];
  const int xi = static_cast<int>(x);
  const int yi = static_cast<int>(y);

  // Minima are handled as maxima of the negated responses. A sample whose footprint
  // leaves the image is -infinity: it exceeds nothing and everything exceeds it.
  const float sign = response > 0.0f ? 1.0f : -1.0f;
  const float divisor = layer_divisor(finer);
  const auto sample = [&](int dx, int dy) {
    const int u = xi + dx * g;
    const int v = yi + dy * g;
    if (!footprint_inside(u, v, finer)) return -std::numeric_limits<float>::infinity();
    return sign * (response_fn_[finer](integral_at(u, v)) / divisor);
  };
  bool pushed = false;
  const auto push = [&](int dx, int dy, float value) {
    push_point(static_cast<float>(xi + dx * g), static_cast<float>(yi + dy * g), static_cast<float>(finer), sign * value);
    pushed = true;
  };
  // Whether `value` exceeds the samples at every listed offset.
  const auto exceeds = [&](float value, std::initializer_list<std::pair<int, int>> offsets) {
    for (const auto& o : offsets)
      if (!(value > sample(o.first, o.second))) return false;
    return true;
  };

  const float c = sign * response;
  const float tl = sample(-1, -1), t = sample(0, -1), tr = sample(1, -1);
  const float l = sample(-1, 0), centre = sample(0, 0), rt = sample(1, 0);
  const float bl = sample(-1, 1), b = sample(0, 1), br = sample(1, 1);
  const float m = centre > c ? centre : c;

  bool mark_tl = tl > m && tl > sample(-2, -2);
  bool mark_bl = bl > m && bl > sample(-2, 2);
  bool mark_tr = tr > m && tr > sample(2, -2);
  bool mark_br = br > m && br > sample(2, 2);

  // An edge neighbour stronger than the centre takes over from the corners beside it
  // that it beats; when it beats both, it is pushed if it also beats the three
  // samples beyond it.
  const auto edge = [&](int dx, int dy, float value, float first, bool& mark_first, float second,
                        bool& mark_second, std::initializer_list<std::pair<int, int>> beyond) {
    if (!(value > m)) return;
    if (first < value && second < value) {
      mark_first = mark_second = false;
      if (exceeds(value, beyond)) push(dx, dy, value);
    } else if (first < value) {
      mark_first = false;
    } else if (second < value) {
      mark_second = false;
    }
  };
  edge(-1, 0, l, tl, mark_tl, bl, mark_bl, {{-2, 0}, {-2, -1}, {-2, 1}});
  edge(1, 0, rt, br, mark_br, tr, mark_tr, {{2, 0}, {2, 1}, {2, -1}});
  edge(0, -1, t, tl, mark_tl, tr, mark_tr, {{0, -2}, {-1, -2}, {1, -2}});
  edge(0, 1, b, br, mark_br, bl, mark_bl, {{0, 2}, {1, 2}, {-1, 2}});
  if (mark_tl && exceeds(tl, {{-2, -1}, {-1, -2}, {0, -2}, {-2, 0}})) push(-1, -1, tl);
  if (mark_bl && exceeds(bl, {{-2, 1}, {-1, 2}, {0, 2}, {-2, 0}})) push(-1, 1, bl);
  if (mark_tr && exceeds(tr, {{2, -1}, {1, -2}, {0, -2}, {2, 0}})) push(1, -1, tr);
  if (mark_br && exceeds(br, {{2, 1}, {1, 2}, {0, 2}, {2, 0}})) push(1, 1, br);

  // The finer centre is stronger than the point itself: carry the point down.
  if (!pushed && c < m) push(0, 0, m);
  return !pushed;
}

void FastHessian::filter_points(int first, int min_layer) {
  int i = std::max(first, 0);
  while (i < point_count_) {
    const InterestPoint p = points_[i];
    if (refine_extremum(p.x, p.y, p.scale, p.response, min_layer))
      ++i;
    else
      remove_point(i);
  }
}

void FastHessian::push_point(float x, float y, float scale, float response) {
  if (point_count_ == point_capacity()) points_.resize(points_.size() * 2);
  points_[point_count_++] = InterestPoint{x, y, scale, response};
}

void FastHessian::remove_point(int index) {
  if (index < 0 || index >= point_count_) return;
  points_[index] = points_[point_count_ - 1];
  --point_count_;
}

}  // namespace vision
