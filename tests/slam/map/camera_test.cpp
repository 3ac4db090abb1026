/*
 * Checks how a keyframe keeps its measurements, its table of neighbours and the map's points in
 * step as measurements are added, dropped or renumbered and keyframes are removed. Most tests link
 * keyframes by measuring shared points, change one thing, and compare both sides of the link
 * before running the map-wide invariant check. The cached neighbour list and mean depth are tested
 * for staleness too, and the free functions for centres are tested without a map.
 */
#include "slam/map/camera.h"

#include <cmath>
#include <limits>

#include <TooN/so3.h>
#include <gtest/gtest.h>

#include "slam/map/map.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/texture.h"
#include "vision/pyramid.h"
#include "vision/relocalizer_template.h"

namespace {

using TooN::makeVector;

// Three keyframes in a row looking along +z at six points in front of them.
class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i)
      ids.push_back(support::add_keyframe(
          map, support::look_at(makeVector(0.3 * i, 0.0, -3.0), makeVector(0.3 * i, 0.0, 0.0),
                                makeVector(0.0, -1.0, 0.0))));
    for (int k = 0; k < 6; ++k)
      points.push_back(map.add_point(slam::Point(makeVector(0.1 * k - 0.2, 0.05 * k, 0.1 * k)), -1));
  }

  // The tests hold ids and look the position up on each call, because removing keyframes or points
  // shrinks the lists behind them.
  slam::Camera& cam(int i) { return map.camera(ids[i]); }
  slam::Point& point(int k) { return map.points[map.point_index(points[k])]; }
  // Compared with an empty string so that a failure prints the violations themselves.
  void expect_consistent() { EXPECT_EQ(support::map_invariant_violations(map), ""); }

  slam::Map map;
  std::vector<int> ids;
  std::vector<int> points;
};

TEST_F(CameraTest, ConstructionIsDetached) {
  const slam::Camera c = support::make_keyframe(TooN::SE3<double>());
  EXPECT_EQ(c.id, -1);
  EXPECT_EQ(c.index, 0x7ff);
  EXPECT_EQ(c.owner, nullptr);
  EXPECT_EQ(c.score(), 0.0f);
  EXPECT_EQ(c.mean_depth_version, -1);
  EXPECT_FALSE(c.is_virtual);
  EXPECT_FALSE(c.neighbour_list_valid);
  EXPECT_EQ(c.extra_1, -1);
  EXPECT_EQ(c.extra_2, -1);
}

TEST_F(CameraTest, ThumbnailComesFromPyramidLevelFour) {
  EXPECT_FALSE(support::make_keyframe(TooN::SE3<double>()).thumbnail);
  // 160 x 96 halved four times gives the 10 x 6 of level 4.
  vision::Image<unsigned char> image(160, 96);
  support::fill_texture(image, 4);
  boost::shared_ptr<SIFT::Pyramid> pyramid(new SIFT::Pyramid);
  pyramid->set_image(image);
  const slam::Camera c(TooN::SE3<double>(), support::test_camera_model(), pyramid, false, TooN::Zeros, 0.0);
  ASSERT_TRUE(c.thumbnail);
  const slam::RelocalizerTemplate expected(pyramid->levels[4].image, slam::Camera::kThumbnailSigma);
  EXPECT_EQ(c.thumbnail->width, 5);  // level 4 is 10 x 6, half-sampled
  EXPECT_EQ(c.thumbnail->pixels, expected.pixels);
}

