// The intrinsic model of the video camera and the factory that builds it from
// the configuration.
//
// CameraModel is a pinhole camera (focal lengths fx, fy, principal point cx, cy)
// with one field-of-view (arctangent) distortion parameter ω. For a camera-frame
// point (x, y, z) with normalised coordinates m = (x/z, y/z) and r = |m|:
//
//   k(r)  = atan(2·tan(ω/2)·r) / (ω·r)             forward distortion factor
//   pixel = (cx + fx·k·m_x, cy + fy·k·m_y)
//
// and the inverse, for normalised distorted coordinates n = ((px − cx)/fx,
// (py − cy)/fy) with r_d = |n|:
//
//   g(r_d) = tan(ω·r_d) / (2·tan(ω/2)·r_d),     ray = (g·n_x, g·n_y, 1).
//
// With ω = 0 both factors are 1. Near r = 0 the factors are replaced by their
// limits 2·tan(ω/2)/ω and ω/(2·tan(ω/2)) (below r = 0.001 for the forward and
// r_d = 0.01 for the inverse direction), so that unproject(project(p)) == p holds
// there as well.
//
// The model is a plain value with public fields: it is copied into frames,
// keyframes and queue entries and owns nothing. The derived terms (inverse focal
// lengths, the ω terms, the largest view angles) always belong to the current fx,
// fy and ω; ω never changes after construction. Whoever changes fx and fy (the
// focal bundle adjuster) stores the new inverses and calls update_max_angles().
// No member locks anything; a model shared between threads must not be changed.
#ifndef ORBWEAVE_VISION_CAMERA_MODEL_H
#define ORBWEAVE_VISION_CAMERA_MODEL_H

#include <TooN/TooN.h>
#include <boost/shared_ptr.hpp>

namespace vision {

class CameraModel {
 public:
  // No model: every field 0 (width 0 is the "no model yet" mark), apart from
  // inv_two_tan_half_omega = 1, which belongs to ω = 0.
  CameraModel();

  // Relative constructor: sizes in pixels, focal lengths and principal point
  // relative to the image size.
  //   cx = width·principal_x − 0.5, cy = height·principal_y − 0.5,
  //   fy = height·focal_y,
  //   fx = width·focal_x for landscape images (width/height ≥ 1.3), otherwise
  //   fx = fy (computed as width·(focal_y/(width/height))).
  // All seven arguments are doubles; passing int sizes selects the absolute
  // constructor below.
  CameraModel(double width, double height, double focal_x, double focal_y, double principal_x,
              double principal_y, double omega);

  // Absolute constructor: stores the pixel values unchanged.
  CameraModel(int width, int height, double fx, double fy, double cx, double cy, double omega);

  // K = [[fx, 0, cx], [0, fy, cy], [0, 0, 1]] and its inverse.
  TooN::Matrix<3, 3> calibration_matrix() const;
  TooN::Matrix<3, 3> inverse_calibration_matrix() const;

  // max_angle_x = 2·atan((width − cx)·inv_fx), max_angle_y likewise in y.
  void update_max_angles();

  // Pixel of a camera-frame point (z > 0 expected; the sign of z is not tested,
  // a point behind the camera still yields a pixel).
  TooN::Vector<2> project(const TooN::Vector<3>& point) const;

  // The same pixel, and the 2x2 derivative of the pixel with respect to the
  // normalised coordinates (u, v) = (x/z, y/z):
  //   [[fx·(k + u·∂k/∂u), fx·u·∂k/∂v], [fy·v·∂k/∂u, fy·(k + v·∂k/∂v)]]
  // with ∂k/∂u = (1/ω)·s·u/(r²·(1 + s²r²)) − k·u/r², s = 2·tan(ω/2); the
  // derivatives of k are taken as 0 below r = 0.01 and for ω = 0.
  void project_with_jacobian(const TooN::Vector<3>& point, TooN::Vector<2>& pixel,
                             TooN::Matrix<2, 2>& jacobian) const;

  // Normalised coordinates (x, y) of the viewing ray (x, y, 1) of a level-0 pixel.
  TooN::Vector<2> unproject(const TooN::Vector<2>& pixel) const;

  double width;
  double height;
  double cx;
  double cy;
  double fx;
  double fy;
  double inv_fx;
  double inv_fy;
  double omega;
  double inv_omega;               // 1/ω; 0 when ω is 0
  double two_tan_half_omega;      // 2·tan(ω/2); 0 when ω is 0
  double inv_two_tan_half_omega;  // 1/(2·tan(ω/2)); 1 when ω is 0
  double max_angle_x;
  double max_angle_y;

  // Working values of the focal bundle adjuster: the focal pair of a proposed
  // step, and optional bounds that the proposed focal lengths must respect. All
  // 0 and both flags clear at construction.
  double candidate_fx;
  double candidate_fy;
  double focal_upper_bound;
  double focal_lower_bound;
  bool has_focal_upper_bound;
  bool has_focal_lower_bound;

 private:
  // Inverses, distortion terms and view angles from fx, fy and ω.
  void derive_terms();
};

// Builds the camera model of one video size from the configuration key
// "vision.camera_parameters": five or six numbers separated by ';'
//   focal;focal_per_focus;aspect;principal_x;principal_y[;omega]
// With f = focal + focal_per_focus·focus the model for a focus value is the
// relative model (width, height, f, f·aspect, principal_x, principal_y, omega).
// A value that slam::read_camera_parameters refuses (fewer than five or more
// than six fields, an empty field, a field that is not a number, a number
// outside its range) is reported by one line on standard error and replaced by
// the base configuration's parameters.
//
// The key is read once, in the constructor. The factory belongs to the frame
// analyzer and is used on the frame thread only; copies share one cache.
class CameraModelFactory {
 public:
  CameraModelFactory(double video_width, double video_height);

  // The model for a focus value; rebuilt only when the focus differs from the
  // previous call's.
  CameraModel get_model(double focus);

  struct Impl;

 private:
  boost::shared_ptr<Impl> impl_;
};

}  // namespace vision

#endif  // ORBWEAVE_VISION_CAMERA_MODEL_H
