// The tracker's rules one by one, on its implementation: projection, thinning,
// candidate levels, the window search, the quality and outlier rules, gravity.
#include "slam/tracking/tracker_impl.h"

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <TooN/so3.h>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tools/scene/geometry_checks.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/scoped_config.h"
#include "tests/support/strided_image.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/texture.h"

namespace {

using TooN::makeVector;
typedef slam::Tracker::Impl Impl;
typedef slam::Tracker::ProjectedPoint ProjectedPoint;

const TooN::Vector<3> kWorldDown = makeVector(0.0, 0.0, -1.0);  // up is +z

// A tracker on a map with one keyframe at the identity (camera at the origin
// looking along +z), so the tracker's pose is the identity too. Gravity readings
// of the keyframe point along −z of the world. The focal length is a power of
// two, so pixel positions survive the round trip through the world exactly.
struct IdentityMap {
  IdentityMap() : camera(640, 480, 512.0, 512.0, 319.5, 239.5, 0.0), map(boost::make_shared<slam::Map>()) {
    map->add_camera(support::make_keyframe(TooN::SE3<double>(), camera, kWorldDown));
  }

  // A point at the pixel (x, y) of the identity camera, at depth z.
  int add_point_at_pixel(double x, double y, double z, const boost::optional<TooN::Vector<3> >& normal) {
    const TooN::Vector<3> p = makeVector((x - camera.cx) / camera.fx * z, (y - camera.cy) / camera.fy * z, z);
    return map->add_point(normal ? slam::Point(p, *normal) : slam::Point(p), -1);
  }

  vision::CameraModel camera;
  boost::shared_ptr<slam::Map> map;
};

TEST(TrackerCellMask, MarksTheCoarseCellsWithin16Pixels) {
  Impl::CellMask mask(640, 480);
  EXPECT_EQ(mask.columns(), 80);
  EXPECT_EQ(mask.rows(), 60);
  mask.mark(100, 7);  // columns 84/8 .. 116/8, rows (−9)/8 .. 23/8
  for (int r = 0; r < mask.rows(); ++r)
    for (int c = 0; c < mask.columns(); ++c)
      EXPECT_EQ(mask.cell(c, r), c >= 10 && c <= 14 && r <= 2) << c << ", " << r;
  EXPECT_TRUE(mask.is_set(90, 20));
  EXPECT_FALSE(mask.is_set(120, 20));
}

// Projection: the facing test (normal · axis ≤ −0.18), depth, the 4-pixel image
// border, bad points; and the border coverage every point in front adds.
TEST(TrackerProjection, AddIfVisibleCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, y, z;
    double normal_axis_dot;  // NaN: no normal
    bool bad;
    bool projected;
  } cases[] = {
      {320, 240, 2, nan, false, true},   {320, 240, 2, -0.2, false, true}, {320, 240, 2, -0.1, false, false},
      {320, 240, -2, nan, false, false}, {320, 240, 2, nan, true, false},  {3.9, 240, 2, nan, false, false},
      {4.0, 240, 2, nan, false, true},   {636, 240, 2, nan, false, true},  {636.1, 240, 2, nan, false, false},
      {320, 3.9, 2, nan, false, false},  {320, 476, 2, nan, false, true},
  };
  for (const Case& c : cases) {
    support::ScopedConfig config;
    IdentityMap world;
    boost::optional<TooN::Vector<3> > normal;
    if (!std::isnan(c.normal_axis_dot))
      normal = makeVector(std::sqrt(1 - c.normal_axis_dot * c.normal_axis_dot), 0.0, c.normal_axis_dot);
    // A point behind the camera: mirror the one in front.
    const int id = world.add_point_at_pixel(c.x, c.y, std::abs(c.z), normal);
    slam::Point& point = world.map->points[world.map->point_index(id)];
    if (c.z < 0) point.position = -point.position;
    point.bad = c.bad;
    slam::Tracker tracker(world.map);
    std::vector<ProjectedPoint> out;
    slam::impl_of(tracker).add_if_visible(Impl::Projection(tracker.pose(), world.camera), 0, out);
    ASSERT_EQ(out.size(), c.projected ? 1u : 0u) << c.x << ", " << c.y << ", " << c.z;
    if (c.projected) {
      EXPECT_NEAR(out[0].x, c.x, 1e-9);
      EXPECT_NEAR(out[0].y, c.y, 1e-9);
    }
  }
}

