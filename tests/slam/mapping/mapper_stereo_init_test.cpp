// The stereo initialisation's map building (initialize_from_stereo), run on the
// test's thread; the worker thread is in mapper_stereo_init_threaded_test.cpp.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "config/debug_settings.h"
#include "slam/mapping/basic_initializer.h"
#include "slam/mapping/mapper.h"
#include "slam/tracking/relocalizer.h"
#include "tests/support/initialisation.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/scene.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/sequence.h"
#include "tests/support/mapper_test_access.h"

namespace {

typedef boost::shared_ptr<slam::Map> MapPtr;

MapPtr initialise(slam::Mapper& mapper, const TooN::SE3<double>& pose) {
  const support::TwoViewInitialisation& init = support::sideways_initialisation();
  return mapper.initialize_from_stereo(init.camera, init.correspondences, init.corner_ids, init.reference,
                                       init.current, pose, init.reference_gravity, init.current_gravity, false);
}

MapPtr initialise(slam::Mapper& mapper) { return initialise(mapper, support::sideways_initialisation().pose); }

class PointSearchOff {
 public:
  PointSearchOff() { slam::debug_settings.point_search_disabled = true; }
  ~PointSearchOff() { slam::debug_settings.point_search_disabled = false; }
};

TEST(MapperStereoInit, TwoViewsOfTheSidewaysWalk) {
  support::ScopedBaseConfig config;
  const support::TwoViewInitialisation& init = support::sideways_initialisation();
  ASSERT_GE(init.frame, 0);
  slam::Mapper mapper;
  const MapPtr map = initialise(mapper);
  ASSERT_TRUE(map);
  EXPECT_FALSE(slam::MapperTestAccess(mapper).working_map);  // the worker installs the new map itself
  ASSERT_EQ(map->cameras.size(), 2u);
  const slam::Camera& a = map->cameras[0];
  const slam::Camera& b = map->cameras[1];
  EXPECT_TRUE(a.fixed);
  EXPECT_FALSE(b.fixed);
  EXPECT_LT(TooN::norm(a.pose.ln()), 1e-12);
  EXPECT_TRUE(map->relocalization_uses_gravity);
  EXPECT_EQ(map->version, 2);  // 1, then raised by the scaling
  EXPECT_GT(map->points.size(), 10 * init.correspondences.size());
  EXPECT_GT(map->relocalizer->memory_usage(), 0);
  EXPECT_EQ(support::map_invariant_violations(*map), "");

  // Scaled so that the dominant plane's point lies at distance 1.
  const boost::optional<vision::Plane> plane = map->dominant_plane();
  ASSERT_TRUE(plane);
  EXPECT_NEAR(TooN::norm(plane->point), 1.0, 1e-6);

  // Against the scene: the map is the reference camera's frame at some scale
  // (taken as the median ratio of the depths). Two views 14 cm apart leave
  // about a tenth of the points (coarse-level ones) beyond 1 % of their depth.
  const support::Sequence& sequence = support::sideways_sequence();
  const TooN::SE3<double> reference = sequence.frame(init.reference_frame).pose;
  std::vector<std::pair<double, double> > depths;  // (map, scene)
  for (const slam::Point& point : map->points) {
    const TooN::Vector<2> pixel = init.camera.project(point.position);
    TooN::Vector<3> hit, normal;
    int plane_index = -1;
    if (!sequence.scene().point_at(reference, init.camera, pixel, hit, normal, plane_index)) continue;
    depths.push_back(std::make_pair(point.position[2], (reference * hit)[2]));
  }
  std::vector<double> ratios;
  for (const std::pair<double, double>& d : depths) ratios.push_back(d.first / d.second);
  std::sort(ratios.begin(), ratios.end());
  ASSERT_GT(ratios.size(), 100u);
  const double scale = ratios[ratios.size() / 2];
  int within_1 = 0, within_3 = 0;
  for (const std::pair<double, double>& d : depths) {
    const double error = std::abs(d.first / scale - d.second) / d.second;
    within_1 += error <= 0.01;
    within_3 += error <= 0.03;
  }
  const int compared = static_cast<int>(depths.size());
  EXPECT_GE(within_1, 0.85 * compared) << "of " << compared;
  EXPECT_GE(within_3, 0.97 * compared) << "of " << compared;
}

// Steps the basic initializer over the sequence's frames, as the analyzer
// does, until it accepts a pair; `k` ends one past the accepting frame.
boost::optional<TooN::SE3<double> > accept_pair(slam::BasicInitializer& initializer, const support::Sequence& sequence,
                                                int& k) {
  boost::optional<TooN::SE3<double> > accepted;
  for (k = 0; k < sequence.size() && !accepted; ++k)
    accepted = initializer.process(sequence.pyramid(k), sequence.camera(), sequence.frame(k).gravity, boost::none,
                                   support::Sequence::kFrameInterval);
  return accepted;
}

// A start pressed while the camera already moves: the evaluation's slow walk
// (a hand's tremor on a 45 cm glide sideways over the scene's floor and boxes
// from 1.44 m, easing in over two seconds), started on its tenth frame. The
// pose is measured from all the ninety-odd flagged tracks, and the first map
// is built from all of them, not only from the dozen or so that pass the
// acceptance's parallax test. A map of those few (near points in one part of
// the image) leaves its first adjustment free to turn the pose: with the
// 0.08 rad of parallax the start once asked for, by 25 degrees, with depths a
// third off the baseline's scale, which the first adjustment with a third
// keyframe then reconciled by changing the map's scale by about a quarter.
TEST(MapperStereoInit, TheFirstMapKeepsThePoseOfAllTracks) {
  support::ScopedBaseConfig config;
  const support::Sequence sequence = support::evaluation_stretch("slow", 1, 10, 40);
  slam::BasicInitializer initializer;
  int k = 0;
  const boost::optional<TooN::SE3<double> > accepted = accept_pair(initializer, sequence, k);
  ASSERT_TRUE(accepted) << "no acceptance";
  const TooN::SE3<double> truth = sequence.frame(k - 1).pose * sequence.frame(0).pose.inverse();
  const auto direction_error = [&truth](const TooN::SE3<double>& pose) {
    const TooN::Vector<3> a = pose.get_translation(), b = truth.get_translation();
    return std::acos(std::min(1.0, (a * b) / std::sqrt((a * a) * (b * b)))) * 180 / M_PI;
  };
  ASSERT_LT(direction_error(*accepted), 1.0);
  EXPECT_GT(initializer.correspondences().size(), 50u);

  slam::Mapper mapper;
  const MapPtr map = mapper.initialize_from_stereo(
      sequence.camera(), initializer.correspondences(), initializer.corner_ids(), initializer.reference_image(),
      sequence.pyramid(k - 1), *accepted, initializer.start_gravity(), sequence.frame(k - 1).gravity, false);
  ASSERT_TRUE(map);
  const TooN::SE3<double>& b = map->cameras[1].pose;
  EXPECT_LT(direction_error(b), 1.0) << "accepted at frame " << k - 1 << " with "
                                     << initializer.correspondences().size() << " tracks";
  EXPECT_LT(TooN::norm((b.get_rotation() * truth.get_rotation().inverse()).ln()) * 180 / M_PI, 0.3);

  // The scale of the map's depths (median ratio against the scene's) against
  // that of its baseline.
  const TooN::SE3<double> reference = sequence.frame(0).pose;
  std::vector<double> ratios;
  for (const slam::Point& point : map->points) {
    const TooN::Vector<2> pixel = sequence.camera().project(point.position);
    TooN::Vector<3> hit, normal;
    int plane_index = -1;
    if (!sequence.scene().point_at(reference, sequence.camera(), pixel, hit, normal, plane_index)) continue;
    ratios.push_back(point.position[2] / (reference * hit)[2]);
  }
  ASSERT_GT(ratios.size(), 100u);
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  const double depth_scale = ratios[ratios.size() / 2];
  const double baseline_scale = TooN::norm(b.get_translation()) / TooN::norm(truth.get_translation());
  EXPECT_NEAR(depth_scale / baseline_scale, 1.0, 0.03);
}

// The first map of a stretch of an evaluation sequence, as the analyzer makes
// it: the basic initializer stepped over the frames until it accepts, then
// the stereo initialisation, then the planes afresh on the map scaled to a
// plane distance of 1, as the worker does once the map is published. Null
// when no pair was accepted or no map was built.
MapPtr first_map(const support::Sequence& sequence) {
  slam::BasicInitializer initializer;
  int k = 0;
  const boost::optional<TooN::SE3<double> > accepted = accept_pair(initializer, sequence, k);
  if (!accepted) return MapPtr();
  slam::Mapper mapper;
  const MapPtr map = mapper.initialize_from_stereo(
      sequence.camera(), initializer.correspondences(), initializer.corner_ids(), initializer.reference_image(),
      sequence.pyramid(k - 1), *accepted, initializer.start_gravity(), sequence.frame(k - 1).gravity, false);
  if (!map) return map;
  map->clear_planes();
  map->update_planes(k);
  return map;
}

// A start while walking around a table: the first map has two levels (the
// table's top with the things on it, and the floor around and under it), and
// its points carry depth errors along the viewing rays. Its first plane is a
// plane of the scene, level with gravity as the next planes must be: a slab
// tilted towards the camera through the top, the things on it and the floor
// beyond can hold more of the points than the top does, and a tilted first
// plane makes the validation throw a good map away.
TEST(MapperStereoInit, TheFirstPlaneOfAMapOfTwoLevelsIsLevel) {
  support::ScopedBaseConfig config;
  int maps = 0;
  for (const int start : {10, 20, 40, 60}) {
    for (unsigned seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE("start " + std::to_string(start) + ", seed " + std::to_string(seed));
      const support::Sequence sequence = support::evaluation_stretch("table", seed, start, 45);
      const MapPtr map = first_map(sequence);
      if (!map) continue;
      ++maps;
      ASSERT_TRUE(map->dominant_plane());
      // The world's up in the map (its frame is the reference camera's).
      const TooN::Vector<3> up = sequence.frame(0).pose.get_rotation() * support::world_up();
      const double c = std::fabs(map->dominant_plane()->normal * up);
      EXPECT_TRUE(c > std::cos(6 * M_PI / 180) || c < std::sin(6 * M_PI / 180))
          << "the first plane's normal is " << std::acos(c) * 180 / M_PI << " degrees from the vertical";
    }
  }
  EXPECT_GE(maps, 6) << "too few starts made a map: little was tested";
}

// A desk walk over a board that slopes up away from the camera and fills most
// of the view: the first plane is the board, whatever its slope, so that the
// world frame sits on the surface the user sees (its y the board's normal,
// its origin on the board). Its points lie at their noise from the board's
// plane, unlike a slab's through surfaces at several heights.
TEST(MapperStereoInit, TheFirstPlaneOfASlopingBoardIsTheBoard) {
  support::ScopedBaseConfig config;
  for (const int slope : {15, 30, 45}) {
    for (const int start : {5, 20}) {
      const std::string name = "slope" + std::to_string(slope);
      SCOPED_TRACE(name + ", start " + std::to_string(start));
      const support::Sequence sequence = support::evaluation_stretch(name, 1, start, 40);
      const MapPtr map = first_map(sequence);
      ASSERT_TRUE(map) << "no first map";
      const boost::optional<vision::Plane> plane = map->dominant_plane();
      ASSERT_TRUE(plane);
      // The board in the map's frame, the reference camera's (frame 0).
      const TooN::SE3<double> reference = sequence.frame(0).pose;
      const support::SlopeBoard board = support::slope_board(slope);
      const TooN::Vector<3> normal = reference.get_rotation() * board.normal;
      const TooN::Vector<3> point = reference * board.centre;
      EXPECT_LT(std::acos(std::min(1.0, std::fabs(plane->normal * normal))) * 180 / M_PI, 3.0);
      // The map's scale: the median ratio of the points' depths to the
      // scene's along their rays.
      std::vector<double> ratios;
      for (const slam::Point& p : map->points) {
        TooN::Vector<3> hit, hit_normal;
        int plane_index = -1;
        if (sequence.scene().point_at(reference, sequence.camera(), sequence.camera().project(p.position), hit,
                                      hit_normal, plane_index))
          ratios.push_back((reference * hit)[2] / p.position[2]);
      }
      ASSERT_GT(ratios.size(), 100u);
      std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
      const double metres = ratios[ratios.size() / 2];
      EXPECT_LT(std::fabs((metres * plane->point - point) * normal), 0.010) << "the plane's point off the board (m)";
    }
  }
}

TEST(MapperStereoInit, Failures) {
  support::ScopedBaseConfig config;
  {
    SCOPED_TRACE("zero translation: nothing built");
    slam::Mapper mapper;
    slam::MapperTestAccess access(mapper);
    const MapPtr working = boost::make_shared<slam::Map>();
    mapper.set_map(working, false, false);
    const size_t maps = access.map_registry.size();
    const size_t pyramids = access.pyramid_registry.size();
    EXPECT_FALSE(initialise(mapper, TooN::SE3<double>(support::sideways_initialisation().pose.get_rotation(),
                                                      TooN::makeVector(0.0, 0.0, 0.0))));
    EXPECT_EQ(access.map_registry.size(), maps);
    EXPECT_EQ(access.pyramid_registry.size(), pyramids);
    EXPECT_EQ(access.working_map, working);
  }
  {
    SCOPED_TRACE("too few points");
    config.set("slam.mapper.min_points_in_map", "100000");
    slam::Mapper mapper;
    const MapPtr working = boost::make_shared<slam::Map>();
    mapper.set_map(working, false, false);
    EXPECT_FALSE(initialise(mapper));
    EXPECT_EQ(slam::MapperTestAccess(mapper).working_map, working);
    config.set("slam.mapper.min_points_in_map", "8");
  }
}

// One adjustment step per run: every run stops with progress (result 2). The
// first pass may end so, the second may not.
TEST(MapperStereoInit, UnconvergedAdjustments) {
  support::ScopedBaseConfig config;
  config.set("bundleadjuster.max_iterations", "1");
  config.set("slam.mapper.init_bundleadjuster_reruns", "0");
  const boost::shared_ptr<SIFT::Pyramid> partner = support::sideways_initialisation().current;
  partner->clear_corners();
  slam::Mapper mapper;
  EXPECT_FALSE(initialise(mapper));
  // The first pass went on: the epipolar search built the partner's grids.
  EXPECT_FALSE(partner->fast_corners.empty());
  // Enough reruns let both passes converge.
  config.set("slam.mapper.init_bundleadjuster_reruns", "400");
  slam::Mapper patient;
  EXPECT_TRUE(initialise(patient));
}

TEST(MapperStereoInit, WithoutPointSearchOnlyTheCorrespondences) {
  support::ScopedBaseConfig config;
  PointSearchOff off;
  const support::TwoViewInitialisation& init = support::sideways_initialisation();
  slam::Mapper mapper;
  const MapPtr map = initialise(mapper);
  ASSERT_TRUE(map);
  const std::set<int> ids(init.corner_ids.begin(), init.corner_ids.end());
  EXPECT_LE(map->points.size(), init.correspondences.size());
  EXPECT_GE(map->points.size(), 8u);
  for (const slam::Point& point : map->points) EXPECT_EQ(ids.count(point.id), 1u) << point.id;
}

// The first map's version starts again at 1 once it is built and scaled, and
// the values cached against the versions of its building go with it: a
// keyframe's mean depth cached by the point search (before the scaling) was
// taken for that of the scaled map at the same version number, and the first
// keyframes' search for new points then looked along the wrong stretch of
// every ray (four times too far on a pan's first map) and kept almost nothing.
TEST(MapperStereoInit, TheFirstMapsCachedDepthsAreThoseOfItsScaledPoints) {
  support::ScopedBaseConfig config;
  slam::Mapper mapper;
  const MapPtr map = initialise(mapper);
  ASSERT_TRUE(map);
  // The versions the mapper goes through next.
  for (int version = map->version; version <= 6; ++version) {
    map->version = version;
    for (slam::Camera& keyframe : map->cameras) {
      double sum = 0;
      int count = 0;
      for (const slam::Measurement& m : keyframe.measurements) {
        const int index = map->point_index(m.point_id);
        if (index < 0) continue;
        sum += (keyframe.pose * map->points[index].position)[2];
        ++count;
      }
      ASSERT_GT(count, 0);
      EXPECT_NEAR(keyframe.mean_depth(), sum / count, 1e-9 * sum / count)
          << "keyframe " << keyframe.id << ", version " << version;
    }
  }
}

TEST(MapperStereoInit, ContinuousModeNeitherDetectsPlanesNorScales) {
  support::ScopedBaseConfig config;
  slam::Mapper mapper;
  mapper.request_mode(slam::Mapper::kModeContinuous);
  mapper.update_mode();
  const MapPtr map = initialise(mapper);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->version, 1);
  EXPECT_FALSE(map->has_planes());
}

}  // namespace
