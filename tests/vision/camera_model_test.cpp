#include "vision/camera_model.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "tools/scene/scoped_config.h"

namespace {

const char kBaseParameters[] =
    "1.07215627486307;0.000197018211308926;1.3370000000;0.4904834000;0.4815242000";

// The distortion factor k = |distorted| / |undistorted| of a normalised point on the x axis.
double distortion_factor(const vision::CameraModel& camera, double r) {
  const TooN::Vector<2> pixel = camera.project(TooN::makeVector(r, 0.0, 1.0));
  return (pixel[0] - camera.cx) * camera.inv_fx / r;
}

vision::CameraModel distorted_camera(double omega) {
  return vision::CameraModel(640, 480, 500.0, 510.0, 320.0, 240.0, omega);
}

// Every constructor leaves the focal bundle adjuster's working values clear.
void expect_focal_working_values_clear(const vision::CameraModel& camera) {
  EXPECT_EQ(camera.candidate_fx, 0);
  EXPECT_EQ(camera.candidate_fy, 0);
  EXPECT_FALSE(camera.has_focal_upper_bound);
  EXPECT_FALSE(camera.has_focal_lower_bound);
}

TEST(CameraModel, DefaultConstructedIsNoModel) {
  const vision::CameraModel none;
  EXPECT_EQ(none.width, 0);
  EXPECT_EQ(none.omega, 0);
  EXPECT_EQ(none.inv_two_tan_half_omega, 1);
  expect_focal_working_values_clear(none);
}

TEST(CameraModel, BaseParametersForLandscapeVideo) {
  support::ScopedConfig parameters("vision.camera_parameters", kBaseParameters);
  vision::CameraModelFactory factory(640, 480);
  const vision::CameraModel camera = factory.get_model(0);
  EXPECT_EQ(camera.width, 640);
  EXPECT_EQ(camera.height, 480);
  EXPECT_NEAR(camera.fx, 686.180, 1e-3);
  EXPECT_NEAR(camera.fy, 688.067, 1e-3);
  EXPECT_NEAR(camera.cx, 313.409, 1e-3);
  EXPECT_NEAR(camera.cy, 230.632, 1e-3);
  EXPECT_EQ(camera.omega, 0);
  EXPECT_EQ(camera.inv_omega, 0);
  EXPECT_EQ(camera.two_tan_half_omega, 0);
  EXPECT_EQ(camera.inv_two_tan_half_omega, 1);
  EXPECT_DOUBLE_EQ(camera.inv_fx, 1 / camera.fx);
  EXPECT_DOUBLE_EQ(camera.inv_fy, 1 / camera.fy);
  EXPECT_NEAR(camera.max_angle_x, 0.88845, 1e-5);
  EXPECT_NEAR(camera.max_angle_y, 0.69539, 1e-5);
  expect_focal_working_values_clear(camera);
}

TEST(CameraModel, PortraitVideoUsesTheYFocalLengthForBothAxes) {
  support::ScopedConfig parameters("vision.camera_parameters", kBaseParameters);
  const vision::CameraModel camera = vision::CameraModelFactory(480, 640).get_model(0);
  EXPECT_NEAR(camera.fx, 917.423, 1e-3);
  EXPECT_DOUBLE_EQ(camera.fx, camera.fy);
}

TEST(CameraModel, RelativeConstructorAspectThreshold) {
  // 650/500 is exactly 1.3: still landscape, fx from the relative x focal length.
  const vision::CameraModel at_threshold(650.0, 500.0, 0.8, 1.2, 0.5, 0.5, 0.0);
  EXPECT_DOUBLE_EQ(at_threshold.fx, 650 * 0.8);
  EXPECT_DOUBLE_EQ(at_threshold.fy, 500 * 1.2);
  EXPECT_DOUBLE_EQ(at_threshold.cx, 324.5);
  EXPECT_DOUBLE_EQ(at_threshold.cy, 249.5);
  const vision::CameraModel below(649.0, 500.0, 0.8, 1.2, 0.5, 0.5, 0.0);
  EXPECT_DOUBLE_EQ(below.fx, below.fy);
}

TEST(CameraModel, AbsoluteConstructorStoresValues) {
  const vision::CameraModel camera(640, 480, 700.0, 710.0, 319.5, 239.5, 0.0);
  EXPECT_EQ(camera.fx, 700);
  EXPECT_EQ(camera.fy, 710);
  EXPECT_EQ(camera.cx, 319.5);
  EXPECT_EQ(camera.cy, 239.5);
  EXPECT_DOUBLE_EQ(camera.max_angle_x, 2 * std::atan((640 - 319.5) / 700.0));
  EXPECT_DOUBLE_EQ(camera.max_angle_y, 2 * std::atan((480 - 239.5) / 710.0));
  expect_focal_working_values_clear(camera);

  const TooN::Matrix<3, 3> product =
      camera.calibration_matrix() * camera.inverse_calibration_matrix();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(product[r][c], r == c ? 1 : 0, 1e-12);

  const vision::CameraModel distorted = distorted_camera(0.9);
  EXPECT_DOUBLE_EQ(distorted.inv_omega, 1 / 0.9);
  EXPECT_DOUBLE_EQ(distorted.two_tan_half_omega, 2 * std::tan(0.45));
  EXPECT_DOUBLE_EQ(distorted.inv_two_tan_half_omega, 1 / (2 * std::tan(0.45)));
}

TEST(CameraModel, UpdateMaxAnglesFollowsNewFocalLengths) {
  vision::CameraModel camera(640, 480, 700.0, 700.0, 320.0, 240.0, 0.0);
  camera.fx = camera.fy = 350;
  camera.inv_fx = camera.inv_fy = 1 / 350.0;
  camera.update_max_angles();
  EXPECT_DOUBLE_EQ(camera.max_angle_x, 2 * std::atan(320 / 350.0));
  EXPECT_DOUBLE_EQ(camera.max_angle_y, 2 * std::atan(240 / 350.0));
}

TEST(CameraModel, DistortionFactor) {
  // At r = 0.5 the factor is 1 for every ω: atan(tan(ω/2)) = ω/2.
  for (double omega : {0.3, 0.9, 1.4})
    EXPECT_NEAR(distortion_factor(distorted_camera(omega), 0.5), 1, 1e-12);
  EXPECT_NEAR(distortion_factor(distorted_camera(0.9), 1.0), 0.853514, 1e-6);
  EXPECT_NEAR(distortion_factor(distorted_camera(0.9), 0.25), 1.053284, 1e-6);
  // Undistorted: plain pinhole.
  const vision::CameraModel pinhole = distorted_camera(0);
  const TooN::Vector<2> pixel = pinhole.project(TooN::makeVector(0.4, -0.2, 2.0));
  EXPECT_DOUBLE_EQ(pixel[0], 320 + 500 * 0.2);
  EXPECT_DOUBLE_EQ(pixel[1], 240 - 510 * 0.1);
  // A point behind the camera still gives a pixel.
  const TooN::Vector<2> behind = pinhole.project(TooN::makeVector(1.0, 0.0, -1.0));
  EXPECT_DOUBLE_EQ(behind[0], 320 - 500);
}

// Near the optical axis the factors take their limits at r = 0, so that unproject
// inverts project at every radius, including below both small-radius cut-offs.
TEST(CameraModel, UnprojectInvertsProjectAtEveryRadius) {
  for (double omega : {0.0, 0.5, 0.9}) {
    const vision::CameraModel camera = distorted_camera(omega);
    for (double r : {0.0, 1e-4, 0.0009, 0.002, 0.005, 0.0099, 0.02, 0.3, 0.8, 1.2}) {
      const TooN::Vector<3> point = TooN::makeVector(r * 0.6, -r * 0.8, 1.0) * 3.0;
      const TooN::Vector<2> ray = camera.unproject(camera.project(point));
      // The inverse factor's limit form is exact to (ω·r_d)²/3 below r_d = 0.01.
      EXPECT_NEAR(ray[0], point[0] / 3, 1e-7) << "omega " << omega << " r " << r;
      EXPECT_NEAR(ray[1], point[1] / 3, 1e-7) << "omega " << omega << " r " << r;
    }
  }
  // The limit factors themselves: distortion near the axis is a pure scale.
  const vision::CameraModel camera = distorted_camera(0.9);
  EXPECT_NEAR(distortion_factor(camera, 1e-4), 2 * std::tan(0.45) / 0.9, 1e-12);
  const TooN::Vector<2> ray = camera.unproject(TooN::makeVector(320.0 + 1.0, 240.0));
  EXPECT_DOUBLE_EQ(ray[0], (1 / 500.0) * 0.9 / (2 * std::tan(0.45)));
}

TEST(CameraModel, JacobianMatchesFiniteDifferences) {
  const double h = 1e-6;
  for (double omega : {0.0, 0.9}) {
    const vision::CameraModel camera = distorted_camera(omega);
    for (const TooN::Vector<2>& m :
         {TooN::makeVector(0.3, -0.2), TooN::makeVector(-0.7, 0.5), TooN::makeVector(0.05, 0.01)}) {
      const double z = 2.5;
      TooN::Vector<2> pixel;
      TooN::Matrix<2, 2> jacobian;
      camera.project_with_jacobian(TooN::makeVector(m[0] * z, m[1] * z, z), pixel, jacobian);
      const TooN::Vector<2> expected = camera.project(TooN::makeVector(m[0], m[1], 1.0));
      EXPECT_NEAR(pixel[0], expected[0], 1e-9);
      EXPECT_NEAR(pixel[1], expected[1], 1e-9);
      for (int c = 0; c < 2; ++c) {
        TooN::Vector<2> plus = m, minus = m;
        plus[c] += h;
        minus[c] -= h;
        const TooN::Vector<2> numeric =
            (camera.project(TooN::makeVector(plus[0], plus[1], 1.0)) -
             camera.project(TooN::makeVector(minus[0], minus[1], 1.0))) / (2 * h);
        EXPECT_NEAR(jacobian[0][c], numeric[0], 1e-4) << "omega " << omega << " column " << c;
        EXPECT_NEAR(jacobian[1][c], numeric[1], 1e-4) << "omega " << omega << " column " << c;
      }
    }
  }
  // Below r = 0.01 the derivative of the factor is dropped: a diagonal matrix.
  TooN::Vector<2> pixel;
  TooN::Matrix<2, 2> jacobian;
  const vision::CameraModel camera = distorted_camera(0.9);
  camera.project_with_jacobian(TooN::makeVector(0.005, 0.002, 1.0), pixel, jacobian);
  EXPECT_EQ(jacobian[0][1], 0);
  EXPECT_EQ(jacobian[1][0], 0);
  const double k = distortion_factor(camera, std::hypot(0.005, 0.002));
  EXPECT_NEAR(jacobian[0][0], camera.fx * k, 1e-9);
}

struct ParseCase {
  const char* value;
  double focal, aspect, principal_x, omega;
};

TEST(CameraModelFactory, ParsesTheConfiguredValue) {
  const ParseCase cases[] = {
      {"0.9;0;1.3;0.5;0.5", 0.9, 1.3, 0.5, 0.0},
      {"0.9;0;1.3;0.5;0.5;0.7", 0.9, 1.3, 0.5, 0.7},  // sixth number: ω
  };
  for (const ParseCase& c : cases) {
    support::ScopedConfig parameters("vision.camera_parameters", c.value);
    const vision::CameraModel camera = vision::CameraModelFactory(640, 480).get_model(0);
    EXPECT_DOUBLE_EQ(camera.fx, 640 * c.focal) << c.value;
    EXPECT_DOUBLE_EQ(camera.fy, 480 * c.focal * c.aspect) << c.value;
    EXPECT_DOUBLE_EQ(camera.cx, 640 * c.principal_x - 0.5) << c.value;
    EXPECT_DOUBLE_EQ(camera.omega, c.omega) << c.value;
  }
}

// A value that cannot be read, or whose numbers lie outside their ranges, is
// reported on one line and replaced by the base configuration's parameters.
TEST(CameraModelFactory, MalformedValueFallsBackToBaseParameters) {
  const char* const malformed[] = {
      "",                        // missing key
      "0.9;0;1.3;0.5",           // four numbers
      "0.9;0;abc;0.5;0.5",       // not a number
      "0.9;0;1.3x;0.5;0.5",      // not a number in full
      "0.9;0;1.3;0.5;0.5;",      // empty sixth token
      ";0.9;0;1.3;0.5;0.5",      // empty first token
      "0.9;;0;1.3;0.5;0.5",      // an empty field would move the rest one place on
      "0.9;0;1.3;;0.5;0.5",      // the same, further on
      "0.9;0;1.3;0.5;0.5;;",     // two empty fields at the end
      "0.9;0;1.3;0.5;0.5;0.7;0.2",   // a seventh number
      "0.9;0;1.3;0.5;0.5;0.7;junk",  // a seventh field of any kind
      "0.9,0,1.3,0.5,0.5",       // wrong separator
      "0;0;1.3;0.5;0.5",         // zero focal length
      "-0.9;0;1.3;0.5;0.5",      // negative focal length
      "0.9;0;1e300;0.5;0.5",     // absurd aspect
      "nan;0;1.3;0.5;0.5",       // not a finite number
      "0.9;0;1.3;0.5;0.5;3.5",   // distortion beyond its range
  };
  support::ScopedConfig base("vision.camera_parameters", kBaseParameters);
  const vision::CameraModel expected = vision::CameraModelFactory(640, 480).get_model(0);
  for (const char* value : malformed) {
    support::ScopedConfig parameters("vision.camera_parameters", value);
    testing::internal::CaptureStderr();
    vision::CameraModelFactory factory(640, 480);
    const std::string printed = testing::internal::GetCapturedStderr();
    const vision::CameraModel camera = factory.get_model(0);
    EXPECT_EQ(camera.fx, expected.fx) << value;
    EXPECT_EQ(camera.fy, expected.fy) << value;
    EXPECT_EQ(camera.cx, expected.cx) << value;
    EXPECT_EQ(camera.cy, expected.cy) << value;
    EXPECT_EQ(camera.omega, 0) << value;
    ASSERT_FALSE(printed.empty()) << value;
    EXPECT_NE(printed.find("vision.camera_parameters"), std::string::npos) << printed;
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line: " << printed;
  }
}

TEST(CameraModelFactory, CachesTheModelOfTheLastFocus) {
  support::ScopedConfig parameters("vision.camera_parameters", "1.0;0.001;1.5;0.5;0.5");
  vision::CameraModelFactory factory(640, 480);
  const vision::CameraModel first = factory.get_model(10);
  EXPECT_DOUBLE_EQ(first.fx, 640 * 1.01);
  // The key is read at construction only.
  slam::global_config.set_value("vision.camera_parameters", "2;0;1;0.5;0.5");
  const vision::CameraModel again = factory.get_model(10);
  EXPECT_EQ(again.fx, first.fx);
  EXPECT_EQ(again.fy, first.fy);
  const vision::CameraModel refocused = factory.get_model(100);
  EXPECT_DOUBLE_EQ(refocused.fx, 640 * 1.1);
  EXPECT_DOUBLE_EQ(refocused.fy, 480 * 1.1 * 1.5);
  EXPECT_DOUBLE_EQ(refocused.inv_fx, 1 / refocused.fx);
}

}  // namespace