TEST(TrackerProjection, BorderCoverageOfPointsInFrontInsideOrNot) {
  support::ScopedConfig config;
  IdentityMap world;
  struct Case {
    double x, y;
    double left, top, right, bottom;
  } cases[] = {
      {320, 240, 0, 0, 0, 0},          // the centre: a = b = 0
      {160, 240, 0.2, 0, 0, 0},        // a = −0.5: full weight on the left
      {560, 60, 0, 0.2, 0.2, 0},       // a = 0.75, b = 0.75
      {-40, 240, 0.0375, 0, 0, 0},     // a = −1.125, outside the image: weight 3 − 2.8125
      {320, 480 - 48, 0, 0, 0, 0.2},   // b = −0.8: weight 3 − 2 = 1
      {320, 240 + 36, 0, 0, 0, 0.1},   // b = −0.15: weight 0.5
  };
  for (const Case& c : cases) world.add_point_at_pixel(c.x, c.y, 2, boost::none);
  slam::Tracker tracker(world.map);
  Impl& impl = slam::impl_of(tracker);
  const Impl::Projection projection(tracker.pose(), world.camera);
  std::vector<ProjectedPoint> out;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    std::fill(impl.border_accumulators, impl.border_accumulators + 4, 0.0);
    impl.add_if_visible(projection, static_cast<int>(i), out);
    EXPECT_NEAR(impl.border_accumulators[0], cases[i].left, 1e-9) << i;
    EXPECT_NEAR(impl.border_accumulators[1], cases[i].top, 1e-9) << i;
    EXPECT_NEAR(impl.border_accumulators[2], cases[i].right, 1e-9) << i;
    EXPECT_NEAR(impl.border_accumulators[3], cases[i].bottom, 1e-9) << i;
  }
}

std::vector<ProjectedPoint> projected_points(const std::vector<TooN::Vector<2> >& pixels) {
  std::vector<ProjectedPoint> points;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const ProjectedPoint p = {static_cast<int>(i), pixels[i][0], pixels[i][1]};
    points.push_back(p);
  }
  return points;
}

std::vector<int> indices(const std::vector<ProjectedPoint>& points) {
  std::vector<int> result;
  for (const ProjectedPoint& p : points) result.push_back(p.point_index);
  return result;
}

