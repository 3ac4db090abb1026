#include "tools/scene/render.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tools/scene/texture.h"

namespace support {

namespace {

// A plane in the camera frame, ready for ray casting. A ray (a, b, 1)·λ meets the
// plane n·(p − o) = 0 at depth λ = (n·o)/(n·ray); the texel coordinates of the hit
// are (p − o)·ex and (p − o)·ey with (ex, ey) the dual basis of the texel steps
// within the plane.
struct CameraPlane {
  CameraPlane(const TexturedPlane& plane, const TooN::SE3<double>& pose) : source(&plane) {
    origin = pose * plane.origin;
    x_step = pose.get_rotation() * plane.x_step;
    y_step = pose.get_rotation() * plane.y_step;
    normal = x_step ^ y_step;
    normal_dot_origin = normal * origin;
    const TooN::Vector<3> x_dual = y_step ^ normal;
    const TooN::Vector<3> y_dual = normal ^ x_step;
    x_coordinate = x_dual / (x_step * x_dual);
    y_coordinate = y_dual / (y_step * y_dual);
    first_x = first_y = std::numeric_limits<int>::min();
    last_x = last_y = std::numeric_limits<int>::max();
  }

  // Limits the pixels that can see the plane to the box around its projected
  // corners. Only for an undistorted camera with the whole plane in front of
  // it: the plane's image is then the convex hull of its corners' images.
  void bound(const vision::CameraModel& camera) {
    if (camera.omega != 0) return;
    const vision::Image<unsigned char>& texture = *source->texture;
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    for (int corner = 0; corner < 4; ++corner) {
      const TooN::Vector<3> p = origin + (corner & 1 ? texture.width - 1.0 : 0.0) * x_step +
                                (corner & 2 ? texture.height - 1.0 : 0.0) * y_step;
      if (!(p[2] > 1e-9)) return;
      const double u = camera.cx + camera.fx * p[0] / p[2];
      const double v = camera.cy + camera.fy * p[1] / p[2];
      min_x = std::min(min_x, u);
      max_x = std::max(max_x, u);
      min_y = std::min(min_y, v);
      max_y = std::max(max_y, v);
    }
    // Samples lie within half a pixel of their pixel's centre; one more pixel
    // of margin covers rounding.
    if (!(max_x - min_x < 1e7 && max_y - min_y < 1e7)) return;
    first_x = static_cast<int>(std::floor(min_x - 0.5)) - 1;
    last_x = static_cast<int>(std::ceil(max_x + 0.5)) + 1;
    first_y = static_cast<int>(std::floor(min_y - 0.5)) - 1;
    last_y = static_cast<int>(std::ceil(max_y + 0.5)) + 1;
  }

  bool may_cover(int x, int y) const { return x >= first_x && x <= last_x && y >= first_y && y <= last_y; }

  // Depth of the hit of `ray`, or a non-positive value when there is none.
  double intersect(const TooN::Vector<3>& ray, double& tx, double& ty) const {
    const double denominator = normal * ray;
    if (denominator == 0) return -1;
    const double depth = normal_dot_origin / denominator;
    if (!(depth > 0)) return -1;
    const TooN::Vector<3> offset = depth * ray - origin;
    tx = offset * x_coordinate;
    ty = offset * y_coordinate;
    const vision::Image<unsigned char>& texture = *source->texture;
    if (!(tx >= 0 && ty >= 0 && tx <= texture.width - 1 && ty <= texture.height - 1)) return -1;
    return depth;
  }

