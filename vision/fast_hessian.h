// Fast-Hessian blob detector: the determinant of a box-filter approximation of the
// Hessian, evaluated on an integral image over sixteen filter sizes (four octaves of
// four intervals).
//
// For a lobe size l (the filter covers 3l x 3l pixels) the second derivatives are
// box-filter sums around the pixel:
//   Dyy = S(|dx| <= l-1, |dy| <= h) - 3 S(|dx| <= l-1, |dy| <= m),  h = (3l-1)/2, m = (l-1)/2
//   Dxx = Dyy with rows and columns exchanged
//   Dxy = S(upper-right l x l) + S(lower-left) - S(upper-left) - S(lower-right)
//   raw response = Dxx Dyy - (w Dxy)^2,  w = 0.9 * 3(2l-1) / (4l)
// The weight scales the l x l lobes of Dxy to the area of the (2l-1) x 3l boxes of Dxx
// and Dyy. A response layer stores the raw response divided by that area, 3l(2l-1).
// Blobs give positive responses (maxima), bright and dark ones alike: Dxx and
// Dyy share their sign there, so their product is positive either way. Saddles,
// where the two curvatures differ in sign, give negative responses (minima).
//
// The class offers building blocks rather than one fixed pipeline: response layers,
// three extremum detectors (within a layer, across three layers of an octave, across
// two layers) and a coarse-to-fine refinement that carries points from a coarse layer
// to finer ones along stronger responses. Only images 640, 480 or 192 pixels wide are
// supported; for other widths responses are not-a-number and nothing is detected.
//
// A detector is made for one image size, owns all its buffers and is used by one
// thread at a time.
#ifndef ORBWEAVE_VISION_FAST_HESSIAN_H
#define ORBWEAVE_VISION_FAST_HESSIAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Response threshold of the layer and octave detectors, compared with normalised
// responses. Process-wide; a host may change it (without synchronisation).
extern "C" float IP_TRESHOLD;

namespace vision {

// One detected point: image position in pixels, the scale (a layer index, possibly
// fractional; see the detectors) and the response at the point.
struct InterestPoint {
  float x;
  float y;
  float scale;
  float response;
};

class FastHessian {
 public:
  static constexpr int kLayerCount = 16;
  // Per layer i = 4 * octave + interval: the lobe size, the border left unsampled
  // on every side, and the sampling step in pixels.
  static constexpr int kLobe[kLayerCount] = {3, 5, 7, 9, 5, 9, 13, 17, 9, 17, 25, 33, 17, 33, 49, 65};
  static constexpr int kBorder[kLayerCount] = {13, 13, 13, 13, 26, 26, 26, 26, 52, 52, 52, 52, 104, 104, 104, 104};
  static constexpr int kStep[kLayerCount] = {1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 8, 8, 8, 8};
  static constexpr int kInitialPointCapacity = 1000;

  // Sizes below zero count as zero. Nothing is computed until an image arrives.
  FastHessian(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }

  // Starts a new image: fills the integral image from width * height row-major
  // 32-bit pixels, whose three low-order bytes are summed (the fourth is ignored),
  // and empties the point list. A NULL or short buffer (fewer than width * height
  // pixels) counts as a black image.
  void build_integral_image(const std::uint32_t* pixels, std::size_t pixel_count);

  // Cells along one axis of a layer: (size - 2 border - 1) / step + 1, truncated.
  static int layer_size(int size, int border, int step);
  // Layer grid of this detector (never negative).
  int layer_columns(int layer) const;
  int layer_rows(int layer) const;

  // Replaces the layer's buffer by a zeroed one of layer_columns * layer_rows cells.
  void allocate_layer(int layer);
  // Allocates the layer's buffer when it has none, then computes it.
  void get_layer(int layer);
  // Fills the row-major buffer with the layer's normalised responses; cell (c, r) is
  // the response at (border + c step, border + r step). Leaves the buffer untouched
  // for an unsupported width or when it holds fewer than the layer's cells.
  void compute_response_layer(int layer, float* buffer, std::size_t buffer_size) const;
  // The layer's buffer, or nullptr while it has none.
  const float* layer(int layer) const;