TEST(TrackerThinning, FewPointsAreAllTakenInOrder) {
  support::ScopedConfig config;
  IdentityMap world;
  slam::Tracker tracker(world.map);
  std::vector<TooN::Vector<2> > pixels;
  for (int i = 0; i < 10; ++i) pixels.push_back(makeVector(30.0 + 50 * i, 100.0));
  std::vector<ProjectedPoint> out;
  slam::impl_of(tracker).select_search_points(slam::impl_of(tracker).cell_grid, 312, 640, 480, projected_points(pixels), out,
                                      slam::impl_of(tracker).rng);
  EXPECT_EQ(indices(out), std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Fewer places than grid cells: a random subset, without regard to the grid.
TEST(TrackerThinning, FewerPlacesThanCellsTakeARandomSubset) {
  support::ScopedConfig config;
  IdentityMap world;
  slam::Tracker tracker(world.map);
  std::vector<TooN::Vector<2> > pixels(100, makeVector(10.0, 10.0));  // all in one cell
  std::vector<ProjectedPoint> out(292, ProjectedPoint{-1, 0, 0});      // 312 − 292 = 20 places
  slam::impl_of(tracker).select_search_points(slam::impl_of(tracker).cell_grid, 312, 640, 480, projected_points(pixels), out,
                                      slam::impl_of(tracker).rng);
  ASSERT_EQ(out.size(), 312u);
  std::set<int> taken;
  for (size_t i = 292; i < out.size(); ++i) taken.insert(out[i].point_index);
  EXPECT_EQ(taken.size(), 20u);
  EXPECT_GE(*taken.begin(), 0);
  EXPECT_LT(*taken.rbegin(), 100);
}

// With room for two per cell: every lone point of the 23 other cells is taken,
// two of the crowded cell, and the missing places are filled from the crowd.
TEST(TrackerThinning, CellsShareThePlacesAndTheRestComesFromTheOverflow) {
  support::ScopedConfig config;
  IdentityMap world;
  slam::Tracker tracker(world.map);
  Impl& impl = slam::impl_of(tracker);
  std::vector<TooN::Vector<2> > pixels;
  for (int i = 0; i < 300; ++i) pixels.push_back(makeVector(10.0 + i % 50, 10.0 + i / 50));  // cell 0
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 6; ++column)
      if (row || column) pixels.push_back(makeVector(640.0 / 6 * (column + 0.5), 480.0 / 4 * (row + 0.5)));
  const boost::mt11213b before = impl.rng;
  std::vector<ProjectedPoint> out;
  impl.select_search_points(impl.cell_grid, 60, 640, 480, projected_points(pixels), out, impl.rng);
  ASSERT_EQ(out.size(), 60u);
  const std::vector<int> taken = indices(out);
  EXPECT_EQ(std::set<int>(taken.begin(), taken.end()).size(), 60u);
  int crowd = 0;
  for (int i : taken) crowd += i < 300;
  EXPECT_EQ(crowd, 60 - 23);
  // Cell 0's two bucket places come first.
  EXPECT_LT(taken[0], 300);
  EXPECT_LT(taken[1], 300);
  for (int i = 2; i < 25; ++i) EXPECT_GE(taken[i], 300);
  // The tracker's own generator is not advanced by the thinning.
  EXPECT_TRUE(impl.rng == before);
}

// A point with one measurement whose neighbour positions are chosen so that the
// frame (at the identity) sees the area ratio r after the level steps: with the
// measurement on level 0 and a large magnification the search goes to level 4
// and the ratio stays r·256/256; on level 4 with a tiny footprint the template
// level cannot rise above 4 and the ratio stays r.
struct RatioCase {
  double ratio;
  int measurement_level;
  bool watched;
  bool kept;
  int search_level;
};

TEST(TrackerCandidates, AreaRatioBounds) {
  const RatioCase cases[] = {
      {3.99, 0, false, true, 4}, {4.01, 0, false, false, 0}, {4.5, 0, true, true, 4},
      {0.251, 4, false, true, 0}, {0.249, 4, false, false, 0},
  };
  for (const RatioCase& c : cases) {
    support::ScopedConfig config;
    IdentityMap world;
    const double z = 2;
    const int id = world.add_point_at_pixel(319.5, 239.5, z, boost::none);
    // det = (f·δ/z)² · 4^Ls must be the ratio before the level steps.
    const double before_steps = c.measurement_level == 0 ? c.ratio * 256 : c.ratio;
    const double side = std::sqrt(before_steps / std::pow(4.0, c.measurement_level));
    const double delta = side * z / world.camera.fx;
    slam::Measurement m(10, 10, c.measurement_level, id);
    const TooN::Vector<3> p = world.map->points[0].position;
    for (int i = 0; i < 3; ++i) {
      m.right_neighbour[i] = static_cast<float>(p[i] + (i == 0 ? delta : 0));
      m.down_neighbour[i] = static_cast<float>(p[i] + (i == 1 ? delta : 0));
    }
    world.map->cameras[0].add_measurement(m);
    slam::Tracker tracker(world.map);
    Impl& impl = slam::impl_of(tracker);
    impl.frame_count = 7;
    impl.search_list.assign(1, ProjectedPoint{0, 319.5, 239.5});
    world.map->points[0].marks[0] = world.map->points[0].marks[1] = 1;
    impl.make_candidates(world.camera, c.watched ? 0 : -1);
    int count = 0, level = -1;
    for (int l = 0; l < 5; ++l)
      if (!impl.level_candidates[l].empty()) {
        count += static_cast<int>(impl.level_candidates[l].size());
        level = l;
      }
    EXPECT_EQ(count, c.kept ? 1 : 0) << "ratio " << c.ratio;
    if (!c.kept) continue;
    EXPECT_EQ(level, c.search_level);
    const slam::Tracker::Candidate& candidate = impl.level_candidates[level][0];
    EXPECT_EQ(candidate.point_id, id);
    EXPECT_EQ(candidate.keyframe, &world.map->cameras[0]);
    EXPECT_EQ(candidate.measurement_index, 0);
    EXPECT_FALSE(candidate.found);
    EXPECT_EQ(world.map->points[0].extra_3, 7);
    EXPECT_EQ(world.map->points[0].marks[0], 0);
    EXPECT_EQ(world.map->points[0].marks[1], 0);
  }
}

TEST(TrackerSearch, UniquenessRule) {
  struct Case {
    int best, second;
    bool unique;
  } cases[] = {
      {900, 1000, true}, {901, 1000, false}, {0, 1, true}, {5, 5, false}, {0, 0, false},
      {INT_MAX, INT_MAX, false},  // an empty window
      {100, INT_MAX, true},       // nothing outside the 3x3 of the best
  };
  for (const Case& c : cases)
    EXPECT_EQ(Impl::is_unique(c.best, c.second, 0.9), c.unique) << c.best << " / " << c.second;
}

// The parabola step through three scores; three equal scores (a flat minimum)
// must not divide by zero, and the step never leaves ±0.5. Scores that bend
// the other way (a negative denominator: the centre is no minimum) give no step.
TEST(TrackerSearch, ParabolaOffset) {
  struct Case {
    int left, centre, right;
    double offset;
  } cases[] = {
      {200, 100, 200, 0.0}, {300, 100, 200, 0.5 * 100 / 300}, {100, 100, 300, -0.5},
      {7, 7, 7, 0.0},       {0, 0, 0, 0.0},                    {150, 100, 100, 0.5},
      // Negative denominators: the vertex formula would give 1/6, −1/6 and 0.5.
      {100, 300, 200, 0.0}, {250, 300, 200, 0.0},              {300, 400, 400, 0.0},
  };
  for (const Case& c : cases) {
    const double offset = Impl::parabola_offset(c.left, c.centre, c.right);
    EXPECT_NEAR(offset, c.offset, 1e-12) << c.left << " " << c.centre << " " << c.right;
    EXPECT_LE(std::abs(offset), 0.5);
  }
}

// A window scan scores exactly what the plain patch SSD gives at every position
// (random images, odd strides), and finds the first lowest score in column order.
TEST(TrackerSearch, WindowScoresEqualThePlainSsd) {
  std::mt19937 random(5);
  for (int round = 0; round < 20; ++round) {
    support::StridedImage source(24, 24, 27), image(60, 50, 61 + round);
    support::fill_random(source, random);
    support::fill_random(image, random);
    vision::WarpedPatch patch;
    ASSERT_TRUE(patch.sample(source.view(), makeVector(11.0, 12.0), TooN::Identity));
    std::vector<int> buffer;
    Impl::WindowScan scan;
    Impl::scan_window(patch, image.view(), 5, 55, 5 + round, 45, buffer, scan);
    const int rows = 45 - (5 + round) + 1;
    int best = INT_MAX, bx = -1, by = -1;
    for (int x = 5; x <= 55; ++x)
      for (int y = 5 + round; y <= 45; ++y) {
        const int s = vision::patch_ssd_8x8_scalar(patch, image.view(), x, y);
        ASSERT_EQ(buffer[(x - 5) * rows + (y - 5 - round)], s);
        if (s < best) {
          best = s;
          bx = x;
          by = y;
        }
      }
    EXPECT_EQ(scan.best, best);
    EXPECT_EQ(scan.best_x, bx);
    EXPECT_EQ(scan.best_y, by);
  }
}

TEST(TrackerSearch, FlatScoresAreNotUnique) {
  vision::Image<unsigned char> image(40, 40);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) image(x, y) = 90;
  std::mt19937 random(3);
  support::StridedImage source(16, 16, 16);
  support::fill_random(source, random);
  vision::WarpedPatch patch;
  ASSERT_TRUE(patch.sample(source.view(), makeVector(8.0, 8.0), TooN::Identity));
  std::vector<int> buffer;
  Impl::WindowScan scan;
  Impl::scan_window(patch, image, 10, 20, 10, 20, buffer, scan);
  EXPECT_EQ(scan.best_x, 10);  // the first of equal scores
  EXPECT_EQ(scan.best_y, 10);
  EXPECT_EQ(scan.best, scan.second);
  EXPECT_FALSE(Impl::is_unique(scan.best, scan.second, 0.9));
  EXPECT_EQ(Impl::parabola_offset(scan.around[1][0], scan.around[1][1], scan.around[1][2]), 0.0);

  Impl::scan_window(patch, image, 12, 11, 10, 20, buffer, scan);  // empty window
  EXPECT_EQ(scan.best, INT_MAX);
  EXPECT_FALSE(Impl::is_unique(scan.best, scan.second, 0.9));
}