  const TexturedPlane* source;
  TooN::Vector<3> origin;
  TooN::Vector<3> x_step;
  TooN::Vector<3> y_step;
  TooN::Vector<3> normal;
  double normal_dot_origin;
  TooN::Vector<3> x_coordinate;
  TooN::Vector<3> y_coordinate;
  int first_x, last_x, first_y, last_y;  // pixels outside cannot see the plane
};

// The nearest plane hit by a camera-frame ray; null when none. The ray is that of
// a sample of pixel (x, y); planes whose bounds exclude that pixel are skipped.
const CameraPlane* cast(const std::vector<CameraPlane>& planes, const TooN::Vector<3>& ray,
                        double& depth, double& tx, double& ty, int pixel_x = 0, int pixel_y = 0) {
  const CameraPlane* nearest = nullptr;
  for (const CameraPlane& plane : planes) {
    if (!plane.may_cover(pixel_x, pixel_y)) continue;
    double x = 0, y = 0;
    const double d = plane.intersect(ray, x, y);
    if (d > 0 && (nearest == nullptr || d < depth)) {
      nearest = &plane;
      depth = d;
      tx = x;
      ty = y;
    }
  }
  return nearest;
}

std::vector<CameraPlane> to_camera(const std::vector<TexturedPlane>& planes,
                                   const TooN::SE3<double>& pose) {
  std::vector<CameraPlane> result;
  result.reserve(planes.size());
  for (const TexturedPlane& plane : planes) result.emplace_back(plane, pose);
  return result;
}

TooN::Vector<3> viewing_ray(const vision::CameraModel& camera, double x, double y) {
  const TooN::Vector<2> n = camera.unproject(TooN::makeVector(x, y));
  return TooN::makeVector(n[0], n[1], 1.0);
}

}  // namespace

TexturePtr make_texture(int width, int height, unsigned int seed) {
  TexturePtr texture(new vision::Image<unsigned char>(width, height));
  fill_texture(*texture, seed);
  return texture;
}

TexturedPlane TexturedPlane::centred(const TexturePtr& texture, const TooN::Vector<3>& centre,
                                     const TooN::Vector<3>& x_axis, const TooN::Vector<3>& y_axis,
                                     double texel_size) {
  TexturedPlane plane;
  plane.texture = texture;
  plane.x_step = texel_size * x_axis;
  plane.y_step = texel_size * y_axis;
  plane.origin = centre - 0.5 * (texture->width - 1) * plane.x_step -
                 0.5 * (texture->height - 1) * plane.y_step;
  return plane;
}

TooN::Matrix<3> plane_homography(const TexturedPlane& plane, const TooN::SE3<double>& pose,
                                 const vision::CameraModel& camera) {
  TooN::Matrix<3> columns;
  columns.T()[0] = pose.get_rotation() * plane.x_step;
  columns.T()[1] = pose.get_rotation() * plane.y_step;
  columns.T()[2] = pose * plane.origin;
  return camera.calibration_matrix() * columns;
}

double sample_bilinear(const vision::ImageSlice<unsigned char>& image, double x, double y) {
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const int x1 = std::min(x0 + 1, image.width - 1);
  const int y1 = std::min(y0 + 1, image.height - 1);
  const double fx = x - x0, fy = y - y0;
  const double top = image(x0, y0) * (1 - fx) + image(x1, y0) * fx;
  const double bottom = image(x0, y1) * (1 - fx) + image(x1, y1) * fx;
  return top * (1 - fy) + bottom * fy;
}

void render(const std::vector<TexturedPlane>& planes, const TooN::SE3<double>& pose,
            const vision::CameraModel& camera, vision::ImageSlice<unsigned char>& image,
            const RenderOptions& options) {
  std::vector<CameraPlane> camera_planes = to_camera(planes, pose);
  for (CameraPlane& plane : camera_planes) plane.bound(camera);
  const int n = std::max(1, options.supersampling);
  for (int y = 0; y < image.height; ++y) {
    unsigned char* row = image.row(y);
    for (int x = 0; x < image.width; ++x) {
      double sum = 0;
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
          const double sx = x + (i + 0.5) / n - 0.5;
          const double sy = y + (j + 0.5) / n - 0.5;
          double depth = 0, tx = 0, ty = 0;
          const CameraPlane* hit = cast(camera_planes, viewing_ray(camera, sx, sy), depth, tx, ty, x, y);
          sum += hit ? sample_bilinear(*hit->source->texture, tx, ty) : options.background;
        }
      row[x] = static_cast<unsigned char>(std::lround(std::min(255.0, sum / (n * n))));
    }
  }
}

bool world_point_at(const std::vector<TexturedPlane>& planes, const TooN::SE3<double>& pose,
                    const vision::CameraModel& camera, const TooN::Vector<2>& pixel,
                    TooN::Vector<3>& point, int* plane_index) {
  const std::vector<CameraPlane> camera_planes = to_camera(planes, pose);
  double depth = 0, tx = 0, ty = 0;
  const CameraPlane* hit =
      cast(camera_planes, viewing_ray(camera, pixel[0], pixel[1]), depth, tx, ty);
  if (hit == nullptr) return false;
  point = hit->source->point_at(tx, ty);
  if (plane_index) *plane_index = static_cast<int>(hit - camera_planes.data());
  return true;
}

}  // namespace support