TEST_F(CameraTest, AddMeasurementCountsSharedPointsBothWays) {
  support::measure(map, ids[0], points[0]);
  support::measure(map, ids[1], points[0]);
  // Fills all three caches first, so that the flags checked below can only be false because the
  // new measurement cleared them.
  cam(0).neighbour_list();
  cam(1).neighbour_list();
  cam(2).neighbour_list();
  // Keyframes 0 and 1 already observe this point, so one new measurement adds a count of 1 between
  // keyframe 2 and each of them, in both directions.
  const int position = support::measure(map, ids[2], points[0]);
  ASSERT_EQ(position, 0);
  EXPECT_EQ(cam(2).measurements[0].camera_index(), 2);
  EXPECT_EQ(cam(0).neighbours, (std::map<int, int>{{ids[1], 1}, {ids[2], 1}}));
  EXPECT_EQ(cam(2).neighbours, (std::map<int, int>{{ids[0], 1}, {ids[1], 1}}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(cam(i).neighbour_list_valid) << i;
  expect_consistent();

  // A measurement of a point no longer in the map changes nothing.
  point(1).bad = true;
  map.erase_bad_points();
  const std::map<int, int> before = cam(0).neighbours;
  // The id is still well formed but its point has been erased, so the call returns -1 and must
  // leave both the list and the neighbour counts alone.
  EXPECT_EQ(cam(0).add_measurement(slam::Measurement(10, 10, 0, points[1])), -1);
  EXPECT_EQ(cam(0).add_measurement(slam::Measurement(10, 10, 0, 60000)), -1);  // past the table
  EXPECT_EQ(cam(0).measurements.size(), 1u);
  EXPECT_EQ(cam(0).neighbours, before);
  expect_consistent();
}

TEST_F(CameraTest, RemoveBadMeasurementsMovesTheLastIntoTheGap) {
  for (int k = 0; k < 5; ++k) {
    support::measure(map, ids[0], points[k]);
    support::measure(map, ids[1], points[k]);
  }
  // Outliers at position 1 (middle) and at 3 and 4 (consecutive, ending the list).
  cam(0).measurements[1].set_outlier();
  cam(0).measurements[3].set_outlier();
  cam(0).measurements[4].set_outlier();
  // Positions 0 and 2 survive. The last entry is itself an outlier, so moving it into the gap at 1
  // without checking it would keep a bad measurement; points[2] has to end up there. The shared
  // count falls from 5 to 2 on both sides.
  cam(0).remove_bad_measurements();
  ASSERT_EQ(cam(0).measurements.size(), 2u);
  EXPECT_EQ(cam(0).measurements[0].point_id, points[0]);
  EXPECT_EQ(cam(0).measurements[1].point_id, points[2]);
  EXPECT_EQ(cam(0).neighbours, (std::map<int, int>{{ids[1], 2}}));
  EXPECT_EQ(cam(1).neighbours, (std::map<int, int>{{ids[0], 2}}));
  expect_consistent();

  // The last outlier alone at the end shrinks the list without moving anything;
  // the count that reaches zero goes from both tables.
  cam(0).measurements[1].set_outlier();
  cam(0).remove_bad_measurements();
  cam(0).measurements[0].set_outlier();
  cam(0).remove_bad_measurements();
  EXPECT_TRUE(cam(0).measurements.empty());
  EXPECT_TRUE(cam(0).neighbours.empty());
  EXPECT_EQ(cam(1).neighbours.count(ids[0]), 0u);
  expect_consistent();
}

TEST_F(CameraTest, NeighbourListIsSortedByCountAndCached) {
  slam::Camera& c = cam(0);
  // The table is written directly, which does not touch the cache flag, so the flag has to be
  // cleared by hand.
  c.neighbours = {{3, 5}, {7, 9}, {9, 1}};
  c.neighbour_list_valid = false;
  const std::vector<std::pair<int, int> > expected = {{7, 9}, {3, 5}, {9, 1}};
  EXPECT_EQ(c.neighbour_list(), expected);
  EXPECT_TRUE(c.neighbour_list_valid);
  c.neighbours[4] = 20;  // a change behind the cache's back is not seen...
  EXPECT_EQ(c.neighbour_list(), expected);
  c.neighbour_list_valid = false;  // ...until the cache is marked stale
  EXPECT_EQ(c.neighbour_list().front(), std::make_pair(4, 20));
}

TEST_F(CameraTest, RemoveFromMapRefusals) {
  // Keyframes 0 and 1 share a point; keyframe 1 also shares one with keyframe 2.
  support::measure(map, ids[0], points[0]);
  support::measure(map, ids[1], points[0]);
  support::measure(map, ids[1], points[1]);
  support::measure(map, ids[2], points[1]);
  // Removing keyframe 1 would leave 0 and 2 without any neighbour.
  EXPECT_FALSE(cam(1).remove_from_map());
  // Keyframe 1 would still have keyframe 2 as a neighbour, so being fixed is the only reason for
  // this refusal.
  cam(0).fixed = true;
  EXPECT_FALSE(cam(0).remove_from_map());
  EXPECT_EQ(map.cameras.size(), 3u);
  expect_consistent();
  // Allowed: keyframe 2 is not fixed, and its one neighbour, keyframe 1, keeps keyframe 0.
  EXPECT_TRUE(cam(2).remove_from_map());
  EXPECT_EQ(map.cameras.size(), 2u);
  EXPECT_EQ(map.camera_index(ids[2]), -1);
  expect_consistent();
}

TEST_F(CameraTest, UpdateScoreSkipsOutliersAndBadOrExcludedPoints) {
  // One centre per keyframe, in map order, converted to float as update_score takes them.
  std::vector<TooN::Vector<3, float> > centres;
  for (int i = 0; i < 3; ++i) {
    const TooN::Vector<3> c = cam(i).centre();
    centres.push_back(makeVector(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])));
  }
  for (int k = 0; k < 5; ++k) {
    support::measure(map, ids[0], points[k]);
    support::measure(map, ids[1], points[k]);
  }
  cam(0).update_score(centres);
  EXPECT_EQ(cam(0).score(), 5.0f);  // fewer than three observations: weight 1 each
  // Points 0, 1 and 2 each drop out for a different reason, leaving points 3 and 4 at weight 1: a
  // score of 2.
  cam(0).measurements[0].set_outlier();
  point(1).bad = true;
  point(2).excluded = true;
  cam(0).update_score(centres);
  EXPECT_EQ(cam(0).score(), 2.0f);
  cam(2).update_score(centres);
  EXPECT_EQ(cam(2).score(), 0.0f);
}

