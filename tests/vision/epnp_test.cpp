#include "vision/epnp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tools/scene/geometry_checks.h"
#include "tools/scene/synthetic_world.h"

namespace {

using support::pose_distance;

const vision::CameraModel kCamera(640, 480, 520.0, 515.0, 318.2, 241.7, 0.0);
const vision::CameraModel kDistorted(640, 480, 520.0, 515.0, 318.2, 241.7, 0.9);

struct Scene {
  TooN::SE3<double> truth;
  TooN::Matrix<TooN::Dynamic, 3> world;
  TooN::Matrix<TooN::Dynamic, 2> image;
};

// `count` points seen by a camera 3-4 units away, projected with `noise` pixels.
Scene make_scene(int count, const vision::CameraModel& camera, double noise, support::Random& random) {
  Scene scene{support::look_at(TooN::makeVector(0.4, -3.0, -2.0), TooN::makeVector(0.1, 0.2, 0.3),
                               TooN::makeVector(0.0, 0.0, 1.0)),
              TooN::Matrix<TooN::Dynamic, 3>(count, 3), TooN::Matrix<TooN::Dynamic, 2>(count, 2)};
  std::vector<TooN::Vector<3>> points =
      support::random_points_in_view(count, scene.truth, camera, 2.5, 4.5, random, 20);
  for (int i = 0; i < count; ++i) {
    scene.world[i] = points[i];
    scene.image[i] = support::project(scene.truth, camera, points[i], noise, random).pixel;
  }
  return scene;
}

// The mean squared reprojection error, computed here independently of the solver.
double mean_squared_error(const TooN::SE3<double>& pose, const Scene& scene, const vision::CameraModel& camera) {
  double sum = 0;
  for (int i = 0; i < scene.world.num_rows(); ++i) {
    const TooN::Vector<3> p = pose.get_rotation().get_matrix() * scene.world[i] + pose.get_translation();
    const TooN::Vector<2> pixel = camera.project(p);
    const double dx = pixel[0] - scene.image[i][0], dy = pixel[1] - scene.image[i][1];
    sum += dx * dx + dy * dy;
  }
  return sum / scene.world.num_rows();
}

TEST(Epnp, ExactPointsGiveTheGeneratingPose) {
  for (int count : {5, 6, 20, 100}) {
    support::Random random(40 + count);
    const Scene scene = make_scene(count, kCamera, 0.0, random);
    TooN::SE3<double> pose;
    const double error = vision::estimate_pose_epnp(scene.world, scene.image, kCamera, pose);
    EXPECT_LT(pose_distance(pose, scene.truth), 1e-6) << count;
    EXPECT_LT(error, 1e-12) << count;
    EXPECT_NEAR(error, mean_squared_error(pose, scene, kCamera), 1e-15) << count;
  }
}

TEST(Epnp, FourPointsReportTheErrorOfThePoseTheyReturn) {
  // With four points the null space of M has four numerically equal (zero) singular
  // values, so the basis v_0..v_3 is arbitrary, the linearised starting values are
  // rough, and five Gauss-Newton steps reach the exact pose only from some starts.
  // What holds for every configuration: the value returned is the error of the pose
  // returned, and a near-zero error means the generating pose.
  for (int seed = 0; seed < 20; ++seed) {
    support::Random random(seed);
    const Scene scene = make_scene(4, kCamera, 0.0, random);
    TooN::SE3<double> pose;
    const double error = vision::estimate_pose_epnp(scene.world, scene.image, kCamera, pose);
    ASSERT_TRUE(std::isfinite(error)) << seed;
    EXPECT_NEAR(error, mean_squared_error(pose, scene, kCamera), 1e-9 * std::max(error, 1e-6)) << seed;
    if (error < 1e-12) {
      EXPECT_LT(pose_distance(pose, scene.truth), 1e-6) << seed;
    }
  }
}

TEST(Epnp, ReturnsTheMeanSquaredErrorOfItsPose) {
  struct Case {
    const char* what;
    const vision::CameraModel* camera;
    int count;
    double noise, min_error, max_error, pose_tolerance;
  } cases[] = {
      // A mean of squared distances (about 2·σ² for σ = 1 px), not of distances.
      {"1 px noise", &kCamera, 30, 1.0, 0.5, 4.0, 0.05},
      // Exact pixels of a distorted camera: the linear system takes them for pinhole
      // pixels, so the pose is only approximate, while its error is measured with the
      // distortion.
      {"distorted camera", &kDistorted, 20, 0.0, 1e-6, 1e3, 0.3},
  };
  support::Random random(50);
  for (const Case& c : cases) {
    const Scene scene = make_scene(c.count, *c.camera, c.noise, random);
    TooN::SE3<double> pose;
    const double error = vision::estimate_pose_epnp(scene.world, scene.image, *c.camera, pose);
    EXPECT_NEAR(error, mean_squared_error(pose, scene, *c.camera), 1e-9 * error) << c.what;
    EXPECT_GT(error, c.min_error) << c.what;
    EXPECT_LT(error, c.max_error) << c.what;
    EXPECT_LT(pose_distance(pose, scene.truth), c.pose_tolerance) << c.what;
  }
}

TEST(Epnp, UnusableInputReturnsInfinityAndKeepsThePose) {
  support::Random random(53);
  const Scene scene = make_scene(10, kCamera, 0.0, random);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    const char* what;
    TooN::Matrix<TooN::Dynamic, 3> world;
    TooN::Matrix<TooN::Dynamic, 2> image;
  };
  std::vector<Case> cases;
  cases.push_back({"three points", scene.world.slice(0, 0, 3, 3), scene.image.slice(0, 0, 3, 2)});
  cases.push_back({"no points", TooN::Matrix<TooN::Dynamic, 3>(0, 3), TooN::Matrix<TooN::Dynamic, 2>(0, 2)});
  cases.push_back({"unequal counts", scene.world, scene.image.slice(0, 0, 9, 2)});
  cases.push_back({"NaN world point", scene.world, scene.image});
  cases.back().world[4][1] = nan;
  cases.push_back({"infinite pixel", scene.world, scene.image});
  cases.back().image[2][0] = inf;
  cases.push_back({"huge coordinates", scene.world * 1e200, scene.image});
  cases.push_back({"one point repeated", scene.world, scene.image});
  for (int i = 1; i < 10; ++i) {
    cases.back().world[i] = scene.world[0];
    cases.back().image[i] = scene.image[0];
  }
  const TooN::SE3<double> sentinel(TooN::SO3<double>::exp(TooN::makeVector(0.1, 0.2, 0.3)),
                                   TooN::makeVector(7.0, 8.0, 9.0));
  for (const Case& c : cases) {
    TooN::SE3<double> pose = sentinel;
    EXPECT_EQ(vision::estimate_pose_epnp(c.world, c.image, kCamera, pose), inf) << c.what;
    EXPECT_EQ(pose_distance(pose, sentinel), 0.0) << c.what;
  }
}