  // Raw (un-normalised) response of the layer's filter centred on (x, y); NaN for an
  // unsupported width or layer index. Integral lookups outside the image count as
  // zero, so a footprint that leaves the image gives a defined but meaningless value.
  float response_at(int x, int y, int layer) const;
  // The layer's normalising divisor 3l(2l-1), the area of its Dxx and Dyy boxes.
  static float layer_divisor(int layer);

  // Extrema of one computed layer above IP_TRESHOLD (maxima) or below -IP_TRESHOLD
  // (minima), strictly beyond their 8 neighbours; positions refined to sub-pixel by
  // a parabola per axis, scale = layer.
  void detect_in_layer(int layer);
  // Computes the four layers of octave a - 1 (a = 1..4) and runs detect_in_octave(a).
  void build_octave(int octave);
  // Extrema of the two middle layers of octave a - 1 beyond IP_TRESHOLD and strictly
  // beyond all 26 neighbours in scale space; whole-pixel positions, scale = layer
  // index plus the parabola offset across the three layers.
  void detect_in_octave(int octave);
  // build_octave for a = 4, 3, 2, 1 (coarsest first), stopping after `count` octaves.
  void detect(int count);
  // Extrema of the first layer of octave n - 1 against its 8 neighbours and the 9
  // cells of the second layer around it (no threshold); scale = 4n - 9. Both layers
  // must have been computed for the current image; empty slots give nothing.
  void detect_two_layers(int octave);

  // Coarse-to-fine step for one point: decides whether the point stays (true) or is
  // replaced by points of the next finer layer, which it pushes (false). Responses
  // are compared in normalised units. Scales at or below `min_layer`, below 1 (there
  // is no finer layer) or beyond the table are kept as they are; a sample whose
  // filter footprint leaves the image never counts as exceeding another.
  bool refine_extremum(float x, float y, float scale, float response, int min_layer);
  // Refines the points from index `first` on until each stays; replaced points are
  // removed and their replacements refined in turn.
  void filter_points(int first, int min_layer);

  // Appends a point; a full list doubles its capacity, keeping every point.
  void push_point(float x, float y, float scale, float response);
  // Moves the last point into place `index` and drops one; out-of-range indices are
  // ignored.
  void remove_point(int index);

  int point_count() const { return point_count_; }
  int point_capacity() const { return static_cast<int>(points_.size()); }
  const InterestPoint* points() const { return points_.data(); }

  // Offset of the vertex of the parabola through (-1, a), (0, b), (1, c):
  // -0.5 (c - a) / (a + c - 2b).
  static float parabola_offset(float a, float b, float c) { return -0.5f * (c - a) / (a + c - 2.0f * b); }

  // Filter kernels specialised for one image width and lobe, so that every box corner
  // is a constant offset from the centre's integral entry. `origin` points at the
  // integral entry of pixel (0, 0).
  using ResponseFn = float (*)(const std::uint32_t* centre);
  using FillFn = void (*)(const std::uint32_t* origin, int border, int step, int columns, int rows,
                          float* out);

 private:
  float checked_response(int x, int y, int lobe) const;
  bool footprint_inside(int x, int y, int layer) const;
  // Pointer to the integral entry of pixel (x, y) in the padded table.
  const std::uint32_t* integral_at(int x, int y) const {
    return integral_.data() + (static_cast<std::ptrdiff_t>(y) + 1) * (static_cast<std::ptrdiff_t>(width_) + 1) + x + 1;
  }

  int width_;
  int height_;
  // Integral image with one leading row and column of zeros, so that the box sums of
  // layers whose footprint reaches one pixel before the image read a zero there.
  // Kept modulo 2^32: box sums are differences and stay exact for any image size.
  std::vector<std::uint32_t> integral_;
  std::vector<InterestPoint> points_;  // size() is the capacity
  int point_count_;
  std::vector<float> layers_[kLayerCount];
  // Per layer; all null for an unsupported width.
  ResponseFn response_fn_[kLayerCount];
  FillFn fill_fn_[kLayerCount];
};

}  // namespace vision

#endif  // ORBWEAVE_VISION_FAST_HESSIAN_H
