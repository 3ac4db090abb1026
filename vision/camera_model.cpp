#include "vision/camera_model.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <string>

#include <boost/make_shared.hpp>

#include "config/config.h"
#include "config/key_ranges.h"

namespace vision {

namespace {

// Below these normalised radii the distortion factors are replaced by their
// limits at r = 0 (the closed forms are 0/0 at r = 0 and lose precision near it).
constexpr double kProjectSmallRadius = 0.001;
constexpr double kUnprojectSmallRadius = 0.01;
// The derivative of the forward factor is taken as 0 below this radius.
constexpr double kJacobianSmallRadius = 0.01;

// Landscape images keep their own relative x focal length; narrower ones use the
// y focal length for both axes.
constexpr double kLandscapeAspect = 1.3;

}  // namespace

CameraModel::CameraModel()
    : width(0),
      height(0),
      cx(0),
      cy(0),
      fx(0),
      fy(0),
      inv_fx(0),
      inv_fy(0),
      omega(0),
      inv_omega(0),
      two_tan_half_omega(0),
      inv_two_tan_half_omega(1),
      max_angle_x(0),
      max_angle_y(0),
      candidate_fx(0),
      candidate_fy(0),
      focal_upper_bound(0),
      focal_lower_bound(0),
      has_focal_upper_bound(false),
      has_focal_lower_bound(false) {}

CameraModel::CameraModel(double width_, double height_, double focal_x, double focal_y,
                         double principal_x, double principal_y, double omega_)
    : CameraModel() {
  width = width_;
  height = height_;
  omega = omega_;
  cx = width * principal_x - 0.5;
  cy = height * principal_y - 0.5;
  fy = height * focal_y;
  const double aspect = width / height;
  fx = aspect >= kLandscapeAspect ? width * focal_x : width * (focal_y / aspect);
  derive_terms();
}

CameraModel::CameraModel(int width_, int height_, double fx_, double fy_, double cx_, double cy_,
                         double omega_)
    : CameraModel() {
  width = width_;
  height = height_;
  fx = fx_;
  fy = fy_;
  cx = cx_;
  cy = cy_;
  omega = omega_;
  derive_terms();
}

void CameraModel::derive_terms() {
  inv_fx = 1.0 / fx;
  inv_fy = 1.0 / fy;
  if (omega != 0) {
    inv_omega = 1.0 / omega;
    two_tan_half_omega = 2.0 * std::tan(0.5 * omega);
    inv_two_tan_half_omega = 1.0 / two_tan_half_omega;
  } else {
    inv_omega = 0;
    two_tan_half_omega = 0;
    inv_two_tan_half_omega = 1;
  }
  update_max_angles();
}

void CameraModel::update_max_angles() {
  max_angle_x = 2.0 * std::atan((width - cx) * inv_fx);
  max_angle_y = 2.0 * std::atan((height - cy) * inv_fy);
}

TooN::Matrix<3, 3> CameraModel::calibration_matrix() const {
  return TooN::Data(fx, 0, cx,
                    0, fy, cy,
                    0, 0, 1);
}

TooN::Matrix<3, 3> CameraModel::inverse_calibration_matrix() const {
  return TooN::Data(inv_fx, 0, -cx * inv_fx,
                    0, inv_fy, -cy * inv_fy,
                    0, 0, 1);
}

TooN::Vector<2> CameraModel::project(const TooN::Vector<3>& point) const {
  const double u = point[0] / point[2];
  const double v = point[1] / point[2];
  double k = 1;
  if (omega != 0) {
    const double r = std::sqrt(u * u + v * v);
    // lim r→0 of atan(s·r)/(ω·r) is s/ω.
    k = r < kProjectSmallRadius ? two_tan_half_omega * inv_omega
                                : inv_omega * std::atan(two_tan_half_omega * r) / r;
  }
  return TooN::makeVector(cx + fx * k * u, cy + fy * k * v);
}

void CameraModel::project_with_jacobian(const TooN::Vector<3>& point, TooN::Vector<2>& pixel,
                                        TooN::Matrix<2, 2>& jacobian) const {
  const double u = point[0] / point[2];
  const double v = point[1] / point[2];
  double k = 1;
  double dk_du = 0;
  double dk_dv = 0;
  if (omega != 0) {
    const double r2 = u * u + v * v;
    const double r = std::sqrt(r2);
    const double s = two_tan_half_omega;
    k = r < kProjectSmallRadius ? s * inv_omega : inv_omega * std::atan(s * r) / r;
    if (r >= kJacobianSmallRadius) {
      // k = atan(s·r)/(ω·r): dk/dr = s/(ω·r·(1 + s²r²)) − k/r, and dr/du = u/r.
      const double a = inv_omega * s / (r2 * (1 + s * s * r2));
      dk_du = a * u - k * u / r2;
      dk_dv = a * v - k * v / r2;
    }
  }
  pixel = TooN::makeVector(cx + fx * k * u, cy + fy * k * v);
  jacobian = TooN::Data(fx * (k + u * dk_du), fx * u * dk_dv,
                        fy * v * dk_du, fy * (k + v * dk_dv));
}

TooN::Vector<2> CameraModel::unproject(const TooN::Vector<2>& pixel) const {
  const double u = (pixel[0] - cx) * inv_fx;
  const double v = (pixel[1] - cy) * inv_fy;
  double g = 1;
  if (omega != 0) {
    const double r = std::sqrt(u * u + v * v);
    // lim r→0 of tan(ω·r)/(s·r) is ω/s.
    g = r < kUnprojectSmallRadius ? omega * inv_two_tan_half_omega
                                  : std::tan(r * omega) * inv_two_tan_half_omega / r;
  }
  return TooN::makeVector(g * u, g * v);
}

struct CameraModelFactory::Impl {
  Impl(double video_width_, double video_height_);

  slam::CameraParameters parameters;
  CameraModel model;    // the model of `cached_focus`
  double cached_focus;  // NaN until the first model is built
  double video_width;
  double video_height;
};

CameraModelFactory::Impl::Impl(double video_width_, double video_height_)
    : parameters(),
      cached_focus(std::numeric_limits<double>::quiet_NaN()),
      video_width(video_width_),
      video_height(video_height_) {
  const std::string value = slam::global_config.get_string("vision.camera_parameters", "");
  // The numbers must also lie inside their ranges: a zero, negative or huge
  // focal length or distortion would make every projection meaningless.
  std::string problem;
  if (!slam::read_camera_parameters(value, parameters, problem)) {
    std::cerr << "vision.camera_parameters: cannot use \"" << value << "\" (" << problem << "; expected "
              << slam::describe_range(*slam::find_key_range("vision.camera_parameters"))
              << "), using the base configuration's camera parameters" << std::endl;
    // The base text always holds a readable value.
    slam::Config base;
    base.load_builtin("Orbweave");
    slam::read_camera_parameters(base.get_string("vision.camera_parameters", ""), parameters, problem);
  }
}

CameraModelFactory::CameraModelFactory(double video_width, double video_height)
    : impl_(boost::make_shared<Impl>(video_width, video_height)) {}

CameraModel CameraModelFactory::get_model(double focus) {
  Impl& impl = *impl_;
  // NaN equals nothing, so the first call always builds.
  if (focus == impl.cached_focus) return impl.model;
  const slam::CameraParameters& p = impl.parameters;
  const double f = p.focal + p.focal_per_focus * focus;
  impl.model = CameraModel(impl.video_width, impl.video_height, f, f * p.aspect, p.principal_x, p.principal_y,
                           p.omega);
  impl.cached_focus = focus;
  return impl.model;
}

}  // namespace vision