TEST_F(CameraTest, MeanDepthIsCachedPerVersion) {
  EXPECT_TRUE(std::isnan(cam(2).mean_depth()));  // no measurements: 0/0
  // The version is recorded even when the result is not a number.
  EXPECT_EQ(cam(2).mean_depth_version, map.version);
  support::measure(map, ids[0], points[0]);
  support::measure(map, ids[0], points[5]);
  // Depth is the z coordinate in the camera's frame, averaged over the two measured points.
  const double expected = ((cam(0).pose * point(0).position)[2] + (cam(0).pose * point(5).position)[2]) / 2;
  EXPECT_DOUBLE_EQ(cam(0).mean_depth(), expected);
  point(0).position[2] += 1.0;
  EXPECT_DOUBLE_EQ(cam(0).mean_depth(), expected);  // same version: cached
  // The keyframe looks along +z, so moving one of two points by 1.0 raises the mean by 0.5, but
  // only once the version differs from the cached one.
  ++map.version;
  EXPECT_DOUBLE_EQ(cam(0).mean_depth(), expected + 0.5);
}

TEST_F(CameraTest, CollectPointIdsAndReproject) {
  support::measure(map, ids[0], points[3]);
  support::measure(map, ids[0], points[1]);
  // The 42 shows that ids are appended to what the caller already has; they follow measurement
  // order, 3 before 1.
  std::vector<int> collected = {42};
  cam(0).collect_point_ids(collected);
  EXPECT_EQ(collected, (std::vector<int>{42, points[3], points[1]}));

  const slam::Measurement before = cam(0).measurements[0];
  // Wiped so that the comparison below passes only if reprojecting computes the value again.
  cam(0).measurements[0].down_neighbour = TooN::Zeros;
  cam(0).reproject_measurements();
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(cam(0).measurements[0].down_neighbour[i], before.down_neighbour[i]);
}