TEST(EpnpQrSolve, SolvesTheLeastSquaresProblem) {
  support::Random random(54);
  std::uniform_real_distribution<double> uniform(-2, 2);
  for (int trial = 0; trial < 20; ++trial) {
    TooN::Matrix<6, 4> a;
    TooN::Vector<6> b;
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < 4; ++c) a[r][c] = uniform(random);
      b[r] = uniform(random);
    }
    if (trial == 0) a[0][0] = 0;  // a zero diagonal entry only changes the sign choice
    // The least-squares solution satisfies the normal equations AᵀA·x = Aᵀb.
    const TooN::Matrix<6, 4> a0 = a;
    const TooN::Vector<6> b0 = b;
    TooN::Vector<4> x;
    EXPECT_FALSE(vision::epnp_qr_solve(a, b, x));
    EXPECT_LT(TooN::norm_inf(a0.T() * (a0 * x - b0)), 1e-12) << trial;
  }

  TooN::Matrix<6, 4> a = TooN::Zeros;
  TooN::Vector<6> b = TooN::Ones;
  for (int r = 0; r < 6; ++r) a[r][0] = a[r][1] = a[r][3] = r + 1.0;
  a[2][1] = 5;
  TooN::Vector<4> x;
  EXPECT_TRUE(vision::epnp_qr_solve(a, b, x)) << "column 2 is zero";
  EXPECT_FALSE(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]) && std::isfinite(x[3]));
}

}  // namespace
