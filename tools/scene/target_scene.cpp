/*
 * Builds synthetic image-target data: trained model files as byte strings, and rendered camera
 * frames with known homographies. A photograph is loaded and resampled once, then feeds both the
 * training and, as a texture, the placements a caller passes in. Frames are made by turning
 * pixel-based placements into planes in front of a camera at the origin, rendering them with a
 * background, adding seeded noise and building a pyramid. Photos and model files live in
 * function-local caches that last for the whole process.
 */
#include "tools/scene/target_scene.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <tuple>
#include <utility>

#include <TooN/se3.h>
#include <boost/make_shared.hpp>

#include "tools/scene/geometry_checks.h"
#include "tools/scene/photo.h"
#include "tools/target_model_writer.h"
#include "tools/target_trainer.h"

namespace support {

namespace {

constexpr double kFocal = 500;
constexpr double kTargetDepth = 2;
constexpr double kBackgroundDepth = 4;

}  // namespace

TexturePtr target_photo(const std::string& name, int width) {
  static std::map<std::pair<std::string, int>, TexturePtr> cache;
  // operator[] inserts a null pointer for a new key, so null marks a photo not yet loaded. The
  // reference writes the result straight into the map.
  TexturePtr& photo = cache[std::make_pair(name, width)];
  if (!photo) photo = tools::resample_to_width(load_photo(name), width);
  return photo;
}

namespace {

std::string model_file_of(const TexturePtr& photo) {
  tools::ModelContents contents = tools::train_target(photo->slice());
  tools::set_image(contents, photo->slice(), tools::ImageKind::kRaw);
  std::ostringstream out;
  tools::write_model(out, contents);
  return out.str();
}

}  // namespace

const std::string& target_model_file(const std::string& name, int width) {
  static std::map<std::pair<std::string, int>, std::string> cache;
  // Map nodes do not move when others are inserted, so the returned reference stays valid across
  // later calls with other names or widths.
  std::string& file = cache[std::make_pair(name, width)];
  if (file.empty()) file = model_file_of(target_photo(name, width));
  return file;
}

const std::string& offaxis_model_file(const std::string& name, int width, char axis, double degrees) {
  static std::map<std::tuple<std::string, int, char, double>, std::string> cache;
  // The angle is part of the key and is compared exactly, so two values that differ only by
  // rounding train two models.
  std::string& file = cache[std::make_tuple(name, width, axis, degrees)];
  if (file.empty()) file = model_file_of(offaxis_photograph(target_photo(name, width), axis, degrees));
  return file;
}

vision::CameraModel target_frame_camera() { return vision::CameraModel(640, 480, kFocal, kFocal, 319.5, 239.5, 0.0); }

TargetFrame render_target_frame(const std::vector<TargetPlacement>& placements, const std::string& background,
                                int noise, unsigned seed) {
  TargetFrame frame;
  frame.camera = target_frame_camera();
  std::vector<TexturedPlane> planes;
  for (const TargetPlacement& placement : placements) {
    const double angle = placement.rotation_degrees * M_PI / 180;
    const TooN::SO3<double> tilt = TooN::SO3<double>::exp(TooN::makeVector(placement.tilt, 0.0, 0.0));
    // Pixels at the target depth become world units by depth / focal: an offset of 100 pixels
    // gives 100 * 2 / 500 = 0.4, which projects back to 500 * 0.4 / 2 = 100.
    const TooN::Vector<3> centre =
        TooN::makeVector(placement.offset[0] * kTargetDepth / kFocal, placement.offset[1] * kTargetDepth / kFocal,
                         kTargetDepth);
    // The in-plane rotation is applied first and the tilt second, so the tilt axis stays
    // horizontal in the frame whatever the rotation.
    planes.push_back(TexturedPlane::centred(placement.texture, centre,
                                            tilt * TooN::makeVector(std::cos(angle), std::sin(angle), 0.0),
                                            tilt * TooN::makeVector(-std::sin(angle), std::cos(angle), 0.0),
                                            placement.scale * kTargetDepth / kFocal));
    // Uses the same identity pose and camera as the render call below; if either differed, the
    // homographies would no longer match the pixels.
    frame.homographies.push_back(plane_homography(planes.back(), TooN::SE3<double>(), frame.camera));
  }
  // The background fills the view with some margin.
  const TexturePtr back = load_photo(background);
  // Frame pixels per photo pixel, taken from the tighter side. An 800x600 photo gives 1.2 * 0.8 =
  // 0.96 and so spans 768x576 pixels.
  const double cover = 1.2 * std::max(640.0 / back->width, 480.0 / back->height);
  planes.push_back(TexturedPlane::centred(back, TooN::makeVector(0.0, 0.0, kBackgroundDepth),
                                          TooN::makeVector(1.0, 0.0, 0.0), TooN::makeVector(0.0, 1.0, 0.0),
                                          cover * kBackgroundDepth / kFocal));

  vision::Image<unsigned char> image(640, 480);
  vision::ImageSlice<unsigned char> slice = image.slice();
  RenderOptions options;
  options.supersampling = 2;
  render(planes, TooN::SE3<double>(), frame.camera, slice, options);
  std::mt19937 random(seed);
  // The distribution needs its lower bound not above its upper one, so noise must be zero or
  // positive.
  std::uniform_int_distribution<int> offset(-noise, noise);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const int value = image(x, y) + offset(random);
      // Clamping comes before the cast, since 255 + 3 would otherwise wrap to 2.
      image(x, y) = static_cast<unsigned char>(std::max(0, std::min(255, value)));
    }
  }
  frame.pyramid = boost::make_shared<SIFT::Pyramid>();
  frame.pyramid->set_image(image);
  return frame;
}

double target_corner_error(const TooN::Matrix<3>& a, const TooN::Matrix<3>& b, int width, int height) {
  double worst = 0;
  for (const double x : {0.0, width - 1.0}) {
    for (const double y : {0.0, height - 1.0}) {
      const TooN::Vector<2> corner = TooN::makeVector(x, y);
      worst = std::max(worst, TooN::norm(apply_homography(a, corner) - apply_homography(b, corner)));
    }
  }
  return worst;
}

}  // namespace support
