// Image targets for tests and benchmarks: model files trained from natural
// photographs (with the model writer of tools/), and 640x480 camera frames that
// show targets under known homographies in front of a textured background.
//
// The frame's camera has no distortion (focal length 500, principal point at
// the image centre) and sits at the world origin; the background photograph
// fills the view at depth 4, each target is a textured plane at depth 2.
#ifndef ORBWEAVE_TOOLS_SCENE_TARGET_SCENE_H
#define ORBWEAVE_TOOLS_SCENE_TARGET_SCENE_H

#include <string>
#include <vector>

#include <TooN/TooN.h>
#include <boost/shared_ptr.hpp>

#include "tools/scene/render.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"

namespace support {

// A photograph resampled to `width` pixels across (cached: the same object for
// the same name and width).
TexturePtr target_photo(const std::string& name, int width);

// The bytes of a model file trained from target_photo(name, width), the image
// stored raw (cached per name and width; training takes a moment).
const std::string& target_model_file(const std::string& name, int width);

// The bytes of a model file trained from offaxis_photograph (photo.h) of
// target_photo(name, width) with that axis and angle (degrees), the image
// stored raw (cached per argument set): a model trained from a photograph of
// the print taken by hand off its axis.
const std::string& offaxis_model_file(const std::string& name, int width, char axis, double degrees);

// Where a target appears in a frame.
struct TargetPlacement {
  TargetPlacement(const TexturePtr& texture_, double scale_, double rotation_degrees_)
      : texture(texture_), scale(scale_), rotation_degrees(rotation_degrees_), tilt(0), offset(TooN::Zeros) {}

  TexturePtr texture;
  // Frame pixels per target pixel at the target's centre.
  double scale;
  // Rotation in the image plane (positive turns x towards y).
  double rotation_degrees;
  // Rotation of the target plane about its horizontal axis (radians): the
  // perspective of a target seen a little from above or below.
  double tilt;
  // The target centre's offset from the frame centre, in pixels.
  TooN::Vector<2> offset;
};

struct TargetFrame {
  vision::CameraModel camera;
  boost::shared_ptr<SIFT::Pyramid> pyramid;
  // Per placement: target-image pixels to frame pixels.
  std::vector<TooN::Matrix<3> > homographies;
};

// The camera of every target frame.
vision::CameraModel target_frame_camera();

// Renders the placements in front of the background photograph `background`
// (supersampled 2 x 2) and adds uniform noise of +-`noise` grey levels drawn
// from `seed`.
TargetFrame render_target_frame(const std::vector<TargetPlacement>& placements, const std::string& background,
                                int noise = 3, unsigned seed = 1);

// The largest distance between where the two homographies put the four
// corners of a width x height target (the outer pixel centres).
double target_corner_error(const TooN::Matrix<3>& a, const TooN::Matrix<3>& b, int width, int height);

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_TARGET_SCENE_H