// The true match lies one column left of the window: the score computed there
// is below the best and stands in as the best, so the parabola step stays
// within half a pixel of the best position instead of running off.
TEST(TrackerSearch, LowerScoreJustOutsideTheWindowKeepsTheStepInside) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    vision::Image<unsigned char> image(48, 48);
    support::fill_texture(image, seed);
    vision::WarpedPatch patch;
    ASSERT_TRUE(patch.sample(image, makeVector(20.0, 24.0), TooN::Identity));
    std::vector<int> buffer;
    Impl::WindowScan scan;
    Impl::scan_window(patch, image, 21, 30, 24, 24, buffer, scan);
    ASSERT_EQ(scan.best_x, 21);  // the smooth texture's scores fall towards the match
    ASSERT_GT(scan.best, 0);
    EXPECT_EQ(scan.around[1][0], scan.best);  // the outside score (0) is not kept
    EXPECT_GE(scan.around[1][2], scan.best);
    const double x = scan.best_x + Impl::parabola_offset(scan.around[1][0], scan.around[1][1], scan.around[1][2]);
    EXPECT_GE(x, scan.best_x - 0.5);
    EXPECT_LE(x, scan.best_x + 0.5);
  }
}

// The pose steps after a pass: max(min_final_pose_update_iterations, 15), 15
// more when re-initialising, then final_pose_update's one. They are counted on
// the pose itself: every step is damped so hard that each one still moves it,
// and all of them use the same variance bounds, so the tracker's pose is the
// pose after exactly one number of plain optimizer steps from the same start.
TEST(TrackerPose, FinalStepCounts) {
  struct Case {
    int minimum;
    bool reinitializing;
    int steps;  // final steps, without final_pose_update's
  } cases[] = {{10, false, 15}, {20, false, 20}, {10, true, 30}, {20, true, 35}, {0, false, 15}};
  const double lambda = 20;
  const double min_variance = 1e-8, max_variance = 0.1;  // the search's upper bound
  for (const Case& c : cases) {
    support::ScopedConfig config("slam.tracker.min_final_pose_update_iterations", std::to_string(c.minimum));
    IdentityMap world;
    // Points on a 6x5 grid of pixels, 2 to 3 m deep, seen exactly by the
    // keyframe's camera at the identity.
    for (int i = 0; i < 30; ++i)
      world.add_point_at_pixel(80 + 100 * (i % 6), 60 + 90 * (i / 6), 2 + 0.2 * (i % 5), boost::none);
    slam::Tracker tracker(world.map);
    Impl& impl = slam::impl_of(tracker);
    for (const slam::Point& point : world.map->points) {
      const TooN::Vector<3>& p = point.position;
      impl.optimizer.measurements.push_back({makeVector(p[0] / p[2], p[1] / p[2]), 1.0, 1.0, &point});
    }
    // Fewer matches than certain tracking needs: the damped steps alone, no
    // Levenberg-Marquardt steps after them.
    impl.num_inliers_for_certain_tracking = 31;
    impl.accepted_per_level = {30, 0, 0, 0, 0};
    impl.keyframe_counts = {30};
    impl.min_inlier_variance = min_variance;
    impl.max_inlier_variance = max_variance;
    // 2 cm and about a degree away from the truth.
    const TooN::SE3<double> start = TooN::SE3<double>::exp(TooN::makeVector(0.02, -0.01, 0.01, 0.01, 0.015, -0.005));
    impl.pose = start;
    const Impl::Frame frame = {nullptr, &world.camera, boost::none, boost::none, nullptr};
    Impl::Pass pass = Impl::Pass();
    pass.reinitializing = c.reinitializing;
    pass.lambda = lambda;
    impl.final_update(frame, pass);

    slam::PoseOptimizer plain;
    plain.measurements = impl.optimizer.measurements;
    std::vector<TooN::Vector<2> > residuals;
    std::vector<double> jacobians;
    slam::SquaredResiduals squared;
    TooN::SE3<double> pose = start;
    int count = 0;
    for (; count <= 60 && support::pose_distance(pose, impl.pose) != 0; ++count)
      plain.build_system(lambda, min_variance, max_variance, boost::none, pose, residuals, jacobians, squared);
    EXPECT_EQ(count, c.steps + 1) << "minimum " << c.minimum << (c.reinitializing ? ", re-initialising" : "");
    EXPECT_GT(support::pose_distance(pose, TooN::SE3<double>()), 1e-4);  // still on its way
  }
}

