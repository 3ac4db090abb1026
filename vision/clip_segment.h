// Clipping of a 2-D segment to an axis-aligned rectangle (Liang-Barsky).
#ifndef ORBWEAVE_VISION_CLIP_SEGMENT_H
#define ORBWEAVE_VISION_CLIP_SEGMENT_H

#include <TooN/TooN.h>

namespace vision {

// Clips the segment p0-p1 to the closed rectangle [0, right] x [0, bottom].
// With d = p1 - p0, the segment is p0 + t d for t in [0, 1]; each edge
// (k, q) in (-d.x, p0.x), (d.x, right - p0.x), (-d.y, p0.y), (d.y, bottom - p0.y)
// bounds t by q / k from below (k < 0, entering) or above (k > 0, leaving).
// Returns true with both end points moved onto the part inside the rectangle
// (bounds included), or false with both unchanged when no part lies inside.
bool clip_segment(double right, double bottom, TooN::Vector<2>& p0, TooN::Vector<2>& p1);

}  // namespace vision

#endif  // ORBWEAVE_VISION_CLIP_SEGMENT_H
