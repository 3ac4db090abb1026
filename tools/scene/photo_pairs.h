// Real photographs of image targets: OpenCV's sample pairs (Debian's
// opencv-doc, examples/data), each a print photographed face-on and a
// photograph of a scene that shows it. "box" is box.png (324x223), a printed
// box face-on, in box_in_scene.png (512x384), where it stands among other
// things under other light, turned a little, its right edge hidden behind a
// box in front; it shows about 173 pixels wide. "graffiti" is graf1.png
// (800x640), a wall of graffiti face-on, in graf3.png (800x640), the same wall
// from about 40 degrees aside; it shows about 602 pixels wide.
//
// A pair's homography takes the print's pixels to the scene's (both with
// pixel centres on integer coordinates): for the graffiti the pair's own
// H1to3p.xml; for the box, which OpenCV gives no truth for, a fit of the box
// photograph's pixels onto the scene's (a Lucas-Kanade fit of the eight
// homography parameters with gain and bias, robust to the hidden part, run on
// box.png halved in size), which puts the box's outer corners within about
// 0.3 pixels of a second fit on the full-size box.png.
//
// Frames and models at other sizes are the photographs resampled by
// tools::resample_to_width (as make_target_model --width resamples a model),
// which keeps pixel centres in place: pixel u of a photograph w pixels wide
// goes to (W - 1)/2 + (W / w)·(u - (w - 1)/2) of a W-pixel-wide picture, and
// likewise down the image from the rounded height.
#ifndef ORBWEAVE_TOOLS_SCENE_PHOTO_PAIRS_H
#define ORBWEAVE_TOOLS_SCENE_PHOTO_PAIRS_H

#include <array>
#include <string>
#include <vector>

#include <TooN/TooN.h>

#include "tools/scene/render.h"

namespace support {

// The folder of OpenCV's sample data, and whether the pairs' files are there.
std::string opencv_sample_directory();
bool photo_pairs_installed();

struct PhotoPair {
  std::string name;        // "box" or "graffiti"
  std::string print;       // path of the face-on photograph (what a model is trained from)
  std::string scene;       // path of the photograph that shows it
  TooN::Matrix<3> homography;  // print pixels to scene pixels
};

// Throw std::runtime_error when a file cannot be read.
PhotoPair box_pair();
PhotoPair graffiti_pair();
// box_pair() or graffiti_pair() by name; std::invalid_argument for another.
PhotoPair photo_pair(const std::string& name);

// The nine numbers of an OpenCV storage file's matrix (its <data> element).
TooN::Matrix<3> read_opencv_matrix(const std::string& path);

// The similarity that takes a w x h picture's pixels to those of the picture
// resampled to `width` pixels across with the height rounded (see above).
TooN::Matrix<3> resample_map(int w, int h, int width);

// The pair's scene resampled to `frame_width` pixels across (itself at its own
// width).
TexturePtr pair_frame(const PhotoPair& pair, int frame_width);

// Where a model of the pair's print, `model_width` pixels across, lies in the
// pair's scene resampled to `frame_width` pixels across: the homography from
// model pixels to frame pixels, and the frame pixels of its outer pixel edges
// (-0.5, -0.5), (W - 0.5, -0.5), (W - 0.5, H - 0.5), (-0.5, H - 0.5).
struct PrintInFrame {
  TooN::Matrix<3> homography;
  std::array<TooN::Vector<2>, 4> corners;
  int model_width = 0, model_height = 0;
};
PrintInFrame print_in_frame(const PhotoPair& pair, int frame_width, int model_width);

// The width of a square of the same area as the quadrilateral `corners`,
// stretched to the aspect `width_over_height`: the width a print of that
// aspect shows in the frame, as one number for a tilted print.
double shown_width(const std::array<TooN::Vector<2>, 4>& corners, double width_over_height);

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_PHOTO_PAIRS_H
