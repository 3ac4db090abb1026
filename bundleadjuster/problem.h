// The records of a bundle-adjustment problem and the adjusters' exception.
//
// A problem holds cameras (CameraBlock), 3-D points (PointBlock) and the
// observations of points in cameras (Measurement, FocalMeasurement), all named by
// indices into the adjuster's vectors; the caller names them by ids of its own.
// P is the number of parameters per camera: 6 for the pose (translation, then
// rotation, the order of TooN::SE3<double>::exp), 7 with a focal-length step in
// the focal adjuster.
//
// The blocks carry the pieces of the normal equations of one iteration (see
// bundle_adjuster.h): a camera's U and gradient, a point's V, its damped inverse
// and gradient, and a measurement's cross block W. Results are read from the
// blocks after the run. Plain records, owned and used by one adjuster.
#ifndef ORBWEAVE_BUNDLEADJUSTER_PROBLEM_H
#define ORBWEAVE_BUNDLEADJUSTER_PROBLEM_H

#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include "vision/camera_model.h"

namespace bundleadjuster {

// Thrown by the adjusters for a problem they cannot build or run; owns its text.
class BundleAdjusterException : public std::exception {
 public:
  explicit BundleAdjusterException(const std::string& message) : message_(message) {}
  ~BundleAdjusterException() override {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

template <int P>
struct CameraBlock {
  CameraBlock(const TooN::SE3<double>& pose_, const vision::CameraModel& camera_model_, int id_, bool fixed_,
              int column_offset_)
      : pose(pose_),
        camera_model(camera_model_),
        candidate_camera_model(camera_model_),
        U(TooN::Zeros),
        gradient(TooN::Zeros),
        id(id_),
        fixed(fixed_),
        excluded(false),
        column_offset(column_offset_) {}

  TooN::SE3<double> pose;            // world to camera; the adjusted pose after a run
  TooN::SE3<double> candidate_pose;  // the pose tried by the current step
  vision::CameraModel camera_model;  // the adjusted model after a run of the focal adjuster
  // The model tried by the current step; used by the focal adjuster only.
  vision::CameraModel candidate_camera_model;
  TooN::Matrix<P> U;         // Σ J_cᵀJ_c; only the lower triangle is accumulated
  TooN::Vector<P> gradient;  // Σ J_cᵀr
  int id;
  bool fixed;     // the caller holds the camera's parameters
  bool excluded;  // the observation cap left the camera without measurements
  // First row of the camera in the reduced camera system; −1 when the camera
  // takes no part (fixed or excluded).
  int column_offset;
};

struct PointBlock {
  PointBlock(const TooN::Vector<3>& position_, int id_, bool fixed_)
      : position(position_),
        candidate_position(TooN::Zeros),
        V(TooN::Zeros),
        V_inverse(TooN::Zeros),
        gradient(TooN::Zeros),
        id(id_),
        fixed(fixed_) {}

  // V_inverse = (V with each diagonal entry times 1 + λ)⁻¹. A V with a zero on
  // its diagonal (a coordinate that no measurement constrains), or whose damped
  // form is not positive definite, gets the zero matrix: the point takes no step.
  // Returns whether the point has an inverse.
  bool invert(double lambda);

  TooN::Vector<3> position;  // the adjusted position after a run
  TooN::Vector<3> candidate_position;
  std::vector<int> cameras;  // indices of the cameras measuring the point, ascending
  TooN::Matrix<3> V;         // Σ J_pᵀJ_p
  TooN::Matrix<3> V_inverse;
  TooN::Vector<3> gradient;  // Σ J_pᵀr
  // Pairs (a, b), a < b, of cameras that are not fixed and both measure the point.
  std::vector<std::pair<int, int> > camera_pairs;
  int id;
  bool fixed;  // the caller holds the position
};

// One observation of a point in a camera.
template <int P>
struct MeasurementBlock {
  MeasurementBlock(double x, double y, int camera_index_, int point_index_, double variance_);

  TooN::Vector<2> observed;  // level-0 pixels
  // scale·(observed − projected), multiplied by the robust weight once linearised.
  TooN::Vector<2> residual;
  TooN::Vector<3> camera_point;         // the point in the camera frame
  TooN::Matrix<2> projection_jacobian;  // ∂pixel/∂(x/z, y/z)
  TooN::Matrix<P, 3> W;                 // J_cᵀJ_p; zero for a fixed camera
  // This measurement's J_pᵀJ_p, which the observation cap weighs. (Its J_cᵀJ_c
  // goes straight into U: nothing reads it again.)
  TooN::Matrix<3> point_block;
  int camera_index;
  int point_index;
  double variance;  // as given, in level-0 pixels squared
  double scale;     // √(1/variance): residuals are in pixels of the measurement's level
  bool outlier;
  double squared_error;     // |residual|² before weighting
  double information_gain;  // det V − det(V − point_block), set by the observation cap
  bool capped;
};

typedef MeasurementBlock<6> Measurement;
typedef MeasurementBlock<7> FocalMeasurement;

template <int P>
MeasurementBlock<P>::MeasurementBlock(double x, double y, int camera_index_, int point_index_,
                                      double variance_)
    : observed(TooN::makeVector(x, y)),
      residual(TooN::Zeros),
      camera_point(TooN::Zeros),
      projection_jacobian(TooN::Zeros),
      W(TooN::Zeros),
      point_block(TooN::Zeros),
      camera_index(camera_index_),
      point_index(point_index_),
      variance(variance_),
      scale(std::sqrt(1.0 / variance_)),
      outlier(false),
      squared_error(0),
      information_gain(0),
      capped(false) {}

}  // namespace bundleadjuster

#endif  // ORBWEAVE_BUNDLEADJUSTER_PROBLEM_H
