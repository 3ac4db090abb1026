// Synthetic worlds with known truth for geometry and tracking tests: random 3-D
// points, posed cameras and the projection of points through a camera model.
//
// Poses follow the kit's convention: a TooN::SE3<double> from world to camera,
// x_c = R·x_w + t, with the camera looking along +z, x to the right and y down
// the image. Pixels are level-0 pixels of a vision::CameraModel, pixel (x, y)
// centred on integer coordinates.
//
// Randomness comes from a support::Random the caller seeds, never from the kit's
// shared streams, so that fixtures neither depend on nor disturb the code under
// test.
#ifndef ORBWEAVE_TOOLS_SCENE_SYNTHETIC_WORLD_H
#define ORBWEAVE_TOOLS_SCENE_SYNTHETIC_WORLD_H

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <random>
#include <vector>

#include "vision/camera_model.h"

namespace support {

typedef std::mt19937 Random;

// `count` points uniformly distributed in the axis-aligned box [low, high].
std::vector<TooN::Vector<3>> random_points_in_box(int count, const TooN::Vector<3>& low,
                                                  const TooN::Vector<3>& high, Random& random);

// `count` points that the camera at `pose` sees: a uniform pixel at least `border`
// pixels inside the image, at a uniform depth in [min_depth, max_depth] along its
// viewing ray (distortion included), returned in world coordinates.
std::vector<TooN::Vector<3>> random_points_in_view(int count, const TooN::SE3<double>& pose,
                                                   const vision::CameraModel& camera,
                                                   double min_depth, double max_depth,
                                                   Random& random, double border = 0);

// The pose of a camera at `eye` looking at `target`; its image y axis (down) is
// the direction of −`up` made perpendicular to the viewing direction. `up` must
// not be parallel to target − eye.
TooN::SE3<double> look_at(const TooN::Vector<3>& eye, const TooN::Vector<3>& target,
                          const TooN::Vector<3>& up);

// exp(δ)·pose with δ's translation and rotation parts drawn from zero-mean normal
// distributions of the given standard deviations (world units, radians).
TooN::SE3<double> perturbed(const TooN::SE3<double>& pose, double translation_sigma,
                            double rotation_sigma, Random& random);

// Where a world point appears in a camera.
struct Projection {
  TooN::Vector<2> pixel;
  double depth;  // camera-frame z
  // In front of the camera (depth > 0) and within the image, pixel centres
  // 0..width−1 and 0..height−1 (checked before any noise is added).
  bool visible;
};

Projection project(const TooN::SE3<double>& pose, const vision::CameraModel& camera,
                   const TooN::Vector<3>& point);
// The same with zero-mean normal noise of standard deviation `pixel_noise` added
// to each pixel coordinate.
Projection project(const TooN::SE3<double>& pose, const vision::CameraModel& camera,
                   const TooN::Vector<3>& point, double pixel_noise, Random& random);
std::vector<Projection> project(const TooN::SE3<double>& pose, const vision::CameraModel& camera,
                                const std::vector<TooN::Vector<3>>& points, double pixel_noise,
                                Random& random);

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_SYNTHETIC_WORLD_H
