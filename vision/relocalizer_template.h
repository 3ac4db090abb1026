// Keyframe thumbnails for the fallback relocalization.
//
// A thumbnail is a tiny, strongly blurred, zero-mean image of a whole frame
// (pyramid level 4, half-sampled by default). Thumbnails are aligned with each
// other over a 2x2 matrix M, a translation t and a brightness offset o: a
// position x of the target corresponds to M (x - c) + c + t in the aligned
// thumbnail, c = (floor(width/2), floor(height/2)). Each Gauss-Newton step
// solves the 4x4 normal equations
//   (sum j^T j) (dx, dy, dtheta, dc) = sum e j,
//   e = W(x) - B(x) + o,  j = (g_x, g_y, g_y (u - c_x) + g_x (c_y - v), 1),
// with W this thumbnail resampled under the transform, B the target and g the
// mean of both gradients, then updates M <- M R(-dtheta), t <- t - M (dx, dy),
// o <- o - dc.
//
// Keyframes hold their thumbnail through a boost::shared_ptr and map copies
// share it; it is immutable after construction except for its lazily computed
// `gradients` (first use as a target) and its `warped` scratch (every align on
// it). Alignments run on the frame thread only, so no lock is taken.
#ifndef ORBWEAVE_VISION_RELOCALIZER_TEMPLATE_H
#define ORBWEAVE_VISION_RELOCALIZER_TEMPLATE_H

#include <vector>

#include <TooN/TooN.h>

#include "vision/image.h"

namespace slam {

class RelocalizerTemplate {
 public:
  // Half-samples `image` (unless slam.relocalizer.template_subsample is 0),
  // blurs it with `sigma` and removes the mean. Reads the configuration store.
  RelocalizerTemplate(const vision::ImageSlice<unsigned char>& image, double sigma);

  // Sum over the pixels of (this - other)^2; 0 for an empty thumbnail. Thumbnails
  // of different sizes (frames of different video sizes) are not comparable:
  // the result is then infinite.
  double ssd(const RelocalizerTemplate& other) const;

  // Ten Gauss-Newton steps aligning this thumbnail to `target`, updating
  // `transform` = (M00, M01, M10, M11, t_x, t_y) in place. Returns the mean
  // squared residual of the tenth evaluation (before the tenth update); NaN when
  // a step has no valid pixel (for instance a thumbnail under 3 rows). A target
  // of another size gives an infinite error and leaves `transform` unchanged.
  double align(RelocalizerTemplate& target, TooN::Vector<6>& transform);

  // Central differences halved, (0, 0) on the outermost rows and columns.
  void compute_gradients();

  int width;
  int height;
  std::vector<double> pixels;               // row-major, zero mean
  std::vector<TooN::Vector<2>> gradients;   // empty until first used as a target
  std::vector<double> warped;               // align's scratch
};

}  // namespace slam

#endif  // ORBWEAVE_VISION_RELOCALIZER_TEMPLATE_H
