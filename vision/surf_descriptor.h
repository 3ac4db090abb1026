// The 32-byte rotated binary descriptor (oriented FAST corners, rotated binary
// tests) that the relocalizer indexes.
#ifndef ORBWEAVE_VISION_SURF_DESCRIPTOR_H
#define ORBWEAVE_VISION_SURF_DESCRIPTOR_H

namespace vision {
namespace SURF {

// The learned 256-test pattern of the rotated binary descriptor, in test order:
// test k compares point (x1, y1) with point (x2, y2) of pattern[k] =
// {x1, y1, x2, y2}, offsets in -13..12 around the corner (inside its 31x31 patch).
extern const signed char pattern[256][4];

}  // namespace SURF
}  // namespace vision

#endif  // ORBWEAVE_VISION_SURF_DESCRIPTOR_H
