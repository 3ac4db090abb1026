// The host's contract of the public header (api/orbweave.h): the camera
// intrinsics a host sets, and the mapping of phone sensor readings onto the
// kit's camera frame. Each test runs in a process of its own (ctest), so the
// global context and configuration start fresh.
#include <orbweave/orbweave.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/so3.h>
#include <gtest/gtest.h>

#include "api/api_context.h"
#include "tools/scene/sequence.h"

namespace {

using TooN::makeVector;

// ---- Camera intrinsics ----

// A camera as a host knows it from its calibration: pixels, centres of pixels
// at whole coordinates, and the field-of-view parameter w.
struct Calibration {
  int width, height;
  double fx, fy, cx, cy, w;
};

// The "vision.camera_parameters" text of a calibration, by the header's rule:
// focal = fx/W, aspect = (fy/H)/focal, principal = (c + 0.5)/size.
std::string camera_parameters(const Calibration& c) {
  const double focal = c.fx / c.width;
  std::ostringstream text;
  text.precision(17);
  text << focal << ";0;" << (c.fy / c.height) / focal << ";" << (c.cx + 0.5) / c.width << ";"
       << (c.cy + 0.5) / c.height << ";" << c.w;
  return text.str();
}

// The header's projection: (cx + fx·k·m.x, cy + fy·k·m.y) with
// k = atan(2·tan(w/2)·r) / (w·r), 1 for w = 0.
TooN::Vector<2> header_projection(const Calibration& c, const TooN::Vector<3>& p) {
  const double mx = p[0] / p[2], my = p[1] / p[2];
  const double r = std::hypot(mx, my);
  const double k = (c.w == 0 || r == 0) ? 1.0 : std::atan(2 * std::tan(c.w / 2) * r) / (c.w * r);
  return makeVector(c.cx + c.fx * k * mx, c.cy + c.fy * k * my);
}

const TooN::Vector<3> kProbes[] = {makeVector(0.0, 0.0, 1.0), makeVector(0.3, -0.2, 1.5), makeVector(-0.5, 0.4, 1.0),
                                   makeVector(0.45, 0.35, 1.0)};

std::vector<TooN::Vector<2> > kit_projections() {
  std::vector<TooN::Vector<2> > pixels;
  for (const TooN::Vector<3>& p : kProbes) {
    const orbweave_vector_2 v = orbweave_camera_to_video(float(p[0]), float(p[1]), float(p[2]));
    pixels.push_back(makeVector(v.x, v.y));
  }
  return pixels;
}

void create(const Calibration& c, const std::string& parameters) {
  orbweave_init_config("x86_64");
  orbweave_set_config_value("vision.camera_parameters", parameters.c_str());
  orbweave_create(c.height, c.width, c.width, c.height, ORBWEAVE_GRAY_8, "x86_64");
}

// A host's own calibration, set in the header's order, is the camera the kit
// projects through: non-square pixels, an off-centre principal point and the
// field-of-view distortion, for landscape videos; a video less than 1.3 times
// as wide as high gets square pixels of the y focal length.
TEST(CameraIntrinsics, AHostsCalibrationInTheHeadersUnits) {
  struct Case {
    const char* what;
    Calibration calibration;
    double expected_fx;  // what the kit can express
  };
  const Case cases[] = {
      {"4:3, square pixels", {640, 480, 520, 520, 319.5, 239.5, 0}, 520},
      {"4:3, non-square pixels, off centre", {640, 480, 500, 530, 331.25, 228.75, 0}, 500},
      {"16:9 with distortion", {1280, 720, 1000, 1000, 645, 352, 0.9}, 1000},
      {"portrait video", {480, 640, 450, 600, 240, 320, 0}, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    create(c.calibration, camera_parameters(c.calibration));
    ASSERT_EQ(orbweave_get_state(), ORBWEAVE_WAITING_FOR_CAMERA_FRAMES);
    Calibration expressed = c.calibration;
    expressed.fx = c.expected_fx;
    const std::vector<TooN::Vector<2> > kit = kit_projections();
    for (std::size_t i = 0; i < kit.size(); ++i) {
      const TooN::Vector<2> expected = header_projection(expressed, kProbes[i]);
      EXPECT_NEAR(kit[i][0], expected[0], 1e-3) << kProbes[i];
      EXPECT_NEAR(kit[i][1], expected[1], 1e-3) << kProbes[i];
    }
    // Frames do not change the model.
    std::vector<char> frame(c.calibration.width * c.calibration.height, 90);
    orbweave_on_accelerometer_update(0, 1, 0, 0);
    orbweave_on_camera_frame(frame.data(), 1);
    EXPECT_EQ(kit_projections(), kit);
    orbweave_destroy();
  }
}

// The order matters: a value set after creation waits for the next context, a
// value set before orbweave_init_config is dropped by the creation, and a value
// that cannot be read is refused where it is set.
TEST(CameraIntrinsics, OnlyTheHeadersOrderTakesEffect) {
  const Calibration own = {640, 480, 500, 500, 300, 200, 0};
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  const std::vector<TooN::Vector<2> > built_in = kit_projections();
  orbweave_destroy();

  create(own, camera_parameters(own));
  const std::vector<TooN::Vector<2> > set_in_order = kit_projections();
  EXPECT_NEAR(set_in_order[0][0], 300, 1e-3);
  EXPECT_NE(set_in_order, built_in);
  // After creation: no effect on this context.
  orbweave_set_config_value("vision.camera_parameters", "1;0;1.3333;0.5;0.5");
  std::vector<char> frame(640 * 480, 90);
  orbweave_on_accelerometer_update(0, 1, 0, 0);
  orbweave_on_camera_frame(frame.data(), 1);
  EXPECT_EQ(kit_projections(), set_in_order);
  orbweave_destroy();

  // Before orbweave_init_config: the creation starts the configuration afresh.
  orbweave_set_config_value("vision.camera_parameters", camera_parameters(own).c_str());
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  EXPECT_EQ(kit_projections(), built_in);
  orbweave_destroy();

  // A value that cannot be read is refused when it is set, by a line naming
  // the value the key keeps: the built-in one, or a good one set before. The
  // creation then makes the camera model from that value without a word.
  for (const bool good_before : {false, true}) {
    for (const char* unreadable : {"1;2", "0.8;0;1.3;half;0.5"}) {
      SCOPED_TRACE(std::string(unreadable) + (good_before ? " after a good value" : ""));
      orbweave_init_config("x86_64");
      if (good_before) orbweave_set_config_value("vision.camera_parameters", camera_parameters(own).c_str());
      testing::internal::CaptureStderr();
      orbweave_set_config_value("vision.camera_parameters", unreadable);
      const std::string refused = testing::internal::GetCapturedStderr();
      EXPECT_NE(refused.find("vision.camera_parameters = \"" + std::string(unreadable) + "\" refused"),
                std::string::npos)
          << refused;
      EXPECT_NE(refused.find("the key keeps"), std::string::npos) << refused;
      testing::internal::CaptureStderr();
      orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(kit_projections(), good_before ? set_in_order : built_in);
      orbweave_destroy();
    }
  }
}

// ---- Sensor axes ----

// A phone, modelled from what the platforms document, independently of the
// kit: device axes x to the right and y to the top of the screen in portrait,
// z out of the screen; the back camera looks along -z; the video's top edge
// lies along the device's right edge (+x: iOS's video data output as it comes,
// Android's SENSOR_ORIENTATION 90) or its left edge (SENSOR_ORIENTATION 270).
struct Phone {
  // Columns: the camera's axes in device coordinates.
  TooN::Matrix<3> camera_in_device;

  explicit Phone(bool top_along_right_edge) {
    const TooN::Vector<3> image_down = top_along_right_edge ? makeVector(-1.0, 0.0, 0.0) : makeVector(1.0, 0.0, 0.0);
    const TooN::Vector<3> optical_axis = makeVector(0.0, 0.0, -1.0);
    camera_in_device.T()[1] = image_down;
    camera_in_device.T()[2] = optical_axis;
    camera_in_device.T()[0] = image_down ^ optical_axis;  // a right-handed camera frame
  }

  // The device's orientation, device to world, for a camera pose (world to
  // camera).
  TooN::SO3<double> device_to_world(const TooN::SE3<double>& pose) const {
    return pose.get_rotation().inverse() * TooN::SO3<double>(camera_in_device.T());
  }

  // iOS CoreMotion: acceleration and gravity in g, the pull of gravity (a
  // phone lying face up reads z = -1).
  TooN::Vector<3> ios_gravity(const TooN::SE3<double>& pose) const {
    return device_to_world(pose).inverse() * makeVector(0.0, 0.0, -1.0);
  }
  // Android SensorManager: TYPE_ACCELEROMETER and TYPE_GRAVITY in m/s^2, the
  // force that holds the device up (face up reads z = +9.81).
  TooN::Vector<3> android_gravity(const TooN::SE3<double>& pose) const { return -kStandardGravity * ios_gravity(pose); }
  // Both platforms: the device's angular velocity in its own axes,
  // right-handed, in rad/s: R(t + dt) = R(t)·exp(w·dt) for R device to world.
  TooN::Vector<3> rotation_rate(const TooN::SE3<double>& previous, const TooN::SE3<double>& pose, double dt) const {
    return (device_to_world(previous).inverse() * device_to_world(pose)).ln() / dt;
  }

  static constexpr double kStandardGravity = 9.80665;  // SensorManager.GRAVITY_EARTH
};

// The header's table, as a host would write it.
TooN::Vector<3> kit_from_ios_acceleration(const TooN::Vector<3>& a) { return makeVector(-a[1], -a[0], -a[2]); }
TooN::Vector<3> kit_from_ios_rotation_rate(const TooN::Vector<3>& r) { return makeVector(r[1], r[0], r[2]); }
TooN::Vector<3> kit_from_android_acceleration(const TooN::Vector<3>& a) {
  return makeVector(a[1], a[0], a[2]) / Phone::kStandardGravity;
}
TooN::Vector<3> kit_from_android_gyroscope(const TooN::Vector<3>& r) { return makeVector(r[1], r[0], r[2]); }
// A video turned the other way: kit x and kit y negated.
TooN::Vector<3> turned(const TooN::Vector<3>& v) { return makeVector(-v[0], -v[1], v[2]); }

// The readings the kit's own tests feed (sequence.h): gravity R·(0, 0, -1)
// towards the ground, and the rotation rate that the tracker's motion model
// pose_k = exp(v·dt)·pose_{k-1} needs. The end-to-end run and the tracker's
// tests show the kit working on exactly these; the header's table must turn a
// phone's readings into them, on both platforms and for both video turns.
TEST(SensorAxes, ThePlatformTablesGiveTheKitsReadings) {
  const double dt = support::Sequence::kFrameInterval;
  for (const support::Sequence* sequence : {&support::smooth_sequence(), &support::rotation_sequence()}) {
    for (bool right_edge : {true, false}) {
      SCOPED_TRACE(right_edge ? "top along the right edge" : "top along the left edge");
      const Phone phone(right_edge);
      auto from = [&](const TooN::Vector<3>& v) { return right_edge ? v : turned(v); };
      for (int k = 1; k < sequence->size(); ++k) {
        const support::SequenceFrame& f = sequence->frame(k);
        const TooN::SE3<double>& previous = sequence->frame(k - 1).pose;
        const TooN::Vector<3> rate = phone.rotation_rate(previous, f.pose, dt);
        EXPECT_LT(TooN::norm(from(kit_from_ios_acceleration(phone.ios_gravity(f.pose))) - f.gravity), 1e-12) << k;
        EXPECT_LT(TooN::norm(from(kit_from_android_acceleration(phone.android_gravity(f.pose))) - f.gravity), 1e-12)
            << k;
        EXPECT_LT(TooN::norm(from(kit_from_ios_rotation_rate(rate)) - f.gyro), 1e-9) << k;
        EXPECT_LT(TooN::norm(from(kit_from_android_gyroscope(rate)) - f.gyro), 1e-9) << k;
      }
    }
  }
}

// Swapping x and y alone is a mirror image: an iPhone's gravity then points
// up, which builds the map upside down.
TEST(SensorAxes, APlainSwapOfAnIPhonesReadingPointsUp) {
  const Phone phone(true);
  const support::Sequence& sequence = support::smooth_sequence();
  for (int k = 0; k < sequence.size(); k += 10) {
    const TooN::Vector<3> a = phone.ios_gravity(sequence.frame(k).pose);
    const TooN::Vector<3> swapped = makeVector(a[1], a[0], a[2]);
    EXPECT_NEAR(swapped * sequence.frame(k).gravity, -1.0, 1e-12) << k;
  }
}

}  // namespace
