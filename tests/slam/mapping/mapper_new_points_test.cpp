// New points: triangulation of corner matches and the epipolar search.
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "slam/mapping/mapper.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/synthetic_world.h"

namespace {

using TooN::makeVector;
typedef boost::shared_ptr<slam::Map> MapPtr;

// A mapper working on a fresh map with two keyframes: A at the identity, B at
// `b_pose`.
struct TwoKeyframes {
  explicit TwoKeyframes(const TooN::SE3<double>& b_pose) : map(boost::make_shared<slam::Map>()) {
    a = support::add_keyframe(*map, TooN::SE3<double>());
    b = support::add_keyframe(*map, b_pose);
    mapper.set_map(map, false, false);
  }
  slam::Camera& A() { return map->camera(a); }
  slam::Camera& B() { return map->camera(b); }
  MapPtr map;
  slam::Mapper mapper;
  int a, b;
};

// The corner at a level-0 pixel on `level`, by the pixel-centre rule.
SIFT::DetectedCorner corner_at(const TooN::Vector<2>& p0, int level) {
  const TooN::Vector<2> p = support::to_level(p0, level);
  return SIFT::DetectedCorner(static_cast<float>(p[0]), static_cast<float>(p[1]), level, 0);
}

TooN::SE3<double> sideways(double x) { return TooN::SE3<double>(TooN::SO3<double>(makeVector(0.0, 0.02, 0.01)), makeVector(-x, 0.01, 0.0)); }

// ---- Triangulation ----

TEST(MapperTriangulation, KnownPointsComeBackWithTheirIds) {
  TwoKeyframes two(sideways(0.2));
  const vision::CameraModel camera = support::test_camera_model();
  support::Random random(7);
  std::vector<TooN::Vector<3> > truth;
  std::vector<slam::CornerMatch> matches;
  std::vector<int> ids;
  for (int k = 0; k < 200; ++k) {
    const TooN::Vector<3> p = makeVector(support::uniform_real(-1, 1, random), support::uniform_real(-0.8, 0.8, random),
                                         support::uniform_real(2, 4, random));
    const int level = k % 2 == 0 ? 0 : 2;  // level 2: unprojected from x·4 + 1.5
    matches.push_back(slam::CornerMatch(corner_at(camera.project(p), level),
                                        corner_at(camera.project(two.B().pose * p), level)));
    truth.push_back(p);
    ids.push_back(3 * k + 1);  // with gaps
  }
  two.mapper.triangulate_matches(two.A(), two.B(), matches, false, ids);
  ASSERT_EQ(two.map->points.size(), 200u);
  for (int k = 0; k < 200; ++k) {
    const int index = two.map->point_index(ids[k]);
    ASSERT_GE(index, 0) << k;
    const TooN::Vector<3> d = two.map->points[index].position - truth[k];
    EXPECT_LT(std::sqrt(d * d) / std::sqrt(truth[k] * truth[k]), 1e-4) << k;
  }
  EXPECT_EQ(two.A().measurements.size(), 200u);
  EXPECT_EQ(two.B().measurements.size(), 200u);
  EXPECT_EQ(two.A().measurements[1].level(), 2);
  EXPECT_EQ(support::map_invariant_violations(*two.map), "");
}

TEST(MapperTriangulation, Cases) {
  const vision::CameraModel camera = support::test_camera_model();
  const TooN::Vector<2> centre = makeVector(camera.cx, camera.cy);
  struct Case {
    const char* name;
    TooN::SE3<double> b_pose;
    std::vector<slam::CornerMatch> matches;
    bool refine;
    size_t points;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      // Camera B 0.2 to the side sees A's axis point at depth −0.0001 at
      // normalised x −2000; the axis point at depth 0 is A's centre, which B
      // (also 0.1 behind) sees at x 2.
      {"depth -0.0001 skipped", TooN::SE3<double>(TooN::SO3<double>(), makeVector(0.2, 0.0, 0.0)),
       {slam::CornerMatch(corner_at(centre, 0), corner_at(centre + makeVector(-2000.0 * camera.fx, 0.0), 0))}, false,
       0},
      {"depth 0 added", TooN::SE3<double>(TooN::SO3<double>(), makeVector(0.2, 0.0, 0.1)),
       {slam::CornerMatch(corner_at(centre, 0), corner_at(centre + makeVector(2.0 * camera.fx, 0.0), 0))}, false, 1},
      {"empty list", sideways(0.2), {}, false, 0},
      {"refined near the border", sideways(0.2),
       {slam::CornerMatch(SIFT::DetectedCorner(320, 240, 0, 0), SIFT::DetectedCorner(2, 2, 0, 0))}, true, 0},
      {"degenerate pair: a corner at infinity", sideways(0.2),
       {slam::CornerMatch(SIFT::DetectedCorner(320, 240, 0, 0), SIFT::DetectedCorner(inf, 240, 0, 0))}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoKeyframes two(c.b_pose);
    support::attach_textured_pyramids(*two.map, 3);
    two.mapper.triangulate_matches(two.A(), two.B(), c.matches, c.refine, boost::none);
    EXPECT_EQ(two.map->points.size(), c.points);
    EXPECT_EQ(two.A().measurements.size(), c.points);
    EXPECT_EQ(two.B().measurements.size(), c.points);
  }
}

// Ids are never reused and 0xffff means "no point": new points stop there,
// without an exception.
TEST(MapperTriangulation, NoPointsAtTheIdLimit) {
  const vision::CameraModel camera = support::test_camera_model();
  TwoKeyframes two(sideways(0.2));
  const TooN::Vector<3> p = makeVector(0.1, 0.1, 3.0);
  const slam::CornerMatch match(corner_at(camera.project(p), 0), corner_at(camera.project(two.B().pose * p), 0));
  two.mapper.triangulate_matches(two.A(), two.B(), {match}, false, std::vector<int>{0xfffe});
  EXPECT_EQ(two.map->points.size(), 1u);
  two.mapper.triangulate_matches(two.A(), two.B(), {match, match}, false, boost::none);
  two.mapper.triangulate_matches(two.A(), two.B(), {match}, false, std::vector<int>{0xffff});
  EXPECT_EQ(two.map->points.size(), 1u);
  EXPECT_FALSE(slam::Mapper::can_add_point(*two.map, -1));
  slam::Map fresh;
  EXPECT_TRUE(slam::Mapper::can_add_point(fresh, 0xfffe));
  EXPECT_FALSE(slam::Mapper::can_add_point(fresh, 0xffff));
  EXPECT_FALSE(slam::Mapper::can_add_point(fresh, -2));
}

// ---- Epipolar search: the rules ----

TEST(MapperEpipolarSearch, Rules) {
  double near = 0, far = 0;
  slam::Mapper::epipolar_depth_range(1, 0.1, near, far);
  EXPECT_DOUBLE_EQ(near, 0.6);
  EXPECT_DOUBLE_EQ(far, 3);
  slam::Mapper::epipolar_depth_range(0.004, 0, near, far);
  EXPECT_EQ(near, 0.01);

  const int w = 80, h = 60;
  EXPECT_FALSE(slam::Mapper::epipolar_candidate_inside(4, 30, w, h));
  EXPECT_FALSE(slam::Mapper::epipolar_candidate_inside(w - 5, 30, w, h));
  EXPECT_TRUE(slam::Mapper::epipolar_candidate_inside(5, 30, w, h));
  EXPECT_TRUE(slam::Mapper::epipolar_candidate_inside(w - 6, h - 6, w, h));
  EXPECT_FALSE(slam::Mapper::epipolar_candidate_inside(30, 4, w, h));

  EXPECT_TRUE(slam::Mapper::epipolar_match_accepted(900, 1000, 30000));
  EXPECT_FALSE(slam::Mapper::epipolar_match_accepted(901, 1000, 30000));
  EXPECT_TRUE(slam::Mapper::epipolar_match_accepted(30000, std::numeric_limits<int>::max(), 30000));
  EXPECT_FALSE(slam::Mapper::epipolar_match_accepted(30001, std::numeric_limits<int>::max(), 30000));

  EXPECT_TRUE(slam::Mapper::validation_warp_accepted(0.25));
  EXPECT_TRUE(slam::Mapper::validation_warp_accepted(4));
  EXPECT_FALSE(slam::Mapper::validation_warp_accepted(0.2499));
  EXPECT_FALSE(slam::Mapper::validation_warp_accepted(4.0001));
  EXPECT_FALSE(slam::Mapper::validation_warp_accepted(std::nan("")));
}

// ---- Epipolar search on rendered views ----

// Two views of the floor's astronaut tile, `apart` metres apart (20 cm unless
// told), from 1.2 m up, with the points that the scene-map builder finds in A.
struct FloorPair {
  explicit FloorPair(double apart = 0.2) {
    support::SceneMapOptions options;
    options.points_per_keyframe = 40;
    const vision::CameraModel camera = support::scene_camera();
    const std::vector<support::SceneKeyframe> keyframes = {
        {support::scene_look_at(makeVector(1.05, -1.3, 1.2), makeVector(1.05, -1.1, 0.0)), nullptr},
        {support::scene_look_at(makeVector(1.05 + apart, -1.3, 1.2), makeVector(1.05 + apart, -1.1, 0.0)), nullptr}};
    map = support::build_scene_map(support::standard_scene(), camera, keyframes, options);
    mapper.reset(new slam::Mapper);
    mapper->set_map(map, false, false);
  }
  MapPtr map;
  std::unique_ptr<slam::Mapper> mapper;
};

TEST(MapperEpipolarSearch, NewPointsLieOnTheFloorAwayFromMeasuredOnes) {
  support::ScopedBaseConfig config;
  FloorPair pair;
  slam::Map& map = *pair.map;
  slam::Camera& A = map.cameras[0];
  const int b_id = map.cameras[1].id;
  const size_t before = map.points.size();
  ASSERT_GT(before, 10u);
  // The cells that A's existing measurements block.
  slam::Mapper::OccupancyMasks blocked;
  for (int l = 0; l < 5; ++l) blocked[l].resize(A.pyramid->levels[l].image.width, A.pyramid->levels[l].image.height);
  for (const slam::Measurement& m : A.measurements)
    blocked[m.level()].mark_neighbourhood(static_cast<int>(std::lround(m.image_position[0])),
                                          static_cast<int>(std::lround(m.image_position[1])));

  pair.mapper->search_new_points(pair.mapper->settings().epipolar, map, A, b_id, 17, true, nullptr);
  ASSERT_GT(map.points.size(), before + 50);
  EXPECT_EQ(A.extra_1, 17);
  EXPECT_EQ(map.camera(b_id).extra_1, 17);
  size_t off_plane = 0;
  for (size_t i = before; i < map.points.size(); ++i) {
    const slam::Point& point = map.points[i];
    const double depth = (A.pose * point.position)[2];
    // Raw triangulations of sub-pixel matches, before any adjustment: a
    // rare one (a coarse-level corner) lies just beyond 1 %.
    EXPECT_LT(std::abs(point.position[2]), 0.02 * depth) << "point " << point.id;
    if (std::abs(point.position[2]) > 0.01 * depth) ++off_plane;
    EXPECT_TRUE(point.is_observed_in(A.index));
    EXPECT_TRUE(point.is_observed_in(map.camera(b_id).index));
  }
  EXPECT_LE(off_plane, (map.points.size() - before) / 50) << "of " << map.points.size() - before;
  for (const slam::Measurement& m : A.measurements) {
    const int index = map.point_index(m.point_id);
    if (index < static_cast<int>(before)) continue;
    EXPECT_FALSE(blocked[m.level()].is_set(static_cast<int>(m.image_position[0]), static_cast<int>(m.image_position[1])))
        << "point " << m.point_id;
  }
  EXPECT_EQ(support::map_invariant_violations(map), "");
}

// Keyframes of a camera that stands still (the image moves by a fraction of a
// pixel between them) say nothing about depth: a match of theirs fits any
// point along the ray, and the pair makes no points rather than points at
// depths of the pixels' noise. A millimetre apart, the floor's points see the
// two centres under less than a pixel.
TEST(MapperEpipolarSearch, KeyframesFromOnePlaceMakeNoPoints) {
  for (double apart : {0.0005, 0.001}) {
    SCOPED_TRACE(apart);
    support::ScopedBaseConfig config;
    FloorPair pair(apart);
    slam::Map& map = *pair.map;
    const size_t before = map.points.size();
    pair.mapper->search_new_points(pair.mapper->settings().epipolar, map, map.cameras[0], map.cameras[1].id, 0, true,
                                   nullptr);
    for (size_t i = before; i < map.points.size(); ++i) {
      const slam::Point& point = map.points[i];
      EXPECT_LT(std::abs(point.position[2]), 0.05 * (map.cameras[0].pose * point.position)[2]) << "point " << point.id;
    }
    EXPECT_EQ(map.points.size(), before);
  }
}

TEST(MapperEpipolarSearch, PassedMasksKeepTheNewMarks) {
  support::ScopedBaseConfig config;
  FloorPair pair;
  slam::Map& map = *pair.map;
  slam::Camera& A = map.cameras[0];
  slam::Mapper::OccupancyMasks masks;
  for (int l = 0; l < 5; ++l) masks[l].resize(A.pyramid->levels[l].image.width, A.pyramid->levels[l].image.height);
  const size_t before = map.points.size();
  pair.mapper->search_new_points(pair.mapper->settings().epipolar, map, A, map.cameras[1].id, 0, true, &masks);
  ASSERT_GT(map.points.size(), before);
  for (const slam::Measurement& m : A.measurements)
    EXPECT_TRUE(masks[m.level()].is_set(static_cast<int>(std::lround(m.image_position[0])),
                                        static_cast<int>(std::lround(m.image_position[1]))));
}

TEST(MapperEpipolarSearch, NothingWhenBLooksAway) {
  support::ScopedBaseConfig config;
  FloorPair pair;
  slam::Map& map = *pair.map;
  // B turned half round: every ray of A points away from it.
  map.cameras[1].pose = TooN::SE3<double>(TooN::SO3<double>(makeVector(0.0, M_PI, 0.0)), makeVector(0.0, 0.0, 0.0)) *
                        map.cameras[1].pose;
  const size_t before = map.points.size();
  pair.mapper->search_new_points(pair.mapper->settings().epipolar, map, map.cameras[0], map.cameras[1].id, 0, true,
                                 nullptr);
  EXPECT_EQ(map.points.size(), before);
}

// Corner data stays with the num_cached_corners_keyframes most recently
// searched keyframes: by stamp, then by index (the lower index goes first).
TEST(MapperEpipolarSearch, CornerCache) {
  for (int keyframes : {5, 6}) {
    SCOPED_TRACE(keyframes);
    support::ScopedBaseConfig config;
    MapPtr map = boost::make_shared<slam::Map>();
    for (int k = 0; k < keyframes; ++k) support::add_keyframe(*map, sideways(0.05 * k));
    support::attach_textured_pyramids(*map, 5);
    const int stamps[] = {-1, 3, 3, 5, 4, 2};
    for (int k = 0; k < keyframes; ++k) {
      map->cameras[k].pyramid->detect_corners(SIFT::default_fast_thresholds, true);
      map->cameras[k].extra_1 = stamps[k];
    }
    slam::Mapper mapper;
    mapper.set_map(map, false, false);
    // A = keyframe 3, B = keyframe 4: both take the newest stamp.
    mapper.search_new_points(mapper.settings().epipolar, *map, map->cameras[3], map->cameras[4].id, 9, false, nullptr);
    for (int k = 0; k < keyframes; ++k) {
      const bool cleared = map->cameras[k].pyramid->fast_corners.empty();
      // With 6 keyframes keyframe 0 (stamp −1) loses its corners.
      EXPECT_EQ(cleared, keyframes == 6 && k == 0) << "keyframe " << k;
    }
  }
}

}  // namespace
