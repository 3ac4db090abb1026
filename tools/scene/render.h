// A ray-casting renderer for synthetic camera frames: grey images of textured
// planes seen from a pose through a camera model (distortion included).
//
// Every pixel centre is unprojected to its viewing ray, intersected with every
// plane, and the nearest hit inside a plane's texture is shaded by bilinear
// sampling of that texture. Pixels that hit no plane get the background value.
// Textures from support::fill_texture (texture.h) have corners everywhere, so the
// images suit corner detection, patch search and tracking tests; the 3-D point
// behind any pixel is known (world_point_at).
#ifndef ORBWEAVE_TOOLS_SCENE_RENDER_H
#define ORBWEAVE_TOOLS_SCENE_RENDER_H

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <boost/shared_ptr.hpp>
#include <vector>

#include "vision/camera_model.h"
#include "vision/image.h"

namespace support {

typedef boost::shared_ptr<vision::Image<unsigned char>> TexturePtr;

// A width x height texture filled by support::fill_texture(seed).
TexturePtr make_texture(int width, int height, unsigned int seed);

// A finite plane carrying a texture. Texel (tx, ty), with texel centres on integer
// coordinates, lies at origin + tx·x_step + ty·y_step in the world; the plane ends
// at the outer texel centres, 0 ≤ tx ≤ width − 1 and 0 ≤ ty ≤ height − 1.
struct TexturedPlane {
  TexturePtr texture;
  TooN::Vector<3> origin;  // world position of texel (0, 0)
  TooN::Vector<3> x_step;  // world offset of one texel along a texture row
  TooN::Vector<3> y_step;  // world offset of one texel down a texture column

  // A plane whose texture centre lies at `centre`, rows running along the unit
  // vector `x_axis`, columns along the unit vector `y_axis`, `texel_size` world
  // units per texel.
  static TexturedPlane centred(const TexturePtr& texture, const TooN::Vector<3>& centre,
                               const TooN::Vector<3>& x_axis, const TooN::Vector<3>& y_axis,
                               double texel_size);

  TooN::Vector<3> point_at(double tx, double ty) const {
    return origin + tx * x_step + ty * y_step;
  }
};

struct RenderOptions {
  RenderOptions() : background(0), supersampling(1) {}
  unsigned char background;  // value of pixels that see no plane
  // n x n samples per pixel, averaged (1: one sample at the pixel centre).
  // Larger values tame the aliasing of textures seen from far away.
  int supersampling;
};

// Draws the planes seen by the camera at `pose` into `image` (its own size and
// stride; usually camera.width x camera.height).
void render(const std::vector<TexturedPlane>& planes, const TooN::SE3<double>& pose,
            const vision::CameraModel& camera, vision::ImageSlice<unsigned char>& image,
            const RenderOptions& options = RenderOptions());

// The world point that the (sub-)pixel shows: the nearest intersection of its
// viewing ray with a plane, in front of the camera and inside that plane's
// texture; the index of that plane goes to `plane_index` when given. False when
// the ray hits no plane.
bool world_point_at(const std::vector<TexturedPlane>& planes, const TooN::SE3<double>& pose,
                    const vision::CameraModel& camera, const TooN::Vector<2>& pixel,
                    TooN::Vector<3>& point, int* plane_index = nullptr);

// The homography that takes texel (tx, ty, 1) of the plane to the pixel where
// the camera at `pose` sees it: K · [R·x_step, R·y_step, R·origin + t]. Exact for
// a camera without distortion (ω = 0).
TooN::Matrix<3> plane_homography(const TexturedPlane& plane, const TooN::SE3<double>& pose,
                                 const vision::CameraModel& camera);

// Bilinear sample of an image at (x, y), pixel centres on integer coordinates;
// the caller keeps 0 ≤ x ≤ width − 1 and 0 ≤ y ≤ height − 1.
double sample_bilinear(const vision::ImageSlice<unsigned char>& image, double x, double y);

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_RENDER_H
