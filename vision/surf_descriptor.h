// The 32-byte rotated binary descriptor (oriented FAST corners, rotated binary
// tests) that the relocalizer indexes.
#ifndef ORBWEAVE_VISION_SURF_DESCRIPTOR_H
#define ORBWEAVE_VISION_SURF_DESCRIPTOR_H

#include "vision/image.h"

namespace vision {
namespace SURF {

// The learned 256-test pattern of the rotated binary descriptor, in test order:
// test k compares point (x1, y1) with point (x2, y2) of pattern[k] =
// {x1, y1, x2, y2}, offsets in -13..12 around the corner (inside its 31x31 patch).
extern const signed char pattern[256][4];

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
