/*
 * Describes print-and-scene photograph pairs and carries their homographies over to resampled
 * picture sizes. A pair holds paths and a matrix; pixels are loaded only in pair_frame() and
 * print_in_frame(). The latter chains model to print, print to scene and scene to frame, taking
 * both outer maps from resample_map(), so that function has to round sizes as
 * tools::resample_to_width does.
 */
#include "tools/scene/photo_pairs.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tools/scene/geometry_checks.h"
#include "tools/scene/photo.h"
#include "tools/target_trainer.h"

namespace support {

namespace {

// box.png to box_in_scene.png (see the header).
const double kBoxHomography[9] = {0.4465148653,  -0.1564535401,  118.0074855,   0.003322630866, 0.4107312965,
                                  160.899725,    -0.0002374827346, -0.0003257321603, 1.0};

// Tests only that the file opens; a damaged one passes here and fails later, when it is loaded.
bool readable(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace

std::string opencv_sample_directory() { return ORBWEAVE_OPENCV_DATA_DIR; }

bool photo_pairs_installed() {
  const std::string folder = opencv_sample_directory();
  for (const char* file : {"box.png", "box_in_scene.png", "graf1.png", "graf3.png", "H1to3p.xml"})
    if (!readable(folder + "/" + file)) return false;
  return true;
}

TooN::Matrix<3> read_opencv_matrix(const std::string& path) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t begin = text.find("<data>");
  if (!in || begin == std::string::npos) throw std::runtime_error("cannot read a matrix from " + path);
  // Skips the six characters of the tag. Extraction then crosses line breaks by itself, fills the
  // matrix row by row and ignores whatever follows the ninth number.
  std::istringstream numbers(text.substr(begin + 6));
  TooN::Matrix<3> m;
  for (int i = 0; i < 9; ++i) numbers >> m(i / 3, i % 3);
  if (!numbers) throw std::runtime_error("cannot read a matrix from " + path);
  return m;
}

PhotoPair box_pair() {
  PhotoPair pair;
  pair.name = "box";
  pair.print = opencv_sample_directory() + "/box.png";
  pair.scene = opencv_sample_directory() + "/box_in_scene.png";
  for (int i = 0; i < 9; ++i) pair.homography(i / 3, i % 3) = kBoxHomography[i];
  return pair;
}

PhotoPair graffiti_pair() {
  PhotoPair pair;
  pair.name = "graffiti";
  pair.print = opencv_sample_directory() + "/graf1.png";
  pair.scene = opencv_sample_directory() + "/graf3.png";
  // Read at once, so a missing matrix file throws here, whereas box_pair() opens nothing.
  pair.homography = read_opencv_matrix(opencv_sample_directory() + "/H1to3p.xml");
  return pair;
}

PhotoPair photo_pair(const std::string& name) {
  if (name == "box") return box_pair();
  if (name == "graffiti") return graffiti_pair();
  throw std::invalid_argument("no photograph pair '" + name + "'");
}

TooN::Matrix<3> resample_map(int w, int h, int width) {
  const double s = static_cast<double>(width) / w;
  const int height = std::max(1, static_cast<int>(std::lround(h * s)));
  TooN::Matrix<3> m = TooN::Identity;
  m(0, 0) = m(1, 1) = s;
  // Matches the pictures' centres, not their first pixels. Halving 800x640 gives s = 0.5 and an
  // offset of 199.5 - 199.75 = -0.25, so 0.5, midway between the first two pixels, lands on new
  // pixel 0.
  m(0, 2) = (width - 1) / 2.0 - s * (w - 1) / 2.0;
  m(1, 2) = (height - 1) / 2.0 - s * (h - 1) / 2.0;
  return m;
}

TexturePtr pair_frame(const PhotoPair& pair, int frame_width) {
  const TexturePtr scene = load_photo(pair.scene);
  return frame_width == scene->width ? scene : tools::resample_to_width(scene, frame_width);
}

PrintInFrame print_in_frame(const PhotoPair& pair, int frame_width, int model_width) {
  const TexturePtr print = load_photo(pair.print);
  const TexturePtr scene = load_photo(pair.scene);
  PrintInFrame placed;
  placed.model_width = model_width;
  placed.model_height = std::max(1, static_cast<int>(std::lround(print->height * double(model_width) / print->width)));
  // Applied right to left: the inverse takes a model pixel back to the full-size print.
  placed.homography = resample_map(scene->width, scene->height, frame_width) * pair.homography *
                      TooN::LU<3>(resample_map(print->width, print->height, model_width)).get_inverse();
  const double w = placed.model_width, h = placed.model_height;
  // Listed in order around the outline, because shown_width() joins consecutive corners.
  const TooN::Vector<2> edges[4] = {TooN::makeVector(-0.5, -0.5), TooN::makeVector(w - 0.5, -0.5),
                                    TooN::makeVector(w - 0.5, h - 0.5), TooN::makeVector(-0.5, h - 0.5)};
  for (int i = 0; i < 4; ++i) placed.corners[i] = apply_homography(placed.homography, edges[i]);
  return placed;
}

double shown_width(const std::array<TooN::Vector<2>, 4>& corners, double width_over_height) {
  double twice_area = 0;
  for (int i = 0; i < 4; ++i) {
    const TooN::Vector<2>& a = corners[i];
    const TooN::Vector<2>& b = corners[(i + 1) % 4];
    twice_area += a[0] * b[1] - b[0] * a[1];
  }
  // The shoelace sum's sign depends on the winding, hence fabs. A 200 x 100 rectangle with aspect
  // 2 gives sqrt(20000 * 2) = 200, its own width.
  return std::sqrt(std::fabs(twice_area) / 2 * width_over_height);
}

}  // namespace support
