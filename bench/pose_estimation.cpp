// Pose and homography estimation: RANSAC pose (200 hypotheses, 500 correspondences),
// homography RANSAC (500 hypotheses, 300 correspondences) and EPnP on 100 points.
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "tools/scene/synthetic_world.h"
#include "vision/epnp.h"
#include "vision/homography.h"
#include "vision/random.h"
#include "vision/ransac_pose.h"

namespace {

// Times four estimators on synthetic correspondences whose true answer is known: the pose cases
// share one camera and one true pose, the homography case has its own matrix. Inputs are built
// from fixed seeds before the timed loops, so repeated runs work on the same problem. The RANSAC
// cases clear the global configuration and then seed the library's generator before any estimate.
// Their success flag is read after the loop, so it speaks for the last iteration.
const vision::CameraModel kCamera(640, 480, 520.0, 515.0, 318.2, 241.7, 0.0);

const TooN::SE3<double> kTruth = support::look_at(TooN::makeVector(1.0, -2.0, -4.0),
                                                  TooN::makeVector(0.2, 0.1, 0.5),
                                                  TooN::makeVector(0.1, -1.0, 0.0));

// 500 correspondences, 40% of them with a random ray, 0.3 px noise on the others.
std::vector<vision::PoseCorrespondence> pose_scene() {
  // A local generator with a fixed seed gives both pose benchmarks the same scene, so their times
  // can be compared.
  support::Random random(1);
  const std::vector<TooN::Vector<3>> points =
      support::random_points_in_view(500, kTruth, kCamera, 3.0, 6.0, random, 10);
  std::uniform_real_distribution<double> x(0, 639), y(0, 479), u(0, 1);
  std::vector<vision::PoseCorrespondence> out;
  for (const TooN::Vector<3>& p : points) {
    TooN::Vector<2> pixel = support::project(kTruth, kCamera, p, 0.3, random).pixel;
    // The world point stays and only its pixel is replaced, which makes a false match; at 0.4 that
    // is about 200 of the 500.
    if (u(random) < 0.4) pixel = TooN::makeVector(x(random), y(random));
    // Unprojecting gives image-plane coordinates at depth 1, so appending 1 and normalising yields
    // the unit viewing ray.
    const TooN::Vector<2> m = kCamera.unproject(pixel);
    out.push_back({p, TooN::unit(TooN::makeVector(m[0], m[1], 1.0)), 1.0, 1.0});
  }
  return out;
}

void BM_RansacPose(benchmark::State& state) {
  // The configuration is shared by the whole process; without this, a value set by another
  // benchmark here would carry over.
  slam::global_config.clear();
  vision::seed_random(1);
  const std::vector<vision::PoseCorrespondence> correspondences = pose_scene();
  TooN::SE3<double> pose;
  bool success = false;
  std::vector<bool> inliers;
  for (auto _ : state) {
    vision::ransac_pose_estimate(pose, correspondences, success, kCamera, inliers);
    benchmark::DoNotOptimize(pose);
  }
  if (!success) state.SkipWithError("no pose found");
}
BENCHMARK(BM_RansacPose)->Unit(benchmark::kMicrosecond);

void BM_RansacPoseWithGravity(benchmark::State& state) {
  slam::global_config.clear();
  vision::seed_random(1);
  const std::vector<vision::PoseCorrespondence> original = pose_scene();
  const TooN::Vector<3> world_gravity = TooN::makeVector(0.2, -0.1, -1.0);
  // Gravity is a direction, so only the rotation applies, not the translation. Neither vector is
  // of unit length: both measure about 1.025.
  const TooN::Vector<3> camera_gravity = kTruth.get_rotation() * world_gravity;
  std::vector<vision::PoseCorrespondence> correspondences;
  TooN::SE3<double> pose;
  bool success = false;
  std::vector<bool> inliers;
  for (auto _ : state) {
    // Copying 500 correspondences is setup, so the clock stops for it.
    state.PauseTiming();
    correspondences = original;  // the estimate rotates the points in place
    state.ResumeTiming();
    vision::ransac_pose_estimate_with_gravity(pose, correspondences, success, kCamera, inliers,
                                              camera_gravity, world_gravity);
    benchmark::DoNotOptimize(pose);
  }
  if (!success) state.SkipWithError("no pose found");
}
BENCHMARK(BM_RansacPoseWithGravity)->Unit(benchmark::kMicrosecond);

void BM_HomographyRansac(benchmark::State& state) {
  slam::global_config.clear();
  // Must follow the clear, which would otherwise drop it.
  slam::global_config.set_value("vision.find_homography_ransac.num_hypotheses", "500");
  vision::seed_random(1);
  // Rows in order; pixel (640, 480) gives (722.4, 419.7, 1.08), hence about (668.9, 388.6) after
  // division. The third component stays between 0.952 and 1.128 over the image, so the division
  // below never meets zero.
  const TooN::Matrix<3> truth = TooN::Data(1.05, 0.08, 12.0, -0.06, 0.97, -7.5, 2e-4, -1e-4, 1.0);
  support::Random random(2);
  std::uniform_real_distribution<double> x(0, 640), y(0, 480), u(0, 1), noise(-0.5, 0.5);
  std::vector<vision::HomographyCorrespondence> correspondences;
  for (int i = 0; i < 300; ++i) {
    const TooN::Vector<3> p = TooN::makeVector(x(random), y(random), 1.0);
    TooN::Vector<3> q = truth * p;
    q = TooN::makeVector(q[0] / q[2] + noise(random), q[1] / q[2] + noise(random), 1.0);
    if (u(random) < 0.4) q = TooN::makeVector(x(random), y(random), 1.0);
    correspondences.push_back({p, 1.0, q, 1.0, 1.0 / std::sqrt(2.0), 0});
  }
  TooN::Matrix<3> homography;
  bool success = false;
  std::vector<bool> inliers;
  for (auto _ : state) {
    vision::find_homography_ransac(homography, correspondences, success, inliers);
    benchmark::DoNotOptimize(homography);
  }
  if (!success) state.SkipWithError("no homography found");
}
BENCHMARK(BM_HomographyRansac)->Unit(benchmark::kMicrosecond);

void BM_Epnp(benchmark::State& state) {
  support::Random random(3);
  const int n = 100;
  const std::vector<TooN::Vector<3>> points = support::random_points_in_view(n, kTruth, kCamera, 3.0, 6.0, random);
  TooN::Matrix<TooN::Dynamic, 3> world(n, 3);
  TooN::Matrix<TooN::Dynamic, 2> image(n, 2);
  for (int i = 0; i < n; ++i) {
    // Row i of both matrices must describe the same point.
    world[i] = points[i];
    image[i] = support::project(kTruth, kCamera, points[i], 0.5, random).pixel;
  }
  TooN::SE3<double> pose;
  // The returned value is consumed so that the call cannot be optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(vision::estimate_pose_epnp(world, image, kCamera, pose));
}
BENCHMARK(BM_Epnp)->Unit(benchmark::kMicrosecond);

}  // namespace
