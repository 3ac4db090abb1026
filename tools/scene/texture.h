// Procedural, natural-looking grey textures for tests and benchmarks.
//
// The texture mixes several octaves of smooth value noise with random blobs and
// hard-edged shapes, so that corner detectors find corners everywhere and patch
// searches have unambiguous structure at every pyramid level.
#ifndef ORBWEAVE_TOOLS_SCENE_TEXTURE_H
#define ORBWEAVE_TOOLS_SCENE_TEXTURE_H

#include <boost/shared_ptr.hpp>

#include "vision/image.h"
#include "vision/pyramid.h"

namespace support {

// Fills every pixel of `image` (any size; stride respected) from `seed`.
void fill_texture(vision::ImageSlice<unsigned char>& image, unsigned int seed);

// A pyramid (no border) of a width x height texture filled from `seed`.
boost::shared_ptr<SIFT::Pyramid> textured_pyramid(int width, int height, unsigned int seed);

// A 17x17 image whose structure tensor at (8, 8) with radius 3 is nearly
// isotropic: a dark pixel on grey 200, with three faint pixels just outside the
// window's right edge that raise Sxx by 6. Rounding then makes the Shi-Tomasi
// discriminant negative (a NaN measure) while the Harris value is above 5/65025.
boost::shared_ptr<vision::Image<unsigned char>> nan_shi_tomasi_image();

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_TEXTURE_H
