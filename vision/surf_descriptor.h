// The 32-byte rotated binary descriptor (oriented FAST corners, rotated binary
// tests) that the relocalizer indexes.
//
// Each pyramid level is smoothed once, on the first corner of that level, with
// the 5-tap kernel of vision.orb.blur_sigma (default 0.71). A corner's
// orientation (c, s) is the intensity centroid of the radius-15 disc on the
// smoothed level, and bit k of the descriptor (bit k % 8 of byte k / 8) is set
// when the smoothed level is darker at the rotated first point of test k than at
// its rotated second point:
//   column = int(cx + 0.5 + c x - s y),  row = int(cy + 0.5 + s x + c y)
// in single precision, (cx, cy) the corner in the smoothed view. Descriptors are
// compared by Hamming distance.
#ifndef ORBWEAVE_VISION_SURF_DESCRIPTOR_H
#define ORBWEAVE_VISION_SURF_DESCRIPTOR_H

#include <boost/shared_ptr.hpp>

#include "vision/detected_corner.h"
#include "vision/image.h"

namespace SIFT {
class Pyramid;
}

namespace vision {
namespace SURF {

// The learned 256-test pattern of the rotated binary descriptor, in test order:
// test k compares point (x1, y1) with point (x2, y2) of pattern[k] =
// {x1, y1, x2, y2}, offsets in -13..12 around the corner (inside its 31x31 patch).
extern const signed char pattern[256][4];

template <int Bytes>
class Computer;

// Describes corners of one pyramid at a time with 256-bit descriptors. A
// computer keeps its pyramid alive and its smoothed levels until the next
// set_pyramid; its work buffers only grow, so the relocalizer's long-lived
// computer reuses them across keyframes. One thread at a time; copies share
// their state.
template <>
class Computer<32> {
 public:
  static constexpr int kBytes = 32;

  // No pyramid: compute fails until set_pyramid.
  Computer();
  explicit Computer(const boost::shared_ptr<SIFT::Pyramid>& pyramid);

  // Describes `pyramid` from now on; every level will be smoothed afresh.
  void set_pyramid(const boost::shared_ptr<SIFT::Pyramid>& pyramid);

  // Writes the descriptor of `corner` (x, y in pixels of its level) and returns
  // true; returns false, writing nothing, when the corner's integer position is
  // within 21 pixels of its level's border (x outside 21..width-22, likewise y),
  // its level or position is invalid, no pyramid is set, or its orientation is
  // undefined (a disc whose intensity moments vanish).
  bool compute(const SIFT::DetectedCorner& corner, unsigned char descriptor[kBytes]);

  class Impl;

 private:
  boost::shared_ptr<Impl> impl_;
};

// Separable 5-tap smoothing of a level (W x H) into `work` (at least W x H):
// a horizontal pass writes work(c - 2, row) for c = 2..W-3, then a vertical pass
// in place writes rows 2..H-3. Each output is
//   min(255, sum_t r(k_|t| v_t)),  r(z) = (z + 128) >> 8,
// every product rounded on its own. The result is the view of the smoothed
// interior: (W - 4) x (H - 4) with work's stride, view pixel (u, v) being level
// pixel (u + 2, v + 2) smoothed both ways (empty for levels under 5 x 5).
// smooth_level uses SSE2 where available; smooth_level_scalar defines its bytes.
ImageSlice<unsigned char> smooth_level(const ImageSlice<unsigned char>& level, const unsigned char kernel[5],
                                       const ImageSlice<unsigned char>& work);
ImageSlice<unsigned char> smooth_level_scalar(const ImageSlice<unsigned char>& level,
                                              const unsigned char kernel[5],
                                              const ImageSlice<unsigned char>& work);

}  // namespace SURF
}  // namespace vision

#endif  // ORBWEAVE_VISION_SURF_DESCRIPTOR_H