// The quality rules with a closest keyframe and no gravity: 18 inliers or more
// make the reprojection error decide alone; fewer need 15 inliers or 3 good
// frames, at least 5 inliers and more than half of the accepted matches.
TEST(TrackerQuality, InlierAndResidualRules) {
  struct Case {
    int inliers, accepted, good_frames;
    double error_px;
    bool good;
  } cases[] = {
      {20, 20, 0, 0.99, true},  {20, 100, 0, 0.99, true}, {20, 20, 0, 1.0, false}, {18, 40, 0, 0.5, true},
      {12, 20, 2, 0.5, false},  {12, 20, 3, 0.5, true},   {15, 29, 0, 0.5, true},  {15, 30, 0, 0.5, false},
      {4, 5, 9, 0.5, false},    {5, 9, 9, 0.5, true},     {12, 20, 3, 1.2, false}, {0, 0, 9, 0.1, false},
  };
  for (const Case& c : cases) {
    support::ScopedConfig config;
    IdentityMap world;
    slam::Tracker tracker(world.map);
    Impl& impl = slam::impl_of(tracker);
    impl.num_inliers = c.inliers;
    impl.accepted_per_level = {c.accepted, 0, 0, 0, 0};
    impl.num_good_frames = c.good_frames;
    impl.reprojection_error_px = c.error_px;
    EXPECT_EQ(impl.is_tracking_good(boost::none), c.good)
        << c.inliers << " of " << c.accepted << ", " << c.good_frames << " good frames, " << c.error_px << " px";
    impl.closest_keyframe_id = -1;
    EXPECT_FALSE(impl.is_tracking_good(boost::none));
  }
}

