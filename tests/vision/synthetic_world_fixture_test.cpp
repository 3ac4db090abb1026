/*
 * Checks the synthetic scene helpers that the pose and triangulation tests use to make their
 * ground truth. look_at builds a world-to-camera pose, project sends world points through it to a
 * pixel, a depth and a visibility flag, and the random helpers draw points, pixel noise and pose
 * changes. The random helpers take the generator from the caller and advance it, so results depend
 * on the seed and on the order of calls.
 */
#include "tools/scene/synthetic_world.h"

#include <cmath>

#include <gtest/gtest.h>

#include "vision/numeric.h"

namespace {

// The principal point is the centre of the pixel grid, (640 - 1) / 2 = 319.5 and (480 - 1) / 2 =
// 239.5. The last argument is the distortion, switched off here.
const vision::CameraModel kCamera(640, 480, 500.0, 500.0, 319.5, 239.5, 0.0);

TEST(SyntheticWorld, LookAtPointsTheCameraAtTheTarget) {
  const TooN::Vector<3> eye = TooN::makeVector(1.0, -2.0, 0.5);
  const TooN::Vector<3> target = TooN::makeVector(0.2, 0.3, 4.0);
  const TooN::Vector<3> up = TooN::makeVector(0.0, 0.0, 1.0);
  const TooN::SE3<double> pose = support::look_at(eye, target, up);
  // The camera sits at the eye, the target projects onto the principal point.
  EXPECT_LT(TooN::norm_inf(pose.inverse().get_translation() - eye), 1e-12);
  const support::Projection centre = support::project(pose, kCamera, target);
  EXPECT_NEAR(centre.pixel[0], kCamera.cx, 1e-9);
  EXPECT_NEAR(centre.pixel[1], kCamera.cy, 1e-9);
  EXPECT_TRUE(centre.visible);
  // Up in the world is up in the image (smaller y).
  EXPECT_LT(support::project(pose, kCamera, target + 0.1 * up).pixel[1], kCamera.cy - 1);
  // Behind the camera: not visible.
  EXPECT_FALSE(support::project(pose, kCamera, 2 * eye - target).visible);
}

TEST(SyntheticWorld, RandomPointsInViewAreSeenAtTheirDepth) {
  support::Random random(5);
  const vision::CameraModel distorted(640, 480, 500.0, 500.0, 319.5, 239.5, 0.8);
  const TooN::SE3<double> pose = support::look_at(TooN::makeVector(0.0, 0.0, -3.0), TooN::Zeros,
                                                  TooN::makeVector(0.0, 1.0, 0.0));
  const std::vector<TooN::Vector<3>> points =
      support::random_points_in_view(200, pose, distorted, 1.0, 5.0, random, 10);
  ASSERT_EQ(points.size(), 200u);
  for (const TooN::Vector<3>& point : points) {
    const support::Projection p = support::project(pose, distorted, point);
    EXPECT_TRUE(p.visible);
    EXPECT_GE(p.depth, 1.0);
    EXPECT_LE(p.depth, 5.0);
    // The margin of 10 allows x from 10 and y up to 480 - 1 - 10 = 469. The small slack absorbs
    // rounding in the distorted projection.
    EXPECT_GE(p.pixel[0], 10 - 1e-6);
    EXPECT_LE(p.pixel[1], 480 - 1 - 10 + 1e-6);
  }
  // Same seed, same world.
  support::Random again(5);
  // The last point comes after the draws for the other 199, so comparing it alone covers the
  // sequence.
  EXPECT_EQ(support::random_points_in_view(200, pose, distorted, 1.0, 5.0, again, 10)[199],
            points[199]);
}

TEST(SyntheticWorld, PixelNoiseHasTheRequestedSpread) {
  support::Random random(11);
  const std::vector<TooN::Vector<3>> points = support::random_points_in_box(
      4000, TooN::makeVector(-1.0, -1.0, 2.0), TooN::makeVector(1.0, 1.0, 4.0), random);
  const TooN::SE3<double> identity;
  const std::vector<support::Projection> noisy =
      support::project(identity, kCamera, points, 0.5, random);
  vision::RunningStats dx;
  for (size_t i = 0; i < points.size(); ++i)
    dx.add(noisy[i].pixel[0] - support::project(identity, kCamera, points[i]).pixel[0]);
  // With 4000 samples of spread 0.5 the mean scatters by about 0.5 / sqrt(4000) = 0.008, so 0.05
  // leaves ample room.
  EXPECT_NEAR(dx.mean, 0, 0.05);
  EXPECT_NEAR(dx.stddev(), 0.5, 0.05);
}

TEST(SyntheticWorld, PerturbedPoseStaysNearby) {
  support::Random random(2);
  const TooN::SE3<double> pose =
      TooN::SE3<double>::exp(TooN::makeVector(0.1, 0.2, 0.3, 0.4, 0.5, 0.6));
  // Zero spreads must return the pose itself, up to rounding.
  const TooN::SE3<double> same = support::perturbed(pose, 0, 0, random);
  EXPECT_LT(TooN::norm_inf((same * pose.inverse()).ln()), 1e-12);
  const TooN::Vector<6> delta =
      (support::perturbed(pose, 0.01, 0.01, random) * pose.inverse()).ln();
  // The first bound shows that noise was applied, the second that it stays within ten times the
  // requested 0.01.
  EXPECT_GT(TooN::norm_inf(delta), 0);
  EXPECT_LT(TooN::norm_inf(delta), 0.1);
}

}  // namespace