TEST_F(CameraTest, SetIndexRewritesMeasurementsAndObservations) {
  support::measure(map, ids[0], points[0]);
  // With false only the keyframe's own index changes, so its measurement still says 0. With true
  // the measurements and the points' observations are rewritten too.
  cam(0).set_index(5, false);
  EXPECT_EQ(cam(0).measurements[0].camera_index(), 0);
  cam(0).set_index(0, false);
  cam(0).set_index(6, true);
  EXPECT_EQ(cam(0).measurements[0].camera_index(), 6);
  EXPECT_EQ(point(0).observations[0].camera_index, 6);
  EXPECT_EQ(cam(0).measurements[0].level(), 0);
  // Back to the keyframe's real position in the map, without which the invariant check would fail.
  cam(0).set_index(0, true);
  expect_consistent();
}

// The centre is the point the pose maps to the camera's origin.
TEST(CameraCentre, IsThePointAtTheCameraOrigin) {
  const TooN::SE3<double> poses[] = {
      TooN::SE3<double>(),
      TooN::SE3<double>(TooN::SO3<double>(makeVector(0.3, -1.2, 0.7)), makeVector(1.0, -2.0, 3.0)),
      support::look_at(makeVector(0.5, 4.0, -3.0), makeVector(0.0, 0.0, 0.0), makeVector(0.0, -1.0, 0.0)),
  };
  for (const TooN::SE3<double>& pose : poses) {
    const TooN::Vector<3> origin = pose * slam::camera_centre(pose);
    // The product of two vectors is their dot product, so this is the length of what should be a
    // zero vector.
    EXPECT_LT(std::sqrt(origin * origin), 1e-12);
  }
  // The third pose was built with its eye at y = 4, which ties the centre to a known position as
  // well.
  EXPECT_NEAR(slam::camera_centre(poses[2])[1], 4.0, 1e-12);
}

TEST(NearestCentre, FirstOfTheNearestUsableCandidates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Squared distances from the origin are 9, NaN, 1, 1 and 0.25, in this order; the expected
  // distances below are squared too.
  const std::vector<TooN::Vector<3> > centres = {makeVector(3.0, 0.0, 0.0), makeVector(nan, 0.0, 0.0),
                                                 makeVector(0.0, 1.0, 0.0), makeVector(0.0, 0.0, -1.0),
                                                 makeVector(0.5, 0.0, 0.0)};
  const auto centre_of = [&centres](int k) { return centres[k]; };
  struct Case {
    int count;
    int unusable;  // -1: none
    int expected;
    double distance;
  };
  const double none = std::numeric_limits<double>::max();
  const Case cases[] = {
      {0, -1, -1, none},  // no candidates
      {2, 0, -1, none},   // the only other one lies at a NaN distance
      {2, -1, 0, 9.0},    // the NaN candidate never wins
      {4, -1, 2, 1.0},    // equally near: the first
      {4, 2, 3, 1.0},     // an unusable candidate is passed over
      {5, -1, 4, 0.25},
  };
  for (const Case& c : cases) {
    // Starts at 0, a value no case expects, so a call that left it unwritten would be noticed.
    double distance = 0;
    EXPECT_EQ(slam::nearest_centre(c.count, TooN::Zeros, centre_of, [&c](int k) { return k != c.unusable; },
                                   distance),
              c.expected)
        << c.count << " " << c.unusable;
    EXPECT_EQ(distance, c.distance);
    // Where every candidate is usable, the overload without a predicate has to agree.
    if (c.unusable < 0) {
      EXPECT_EQ(slam::nearest_centre(c.count, TooN::Zeros, centre_of, distance), c.expected);
      EXPECT_EQ(distance, c.distance);
    }
  }
}

}  // namespace