// The gravity test: the device gravity carried into the world must point along
// −up. Its squared disagreement e counts half in normal frames and fully after
// reset_pose, against 0.0024; a fast turn (|ω|² ≥ 1) skips the test.
TEST(TrackerQuality, GravityTestInBothModes) {
  struct Case {
    double tilt;  // radians between the reading and the map's down direction
    bool reinitialize;
    double turn_rate;
    bool good;
  } cases[] = {
      {0.03, false, 0, true},  {0.03, true, 0, true},   {0.06, false, 0, true}, {0.06, true, 0, false},
      {0.08, false, 0, false}, {0.08, true, 0, false},  {0.3, false, 1.1, true}, {0.3, false, 0.9, false},
  };
  for (const Case& c : cases) {
    support::ScopedConfig config;
    IdentityMap world;
    slam::Tracker tracker(world.map);
    Impl& impl = slam::impl_of(tracker);
    impl.num_inliers = 40;
    impl.accepted_per_level = {40, 0, 0, 0, 0};
    impl.reprojection_error_px = 0.5;
    impl.reinitialize = c.reinitialize;
    impl.velocity[3] = c.turn_rate;
    const TooN::Vector<3> gravity = makeVector(std::sin(c.tilt), 0.0, -std::cos(c.tilt));  // identity pose
    EXPECT_EQ(impl.is_tracking_good(gravity), c.good) << c.tilt << (c.reinitialize ? " reinitialising" : "");
  }
}

// An unconfirmed pose is confirmed only when its inliers are at least 30 % of
// the points it searched, and the camera's down direction lies within 15
// degrees of the reading (when the frame has one and the map an up direction).
TEST(TrackerQuality, ConfirmationOfAnUnconfirmedPose) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int inliers, searched;
    double tilt_degrees;  // of the reading against the map's down direction
    bool reading;         // the frame has a reading at all
    bool confirmed;
  } cases[] = {
      {30, 100, 0, true, true},   {29, 100, 0, true, false},  {0, 0, 0, true, true},
      {90, 100, 14.9, true, true}, {90, 100, 15.1, true, false}, {90, 100, 60, false, true},
      {20, 100, 20, true, false},
  };
  for (const Case& c : cases) {
    support::ScopedConfig config;
    IdentityMap world;
    slam::Tracker tracker(world.map);
    Impl& impl = slam::impl_of(tracker);
    impl.num_inliers = c.inliers;
    Impl::Pass pass = {};
    pass.searched = c.searched;
    const double a = c.tilt_degrees * M_PI / 180;
    // The identity camera looks along +z, the world's up is +z: its down
    // direction in the camera frame is (0, 0, −1).
    const TooN::Vector<3> reading =
        c.reading ? makeVector(std::sin(a), 0.0, -std::cos(a)) : makeVector(nan, nan, nan);
    EXPECT_EQ(impl.confirms_unconfirmed_pose(pass, reading), c.confirmed)
        << c.inliers << " of " << c.searched << ", tilt " << c.tilt_degrees;
  }
  // A reading of length zero, or a map without an up direction, tests the
  // inliers alone.
  support::ScopedConfig config;
  IdentityMap world;
  slam::Tracker tracker(world.map);
  Impl& impl = slam::impl_of(tracker);
  impl.num_inliers = 50;
  Impl::Pass pass = {};
  pass.searched = 100;
  EXPECT_TRUE(impl.confirms_unconfirmed_pose(pass, TooN::Zeros));
  world.map->cameras[0].gravity_acceleration = makeVector(nan, nan, nan);
  ++world.map->version;
  EXPECT_TRUE(impl.confirms_unconfirmed_pose(pass, makeVector(1.0, 0.0, 0.0)));
}

