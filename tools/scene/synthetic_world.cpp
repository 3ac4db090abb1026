/*
 * Generates random points and camera poses and projects points to pixels, with optional noise.
 * Random draws go through uniform and normal on the caller's generator, so a result depends on the
 * seed and on the order of earlier draws. The project overloads build on each other: the list
 * version calls the noisy one for each point, which starts from the exact projection.
 */
#include "tools/scene/synthetic_world.h"

#include <cmath>

namespace support {

namespace {

double uniform(double low, double high, Random& random) {
  return std::uniform_real_distribution<double>(low, high)(random);
}

// A sigma of zero or less returns exactly 0 and leaves the generator untouched, so switching noise
// off also changes which values later draws receive.
double normal(double sigma, Random& random) {
  return sigma > 0 ? std::normal_distribution<double>(0.0, sigma)(random) : 0.0;
}

}  // namespace

std::vector<TooN::Vector<3>> random_points_in_box(int count, const TooN::Vector<3>& low,
                                                  const TooN::Vector<3>& high, Random& random) {
  std::vector<TooN::Vector<3>> points;
  // A negative count would turn into a huge unsigned size here; the guard makes it yield an empty
  // list instead.
  points.reserve(count > 0 ? count : 0);
  for (int i = 0; i < count; ++i) {
    TooN::Vector<3> p;
    for (int k = 0; k < 3; ++k) p[k] = uniform(low[k], high[k], random);
    points.push_back(p);
  }
  return points;
}

std::vector<TooN::Vector<3>> random_points_in_view(int count, const TooN::SE3<double>& pose,
                                                   const vision::CameraModel& camera,
                                                   double min_depth, double max_depth,
                                                   Random& random, double border) {
  const TooN::SE3<double> camera_to_world = pose.inverse();
  std::vector<TooN::Vector<3>> points;
  points.reserve(count > 0 ? count : 0);
  for (int i = 0; i < count; ++i) {
    // Separate statements fix the order of the draws for every compiler.
    const double x = uniform(border, camera.width - 1 - border, random);
    // The border must leave a non-empty range: height 480 and border 10 give y from 10 to 469.
    const double y = uniform(border, camera.height - 1 - border, random);
    const TooN::Vector<2> pixel = TooN::makeVector(x, y);
    const TooN::Vector<2> ray = camera.unproject(pixel);
    const double depth = uniform(min_depth, max_depth, random);
    // The ray has z = 1, so scaling it makes `depth` the camera-frame z, not the distance to the
    // point: ray (0.5, 0) at depth 4 becomes (2, 0, 4).
    points.push_back(camera_to_world * (depth * TooN::makeVector(ray[0], ray[1], 1.0)));
  }
  return points;
}

TooN::SE3<double> look_at(const TooN::Vector<3>& eye, const TooN::Vector<3>& target,
                          const TooN::Vector<3>& up) {
  // Rows of R are the camera axes in world coordinates: x right, y down, z forward.
  const TooN::Vector<3> z = TooN::unit(target - eye);
  // Removes from −up its part along z. With up (0, −1, 0) and z (0, 0, 1) this gives y = (0, 1,
  // 0), and then x = (1, 0, 0).
  const TooN::Vector<3> y = TooN::unit((up * z) * z - up);
  // y and z are perpendicular unit vectors, so x needs no normalising; swapping the operands would
  // mirror the axes, which is no rotation.
  const TooN::Vector<3> x = y ^ z;
  TooN::Matrix<3, 3> r;
  r[0] = x;
  r[1] = y;
  r[2] = z;
  const TooN::SO3<double> rotation(r);
  // This translation maps the eye to the camera frame's origin.
  return TooN::SE3<double>(rotation, -(rotation * eye));
}

TooN::SE3<double> perturbed(const TooN::SE3<double>& pose, double translation_sigma,
                            double rotation_sigma, Random& random) {
  TooN::Vector<6> delta;
  for (int k = 0; k < 3; ++k) delta[k] = normal(translation_sigma, random);
  for (int k = 3; k < 6; ++k) delta[k] = normal(rotation_sigma, random);
  // Multiplying on the left applies the disturbance in camera axes, after the world-to-camera
  // transform.
  return TooN::SE3<double>::exp(delta) * pose;
}

Projection project(const TooN::SE3<double>& pose, const vision::CameraModel& camera,
                   const TooN::Vector<3>& point) {
  const TooN::Vector<3> in_camera = pose * point;
  Projection projection;
  projection.pixel = camera.project(in_camera);
  projection.depth = in_camera[2];
  // The last pixel centre still counts: at width 640, x = 639 is visible and 639.2 is not.
  projection.visible = in_camera[2] > 0 && projection.pixel[0] >= 0 && projection.pixel[1] >= 0 &&
                       projection.pixel[0] <= camera.width - 1 &&
                       projection.pixel[1] <= camera.height - 1;
  return projection;
}

Projection project(const TooN::SE3<double>& pose, const vision::CameraModel& camera,
                   const TooN::Vector<3>& point, double pixel_noise, Random& random) {
  Projection projection = project(pose, camera, point);
  // Only the pixel moves, so a point near the edge can stay marked visible with its noisy pixel
  // outside the image.
  projection.pixel[0] += normal(pixel_noise, random);
  projection.pixel[1] += normal(pixel_noise, random);
  return projection;
}

std::vector<Projection> project(const TooN::SE3<double>& pose, const vision::CameraModel& camera,
                                const std::vector<TooN::Vector<3>>& points, double pixel_noise,
                                Random& random) {
  std::vector<Projection> projections;
  projections.reserve(points.size());
  // Points out of view are kept too, so projection i belongs to point i.
  for (const TooN::Vector<3>& point : points)
    projections.push_back(project(pose, camera, point, pixel_noise, random));
  return projections;
}

}  // namespace support
