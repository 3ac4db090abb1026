/*
 * Loads photographs as grey images and makes pictures of them as seen from off their axis, along
 * with the homography of such a view. The picture and the homography get their plane, pose and
 * camera from one shared function, so equal arguments describe the same view. Unreadable files and
 * unusable view arguments end in exceptions.
 */
#include "tools/scene/photo.h"

#include <png.h>
#include "tools/scene/synthetic_world.h"
#include "tools/scene/scene.h"
#include <TooN/se3.h>
#include <string>
#include <cmath>

#include <boost/make_shared.hpp>
#include <cstring>
#include <stdexcept>

namespace support {

std::string photo_directory() { return ORBWEAVE_PHOTO_DIR; }

const std::vector<std::string>& natural_photo_names() {
  static const std::vector<std::string> names = {"astronaut.png", "coffee.png",  "chelsea.png",
                                                 "brick.png",     "gravel.png",  "grass.png",
                                                 "camera.png",    "motorcycle_left.png"};
  return names;
}

std::string photo_path(const std::string& name) {
  // Any slash makes the name a path of its own: "coffee.png" is looked up in the photo directory,
  // "./coffee.png" in the working directory.
  return name.find('/') == std::string::npos ? photo_directory() + "/" + name : name;
}

TexturePtr load_photo(const std::string& name) {
  const std::string path = photo_path(name);
  png_image image;
  // libpng's simplified reader requires a zeroed struct with its version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    throw std::runtime_error("cannot read photograph " + path + ": " + image.message);
  // Set between the two read calls, this makes libpng convert colour files to one grey byte per
  // pixel, which is what the image buffer holds.
  image.format = PNG_FORMAT_GRAY;
  TexturePtr result = boost::make_shared<vision::Image<unsigned char>>(
      static_cast<int>(image.width), static_cast<int>(image.height));
  const bool ok = png_image_finish_read(&image, nullptr, result->data, result->stride, nullptr);
  if (!ok) {
    const std::string message = image.message;
    png_image_free(&image);
    throw std::runtime_error("cannot decode photograph " + path + ": " + message);
  }
  return result;
}

namespace {

// A picture of a print taken off its axis: the print as a textured plane, the
// camera's pose and the camera, whose image is the picture.
struct OffAxisShot {
  TexturedPlane print;
  TooN::SE3<double> pose;
  vision::CameraModel camera;
};

OffAxisShot offaxis_shot(const TexturePtr& photo, char axis, double degrees) {
  if (axis != 'x' && axis != 'y') throw std::invalid_argument(std::string("no image axis '") + axis + "'");
  // Written as a negated "<" so that a NaN angle is refused too.
  if (!(std::abs(degrees) < 80)) throw std::invalid_argument("an off-axis view of " + std::to_string(degrees) +
                                                             " degrees sees the print edge-on");
  // The print in its own frame: x along its rows, y down its columns, its
  // face towards −z; one unit per pixel, its centre at the origin.
  const double width = photo->width, height = photo->height;
  OffAxisShot shot;
  shot.print = TexturedPlane::centred(photo, TooN::Zeros, TooN::makeVector(1.0, 0.0, 0.0),
                                      TooN::makeVector(0.0, 1.0, 0.0), 1.0);
  // With the distance equal to the focal length, one unit of the print covers one pixel at 0
  // degrees: a 640-wide print has edges at 640 * ±320 / 640 = ±320 and keeps its width.
  const double angle = degrees * (M_PI / 180), distance = width, focal = width;
  // The axis names the line the view turns about, so 'x' moves the eye in y and z. The eye stays
  // at the same distance from the centre, on the −z side that the print faces.
  const TooN::Vector<3> eye = axis == 'x'
                                  ? TooN::makeVector(0.0, distance * std::sin(angle), -distance * std::cos(angle))
                                  : TooN::makeVector(distance * std::sin(angle), 0.0, -distance * std::cos(angle));
  shot.pose = look_at(eye, TooN::Zeros, TooN::makeVector(0.0, -1.0, 0.0));
  // The picture is cut to the outline of the print's outer pixel edges.
  double left = INFINITY, right = -INFINITY, top = INFINITY, bottom = -INFINITY;
  // Bit 0 of the counter picks the side in x and bit 1 the side in y. Corners are enough because
  // the outline is a convex quadrilateral, provided they all lie in front of the camera (p[2] >
  // 0).
  for (int corner = 0; corner < 4; ++corner) {
    const TooN::Vector<3> p = shot.pose * TooN::makeVector((corner & 1 ? 0.5 : -0.5) * width,
                                                           (corner & 2 ? 0.5 : -0.5) * height, 0.0);
    left = std::min(left, focal * p[0] / p[2]);
    right = std::max(right, focal * p[0] / p[2]);
    top = std::min(top, focal * p[1] / p[2]);
    bottom = std::max(bottom, focal * p[1] / p[2]);
  }
  // Rounding up keeps a partly covered last column or row: an outline 500.2 wide gets 501 columns,
  // with the spare 0.8 on the right.
  const int columns = static_cast<int>(std::ceil(right - left)), rows = static_cast<int>(std::ceil(bottom - top));
  // Pixel centres on integer coordinates: the picture's edge −0.5 is the
  // outline's left (top) edge.
  shot.camera = vision::CameraModel(columns, rows, focal, focal, -0.5 - left, -0.5 - top, 0.0);
  return shot;
}

}  // namespace

TexturePtr offaxis_photograph(const TexturePtr& photo, char axis, double degrees) {
  const OffAxisShot shot = offaxis_shot(photo, axis, degrees);
  TexturePtr picture =
      boost::make_shared<vision::Image<unsigned char> >(static_cast<int>(shot.camera.width),
                                                        static_cast<int>(shot.camera.height));
  RenderOptions options;
  // A tilted print does not fill its bounding rectangle, so the remaining pixels need a defined
  // value.
  options.background = Scene::kBackground;
  options.supersampling = 2;
  render({shot.print}, shot.pose, shot.camera, *picture, options);
  return picture;
}

// Repeats the geometry of offaxis_photograph without rendering; the matrix fits a picture only if
// it was made with the same photo size, axis and degrees.
TooN::Matrix<3> offaxis_homography(const TexturePtr& photo, char axis, double degrees) {
  const OffAxisShot shot = offaxis_shot(photo, axis, degrees);
  return plane_homography(shot.print, shot.pose, shot.camera);
}

}  // namespace support