// After lost frames: a frame tracked within 0.15 s of the last tracked one
// takes the motion since then as its velocity (only the translation when a
// gyroscope gives the rotation); after a longer gap, or when still lost, the
// velocity is zero; after reset_pose it is zero as well.
TEST(TrackerVelocity, AfterALoss) {
  const TooN::SE3<double> last = TooN::SE3<double>::exp(makeVector(0.1, 0.0, 0.2, 0.0, 0.05, 0.0));
  const TooN::Vector<6> motion = makeVector(0.02, -0.01, 0.005, 0.01, -0.02, 0.004);  // over the gap
  struct Case {
    double gap;
    bool tracking;
    bool gyro;
    bool reinitialize;
    bool measured;
  } cases[] = {
      {2.0 / 30, true, false, false, true}, {0.15, true, false, false, true}, {0.16, true, false, false, false},
      {2.0 / 30, false, false, false, false}, {2.0 / 30, true, true, false, true}, {2.0 / 30, true, false, true, false},
  };
  for (const Case& c : cases) {
    support::ScopedConfig config;
    IdentityMap world;
    slam::Tracker tracker(world.map);
    Impl& impl = slam::impl_of(tracker);
    impl.after_loss = true;
    impl.tracking = c.tracking;
    impl.reinitialize = c.reinitialize;
    impl.last_tracked_pose = last;
    impl.time_since_tracked = c.gap;
    impl.pose = TooN::SE3<double>::exp(motion) * last;
    const TooN::Vector<3> rate = makeVector(0.3, 0.2, 0.1);
    impl.velocity = makeVector(9.0, 9.0, 9.0, 0.3, 0.2, 0.1);
    boost::optional<TooN::Vector<3> > gyro;
    if (c.gyro) gyro = rate;
    impl.update_velocity(gyro, false, 1.0 / 30, true);
    for (int i = 0; i < 6; ++i) {
      double expected = c.measured ? motion[i] / c.gap : 0.0;
      if (c.gyro && i >= 3 && !c.reinitialize) expected = rate[i - 3];
      EXPECT_NEAR(impl.velocity[i], expected, 1e-9) << "gap " << c.gap << ", component " << i;
    }
  }
}

// A point observed more than 10 times, more than half of them as an outlier,
// while the pose fits well (variance < 1e-5), is marked bad unless kept.
TEST(TrackerQuality, OutlierRule) {
  struct Case {
    int observations, outliers;
    double pose_variance;
    bool keep;
    bool bad;
  } cases[] = {
      {11, 6, 1e-6, false, true}, {11, 5, 1e-6, false, false}, {10, 6, 1e-6, false, false},
      {11, 6, 2e-5, false, false}, {11, 6, 1e-6, true, false},  {30, 16, 0, false, true},
  };
  for (const Case& c : cases) {
    support::ScopedConfig config;
    IdentityMap world;
    const int id = world.add_point_at_pixel(300, 200, 2, boost::none);
    support::add_keyframe(*world.map, TooN::SE3<double>(), world.camera);
    support::measure(*world.map, world.map->cameras[0].id, id);
    support::measure(*world.map, world.map->cameras[1].id, id);
    slam::Tracker tracker(world.map);
    Impl& impl = slam::impl_of(tracker);
    impl.pose_variance = c.pose_variance;
    slam::Point& point = world.map->points[0];
    point.keep = c.keep;
    for (int i = 0; i < c.observations; ++i)
      impl.record_statistics(point, i >= c.outliers, makeVector(0.001 * (i % 3), 0.002));
    EXPECT_EQ(point.bad, c.bad) << c.observations << " / " << c.outliers;
    EXPECT_EQ(world.map->cameras[0].measurements[0].is_outlier(), c.bad);
    ASSERT_GE(impl.point_statistics.size(), static_cast<size_t>(id + 1));
    const slam::Tracker::PointStatistics& s = impl.point_statistics[id];
    EXPECT_EQ(s.count, c.observations);
    EXPECT_EQ(s.outliers, c.outliers);
    double mean = 0;
    for (int i = 0; i < c.observations; ++i) mean += std::pow(0.001 * (i % 3), 2) + 0.002 * 0.002;
    EXPECT_NEAR(s.mean_squared_residual, mean / c.observations, 1e-15);
  }
}

// align_to_gravity turns the pose about its centre until the reading, carried
// into the world, points along −up; readings without a direction change nothing.
TEST(TrackerGravity, AlignToGravity) {
  support::ScopedConfig config;
  IdentityMap world;
  slam::Tracker tracker(world.map);
  Impl& impl = slam::impl_of(tracker);
  const TooN::Vector<3> up = world.map->up_direction();
  ASSERT_NEAR(TooN::norm(up - makeVector(0.0, 0.0, 1.0)), 0, 1e-12);
  const TooN::SE3<double> start(TooN::SO3<double>::exp(makeVector(0.2, -0.4, 0.1)), makeVector(0.3, 0.1, 2.0));
  const TooN::Vector<3> centre = -(start.get_rotation().inverse() * start.get_translation());
  const TooN::Vector<3> readings[] = {
      TooN::SO3<double>::exp(makeVector(0.1, 0.05, 0.3)) * kWorldDown,
      start.get_rotation() * -kWorldDown,  // upside down: turned by half a turn
      makeVector(0.3, -0.2, 0.9),
  };
  for (const TooN::Vector<3>& g : readings) {
    impl.pose = start;
    impl.align_to_gravity(g);
    EXPECT_NEAR(TooN::norm(TooN::unit(impl.pose.get_rotation().inverse() * g) + up), 0, 1e-9);
    EXPECT_NEAR(TooN::norm(-(impl.pose.get_rotation().inverse() * impl.pose.get_translation()) - centre), 0, 1e-9);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TooN::Vector<3> no_direction[] = {TooN::Zeros, makeVector(nan, 0.0, 1.0)};
  for (const TooN::Vector<3>& g : no_direction) {
    impl.pose = start;
    impl.align_to_gravity(g);
    EXPECT_EQ(TooN::norm(impl.pose.ln() - start.ln()), 0.0);
  }
}

// The closest keyframe of the last pass: found candidates vote, by point id, for
// every keyframe that observes their point; the lowest index wins ties.
TEST(TrackerClosestKeyframe, FoundCandidatesVoteByPointId) {
  support::ScopedConfig config;
  IdentityMap world;
  for (int i = 0; i < 2; ++i) world.map->add_camera(support::make_keyframe(TooN::SE3<double>(), world.camera, kWorldDown));
  const int p0 = world.add_point_at_pixel(100, 100, 2, boost::none);
  const int p1 = world.add_point_at_pixel(200, 100, 2, boost::none);
  const int p2 = world.add_point_at_pixel(300, 100, 2, boost::none);
  const int observers[3][3] = {{1, 1, 0}, {0, 1, 1}, {0, 1, 0}};  // [point][keyframe]
  const int ids[3] = {p0, p1, p2};
  for (int p = 0; p < 3; ++p)
    for (int k = 0; k < 3; ++k)
      if (observers[p][k]) support::measure(*world.map, world.map->cameras[k].id, ids[p]);
  slam::Tracker tracker(world.map);
  Impl& impl = slam::impl_of(tracker);
  const auto candidate = [](int id, bool found) {
    slam::Tracker::Candidate c = slam::Tracker::Candidate();
    c.point_id = id;
    c.found = found;
    return c;
  };
  struct Case {
    std::vector<slam::Tracker::Candidate> level0, level3;
    int closest;
  } cases[] = {
      {{candidate(p0, true), candidate(p1, true)}, {candidate(p2, true)}, 1},
      {{candidate(p0, true)}, {}, 0},                          // a tie of 0 and 1
      {{candidate(p1, true), candidate(p0, false)}, {}, 1},    // 1 and 2 tie; not found votes nothing
      {{candidate(p0, false)}, {candidate(999, true)}, -1},    // no votes (999 is no point)
  };
  for (const Case& c : cases) {
    for (std::vector<slam::Tracker::Candidate>& list : impl.level_candidates) list.clear();
    impl.level_candidates[0] = c.level0;
    impl.level_candidates[3] = c.level3;
    EXPECT_EQ(impl.find_closest_keyframe(*world.map), c.closest);
  }
}

}  // namespace
