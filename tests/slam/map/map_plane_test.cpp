#include "slam/map/map_plane.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

#include <TooN/so3.h>
#include <gtest/gtest.h>

#include "slam/map/map.h"
#include "slam/map/map_serialization.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/synthetic_map.h"
#include "vision/pose_matrix.h"
#include "vision/random.h"

namespace {

using TooN::makeVector;

const double kFloorY = 1.0;  // world down is +y: the floor lies below the cameras
const double kWallZ = 2.5;
// The middle of PlaneWorld's floor (x in [-0.8, 0.8], z in [-0.5, 1.5]).
const TooN::Vector<3> kFloorMiddle = makeVector(0.0, kFloorY, 0.5);

void expect_near(const TooN::Vector<3>& actual, const TooN::Vector<3>& expected, double tolerance,
                 const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << what << "[" << i << "]";
}

// Keyframes at eye height 0 in front of a floor (y = 1) and a wall (z = 2.5),
// with points on either, measured by every keyframe that sees them.
class PlaneWorld : public ::testing::Test {
 protected:
  void SetUp() override { vision::seed_random(17); }

  // Keyframes at eye height `eye_y` (0: above the floor; 2: below it, as under a
  // glass floor or a ceiling) looking towards the middle of the scene.
  void add_keyframes(int count = 4, double eye_y = 0.0) {
    for (int i = 0; i < count; ++i) {
      const double x = -0.6 + 0.4 * i;
      support::add_keyframe(map, support::look_at(makeVector(x, eye_y, -3.0),
                                                  makeVector(0.5 * x, 0.5 + 0.5 * eye_y, 1.0),
                                                  -support::world_down()));
    }
  }
  std::vector<int> add_floor(int count, double noise = 0.002) {
    std::vector<TooN::Vector<3> > p;
    std::uniform_real_distribution<double> x(-0.8, 0.8), z(-0.5, 1.5), n(-noise, noise);
    // One statement per draw: argument order is up to the compiler.
    for (int i = 0; i < count; ++i) {
      const double px = x(random), py = kFloorY + n(random), pz = z(random);
      p.push_back(makeVector(px, py, pz));
    }
    return support::add_points(map, p);
  }
  std::vector<int> add_wall(int count, double noise = 0.002) {
    std::vector<TooN::Vector<3> > p;
    std::uniform_real_distribution<double> x(-1.0, 1.0), y(-0.4, 0.9), n(-noise, noise);
    for (int i = 0; i < count; ++i) {
      const double px = x(random), py = y(random), pz = kWallZ + n(random);
      p.push_back(makeVector(px, py, pz));
    }
    return support::add_points(map, p);
  }
  void measure_all() { support::measure_visible_points(map, 100000, random); }
  // Turns the floor's points `ids` by `degrees` about the x axis through the
  // floor's middle (kFloorMiddle); returns the turn.
  TooN::SO3<double> turn_floor(const std::vector<int>& ids, double degrees) {
    const TooN::SO3<double> turn(makeVector(degrees * M_PI / 180, 0.0, 0.0));
    for (int id : ids) {
      TooN::Vector<3>& p = map.points[map.point_index(id)].position;
      p = kFloorMiddle + turn * (p - kFloorMiddle);
    }
    return turn;
  }

  // Points above the floor, rising away from the keyframes (towards +z) by
  // `degrees`: `steps` level strips of `per_step` points one above the other
  // (the table top, the things on it, the floor beyond, as a first map's slab
  // through them holds them), or with `steps` 0 one board of `per_step` points
  // (noise of 2 mm along its normal, as the floor's). Across: x in [-0.7, 0.7]; along the slope, v in
  // [-half, half] from (0, 0.5, 1.0).
  std::vector<int> add_slope(double degrees, int steps, int per_step, double half) {
    const double s = std::sin(degrees * M_PI / 180), c = std::cos(degrees * M_PI / 180);
    std::uniform_real_distribution<double> across(-0.7, 0.7), noise(-0.002, 0.002);
    std::vector<TooN::Vector<3> > p;
    const int strips = std::max(steps, 1);
    const double width = 2 * half / strips;
    for (int j = 0; j < strips; ++j) {
      const double middle = -half + (j + 0.5) * width;
      std::uniform_real_distribution<double> along(middle - width / 2, middle + width / 2);
      for (int i = 0; i < per_step; ++i) {
        const double u = across(random), v = along(random), n = noise(random);
        // A step is level: its height is that of its middle.
        const double height = steps > 0 ? middle : v;
        p.push_back(makeVector(u, 0.5 - height * s + n * c, 1.0 + v * c + n * s));
      }
    }
    return support::add_points(map, p);
  }

  slam::Map map;
  support::Random random{5};
};

TEST_F(PlaneWorld, FloorBecomesTheFirstPlaneAndTheBaseReferenceFrame) {
  add_keyframes();
  const std::vector<int> floor = add_floor(150);
  measure_all();
  map.update_planes(0);
  ASSERT_EQ(map.planes.size(), 1u);
  const slam::MapPlane& plane = map.planes[0];
  EXPECT_FALSE(plane.locked);
  // The normal points up, towards the keyframes.
  expect_near(plane.plane.normal, makeVector(0.0, -1.0, 0.0), 0.01, "normal");
  EXPECT_NEAR(plane.plane.point[1], kFloorY, 0.002);
  // Frame: x is (1, 0, 0) in the plane, y the normal, z = x × y.
  const TooN::Matrix<3> R = plane.frame.get_rotation().get_matrix();
  expect_near(R.T()[0], makeVector(1.0, 0.0, 0.0), 0.01, "frame x");
  expect_near(R.T()[1], plane.plane.normal, 1e-9, "frame y");
  expect_near(R.T()[2], makeVector(0.0, 0.0, -1.0), 0.01, "frame z");
  expect_near(plane.frame.get_translation(), plane.plane.point, 1e-12, "frame origin");
  expect_near(plane.reference_axis, R.T()[0], 1e-12, "reference axis");
  expect_near(map.base_reference_frame.get_translation(), plane.plane.point, 1e-12, "base origin");
  EXPECT_EQ(map.base_reference_frame.get_rotation().get_matrix(), R);
  ASSERT_TRUE(map.plane_frame());
  ASSERT_TRUE(map.dominant_plane());
  EXPECT_EQ(map.dominant_plane()->normal, plane.plane.normal);
  EXPECT_EQ(map.first_plane()->members, plane.members);

  EXPECT_GE(plane.members.size(), 90u);  // the far ends are trimmed
  ASSERT_EQ(map.plane_normals.size(), map.points.size());
  for (int id : plane.members) {
    EXPECT_EQ(map.plane_finder.in_plane[id], 1);
    ASSERT_TRUE(map.plane_normals[map.point_index(id)]);
    EXPECT_EQ(*map.plane_normals[map.point_index(id)], plane.plane.normal);
  }
  EXPECT_EQ(map.planes_version, map.version);
  EXPECT_EQ(support::map_invariant_violations(map), "");
}

TEST_F(PlaneWorld, WallIsFoundSecondWithItsAxisDownTheWall) {
  add_keyframes();
  add_floor(150);
  const std::vector<int> wall = add_wall(90);
  measure_all();
  map.update_planes(0);
  ASSERT_EQ(map.planes.size(), 2u);
  expect_near(map.planes[0].plane.normal, makeVector(0.0, -1.0, 0.0), 0.01, "floor normal");
  const slam::MapPlane& w = map.planes[1];
  expect_near(w.plane.normal, makeVector(0.0, 0.0, -1.0), 0.01, "wall normal");
  EXPECT_NEAR(w.plane.point[2], kWallZ, 0.002);
  const TooN::Matrix<3> R = w.frame.get_rotation().get_matrix();
  expect_near(R.T()[0], makeVector(0.0, 1.0, 0.0), 0.01, "wall frame x (down the wall)");
  expect_near(R.T()[2], R.T()[0] ^ R.T()[1], 1e-9, "wall frame z");
  for (int id : w.members) EXPECT_NEAR(map.points[map.point_index(id)].position[2], kWallZ, 0.01);

  // An unchanged map is not searched again.
  const std::vector<int> members = w.members;
  map.points[0].position[1] += 5;
  map.update_planes(0);
  EXPECT_EQ(map.planes[1].members, members);
}

TEST_F(PlaneWorld, PlanesLosingTheirSupportAreDroppedAndTiltedNewPlanesRefused) {
  // The first plane needs 20 points after the trimming of its far ends, which
  // keeps about 70% of a uniform patch: 40 points give it whatever the sample.
  add_keyframes();
  const std::vector<int> floor = add_floor(40);
  measure_all();
  map.update_planes(0);
  ASSERT_EQ(map.planes.size(), 1u);
  // Leave nine floor points: below the ten an existing plane needs.
  for (size_t i = 9; i < floor.size(); ++i) map.points[map.point_index(floor[i])].mark_bad();
  map.cleanup();
  ++map.version;
  map.update_planes(0);
  EXPECT_TRUE(map.planes.empty());

  // A plane tilted by 45 degrees after the first ends the search.
  slam::Map tilted;
  const std::vector<int> f = [&] {
    std::swap(map, tilted);  // reuse the fixture's builders on a fresh map
    add_keyframes();
    const std::vector<int> ids = add_floor(100);
    std::vector<TooN::Vector<3> > slope;
    std::uniform_real_distribution<double> a(-0.7, 0.7), b(-0.7, 0.7);
    for (int i = 0; i < 80; ++i) {
      const double s = a(random), t = b(random);
      slope.push_back(makeVector(s, 0.3 + t * 0.7071, 1.5 + t * 0.7071));
    }
    support::add_points(map, slope);
    measure_all();
    return ids;
  }();
  map.update_planes(0);
  ASSERT_EQ(map.planes.size(), 1u);
  int in_plane = 0;
  for (int flag : map.plane_finder.in_plane) in_plane += flag;
  EXPECT_EQ(in_plane, static_cast<int>(map.planes[0].members.size()));
}

// The first plane is the surface the points show, whatever its slope: a
// board rising by 15 to 45 degrees beside a floor with fewer points is taken,
// a slab tilted by 40 degrees through level strips at several heights is not,
// though it holds more points than the floor: its points spread across the
// inlier distance, a surface's lie at their noise.
TEST_F(PlaneWorld, TheFirstPlaneIsTheSurfaceOfAnySlopeButNoSlabThroughSeveral) {
  struct Case {
    const char* what;
    double degrees;
    int steps;
    int floor_points;  // 0: none
    bool board_first;
  } const cases[] = {
      {"board at 15 degrees", 15, 0, 60, true},  {"board at 30 degrees", 30, 0, 60, true},
      {"board at 45 degrees", 45, 0, 60, true},  {"board at 45 degrees alone", 45, 0, 0, true},
      {"slab at 40 degrees", 40, 6, 60, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    map = slam::Map();
    add_keyframes();
    if (test.floor_points > 0) add_floor(test.floor_points);
    add_slope(test.degrees, test.steps, test.steps > 0 ? 25 : 150, 0.6);
    measure_all();
    for (unsigned int seed = 1; seed <= 4; ++seed) {
      vision::seed_random(seed);
      map.clear_planes();
      map.update_planes(0);
      ASSERT_FALSE(map.planes.empty());
      const double a = test.degrees * M_PI / 180;
      const TooN::Vector<3> expected =
          test.board_first ? makeVector(0.0, -std::cos(a), -std::sin(a)) : makeVector(0.0, -1.0, 0.0);
      expect_near(map.planes[0].plane.normal, expected, 0.01, "first plane, seed " + std::to_string(seed));
    }
  }
}

// A map whose points hold no plane in the bands of gravity, as a slab through
// steps too small to be planes of their own, still gets a first plane: the
// best plane it has.
TEST_F(PlaneWorld, WithoutAPlaneInTheBandTheFirstPlaneIsTheBestThereIs) {
  add_keyframes();
  add_slope(40, 8, 15, 0.8);
  measure_all();
  map.update_planes(0);
  ASSERT_EQ(map.planes.size(), 1u);
  const double c = std::fabs(map.planes[0].plane.normal * support::world_down());
  EXPECT_NEAR(std::acos(c) * 180 / M_PI, 40, 3);
}

// A level first plane whose points come to lie on a tilted surface (an
// adjustment moved them, or a young map's level slab through a board resolves
// into the board) is not held level as a strip cut through that surface: it
// gives way to the first plane the points choose now, which is weighed against
// gravity's bands. The floor alone gives the tilted floor; beside a level desk
// that the tilted floor does not clearly outweigh, the desk. Its members are
// then the points within their noise of it, flagged and carrying its normal.
TEST_F(PlaneWorld, ALevelFirstPlaneWhosePointsTiltGivesWayToThePlaneTheyChoose) {
  const double kDeskY = 0.6;
  struct Case {
    const char* what;
    int desk_points;  // 0: none
  } const cases[] = {{"the floor alone", 0}, {"beside a level desk", 130}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    map = slam::Map();
    add_keyframes();
    const std::vector<int> floor = add_floor(150);
    std::vector<int> desk;
    if (test.desk_points > 0) {
      std::vector<TooN::Vector<3> > p;
      std::uniform_real_distribution<double> x(-0.6, 0.6), z(1.6, 2.2), n(-0.002, 0.002);
      for (int i = 0; i < test.desk_points; ++i) {
        const double px = x(random), py = kDeskY + n(random), pz = z(random);
        p.push_back(makeVector(px, py, pz));
      }
      desk = support::add_points(map, p);
    }
    measure_all();
    map.update_planes(0);
    ASSERT_FALSE(map.planes.empty());
    ASSERT_NEAR(map.planes[0].plane.point[1], kFloorY, 0.005) << "the floor first";

    // The floor's points tilted by 15 degrees about the x axis through its middle.
    const TooN::SO3<double> tilt = turn_floor(floor, 15);
    const TooN::Vector<3> expected = test.desk_points > 0 ? makeVector(0.0, -1.0, 0.0)
                                                          : TooN::Vector<3>(tilt * makeVector(0.0, -1.0, 0.0));
    const std::vector<int>& surface = test.desk_points > 0 ? desk : floor;
    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      ++map.version;
      map.update_planes(0);
      ASSERT_FALSE(map.planes.empty());
      const slam::MapPlane& first = map.planes[0];
      expect_near(first.plane.normal, expected, 0.01, "first plane");
      std::vector<char> member(map.points.size(), 0);
      for (int id : first.members) member[map.point_index(id)] = 1;
      size_t on_surface = 0;
      for (int id : surface) on_surface += member[map.point_index(id)];
      EXPECT_GE(on_surface, surface.size() * 9 / 10);
      EXPECT_EQ(first.members.size(), on_surface) << "members off the surface";
      for (size_t i = 0; i < map.points.size(); ++i) {
        const int id = map.points[i].id;
        if (!member[i]) continue;
        EXPECT_EQ(map.plane_finder.in_plane[id], 1) << id;
        ASSERT_TRUE(map.plane_normals[i]) << id;
        EXPECT_EQ(*map.plane_normals[i], first.plane.normal);
      }
    }
  }
}

// A young map's first plane near level may be a slab: the desk, a board
// lying on it and the tops of the things on it, whose points spread wider
// than their noise about any plane through them. Their fit's slope is then
// the slab's, not a surface's; with gravity known the first plane is held
// exactly level through the slab's points. A surface near level whose points
// lie within their noise keeps its slope, and so does a slab outside the
// level band or without gravity. Here the floor's points, turned about the x
// axis through their middle, lie within 2 mm of the turned floor (a surface)
// or spread 25 mm to either side of it (a slab; their deviations along the
// normal are about 10 mm).
TEST_F(PlaneWorld, AFirstPlaneNearLevelThroughASlabIsHeldLevel) {
  struct Case {
    const char* what;
    double degrees;
    double spread;  // half the width the points spread across along the turned normal
    bool gravity;
    bool level;  // whether the first plane ends exactly level
  } const cases[] = {
      {"a slab 3 degrees off level", 3, 0.025, true, true},
      {"a surface 3 degrees off level", 3, 0.002, true, false},
      {"a slab 3 degrees off level, gravity unknown", 3, 0.025, false, false},
      {"a slab 15 degrees off level", 15, 0.025, true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    map = slam::Map();
    add_keyframes();
    if (!test.gravity)
      for (slam::Camera& keyframe : map.cameras)
        keyframe.gravity_acceleration = makeVector(1.0, 1.0, 1.0) * std::numeric_limits<double>::quiet_NaN();
    const std::vector<int> floor = add_floor(200);
    measure_all();
    map.update_planes(0);
    ASSERT_FALSE(map.planes.empty());
    const TooN::Vector<3> turned = turn_floor(floor, test.degrees) * makeVector(0.0, -1.0, 0.0);
    std::uniform_real_distribution<double> across(-test.spread, test.spread);
    for (int id : floor) map.points[map.point_index(id)].position += across(random) * turned;
    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      ++map.version;
      map.update_planes(0);
      ASSERT_FALSE(map.planes.empty());
      const slam::MapPlane& first = map.planes[0];
      const double off_level =
          std::acos(std::min(1.0, std::fabs(first.plane.normal * support::world_down()))) * 180 / M_PI;
      if (test.level) {
        EXPECT_LT(off_level, 1e-6);
        // Its point on the slab, and the spread it records still a slab's, for
        // the check of a new map to wait on.
        EXPECT_LT(std::fabs(first.plane.signed_distance(kFloorMiddle)), test.spread);
        EXPECT_GT(first.spread, 1.0);
      } else {
        EXPECT_NEAR(off_level, test.degrees, 1.5);
      }
    }
  }
}

TEST_F(PlaneWorld, ADroppedPlaneReleasesNothingAnotherPlaneClaimed) {
  // A tight patch of 95 floor points and 5 far ones, which the trimming of the
  // floor plane leaves out.
  add_keyframes();
  std::vector<TooN::Vector<3> > p;
  std::uniform_real_distribution<double> near(-0.03, 0.03);
  for (int i = 0; i < 95; ++i) {
    const double px = near(random), pz = 0.5 + near(random);
    p.push_back(makeVector(px, kFloorY, pz));
  }
  for (int i = 0; i < 5; ++i) p.push_back(makeVector(-0.6 + 0.3 * i, kFloorY, 1.2));
  support::add_points(map, p);
  measure_all();
  map.update_planes(0);
  ASSERT_EQ(map.planes.size(), 1u);
  ASSERT_EQ(map.planes[0].members.size(), 95u);
  // A second plane made of floor points: the floor claims them first, the second
  // plane collects only the five far points and is dropped.
  slam::MapPlane copy = map.planes[0];
  copy.members.resize(15);
  map.planes.push_back(copy);
  ++map.version;
  map.update_planes(0);
  ASSERT_EQ(map.planes.size(), 1u);
  ASSERT_EQ(map.planes[0].members.size(), 95u);
  for (int id : map.planes[0].members) {
    EXPECT_EQ(map.plane_finder.in_plane[id], 1) << id;
    EXPECT_TRUE(map.plane_normals[map.point_index(id)]) << id;
  }
}

TEST_F(PlaneWorld, NormalsFaceTheKeyframesEvenWithUnobservedMembers) {
  // A plane seen from either side, half of whose points no keyframe observes
  // (the second half is added after the measuring); over several random streams
  // the normal must always point towards the keyframes.
  for (const double eye_y : {0.0, 2.0}) {
    map = slam::Map();
    add_keyframes(4, eye_y);
    add_floor(60);
    measure_all();
    add_floor(60);
    const double expected_y = eye_y < kFloorY ? -1.0 : 1.0;
    for (unsigned int seed = 1; seed <= 6; ++seed) {
      vision::seed_random(seed);
      map.clear_planes();
      map.update_planes(0);
      ASSERT_FALSE(map.planes.empty()) << seed;
      EXPECT_GT(map.planes[0].plane.normal[1] * expected_y, 0.99) << "eye " << eye_y << " seed " << seed;
    }
  }
}

TEST_F(PlaneWorld, UpdatePlanesWithoutKeyframesOrPoints) {
  testing::internal::CaptureStdout();
  map.update_planes(0);
  map.update_planes(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Map::update_planes: map has no cameras/points!\n");
  testing::internal::CaptureStdout();
  map.clear_planes();
  map.update_planes(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Map::update_planes: map has no cameras/points!\n");

  add_keyframes();
  map.planes.push_back(slam::MapPlane());
  ++map.version;
  testing::internal::CaptureStdout();
  map.update_planes(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Map::update_planes: map has no cameras/points!\n");
  EXPECT_TRUE(map.planes.empty());
}

TEST_F(PlaneWorld, HintPlanesAreLockedAndSetTheBaseFrame) {
  add_keyframes();
  const std::vector<int> floor = add_floor(40, 0.0);
  // 1/128 off the floor, exactly representable.
  const int off = map.add_point(slam::Point(makeVector(0.0, kFloorY - 0.0078125, 0.0)), -1);
  measure_all();
  const vision::Plane hint(makeVector(0.0, kFloorY, 0.0), makeVector(0.0, -1.0, 0.0));
  map.detect_planes_from(hint, makeVector(1.0, 0.0, 0.0), 0.0, true);
  ASSERT_EQ(map.planes.size(), 1u);
  EXPECT_EQ(map.planes[0].members, floor);  // distance 0: only points exactly on it
  EXPECT_TRUE(map.planes[0].locked);
  const TooN::SE3<double> frame = map.planes[0].frame;
  EXPECT_EQ(map.base_reference_frame.get_translation(), frame.get_translation());
  expect_near(frame.get_rotation().get_matrix().T()[2], makeVector(0.0, 0.0, -1.0), 1e-12, "z");

  // A locked plane keeps its members and frame through detection.
  ++map.version;
  map.update_planes(0);
  EXPECT_EQ(map.planes[0].members, floor);
  EXPECT_EQ(map.planes[0].frame.get_translation(), frame.get_translation());

  // After clear, a hint with a distance takes every point within it, inclusively.
  map.clear_planes();
  EXPECT_TRUE(map.plane_finder.in_plane.empty());
  map.detect_planes_from(hint, makeVector(1.0, 0.0, 0.0), 0.0078125, false);
  EXPECT_EQ(map.planes[0].members.size(), floor.size() + 1);
  EXPECT_EQ(map.planes[0].members.back(), off);
}

TEST_F(PlaneWorld, ResetToFrameLeavesOneMemberlessLockedPlane) {
  add_keyframes();
  add_floor(100);
  measure_all();
  map.update_planes(0);
  const TooN::SE3<double> frame(TooN::SO3<double>::exp(makeVector(0.1, 0.2, 0.3)), makeVector(1.0, 2.0, 3.0));
  map.base_reference_frame = frame;
  map.reset_planes_to_frame();
  ASSERT_EQ(map.planes.size(), 1u);
  EXPECT_TRUE(map.planes[0].locked);
  EXPECT_TRUE(map.planes[0].members.empty());
  EXPECT_EQ(map.planes[0].plane.point, makeVector(1.0, 2.0, 3.0));
  EXPECT_EQ(map.planes[0].plane.normal, frame.get_rotation().get_matrix().T()[1]);
  EXPECT_EQ(map.planes[0].reference_axis, frame.get_rotation().get_matrix().T()[0]);
  EXPECT_TRUE(map.plane_finder.in_plane.empty());
}

TEST(MapPlane, NotANumberFramesAreNeverAdopted) {
  slam::MapPlane plane;
  plane.plane = vision::Plane(makeVector(1.0, 2.0, 3.0), makeVector(0.0, 1.0, 0.0));
  plane.reference_axis = makeVector(0.0, 1.0, 0.0);  // parallel to the normal
  plane.update_frame();
  EXPECT_TRUE(vision::is_finite(plane.frame));
  plane.align_to_normal();
  EXPECT_TRUE(vision::is_finite(plane.frame));
  EXPECT_EQ(plane.plane.normal, makeVector(0.0, 1.0, 0.0));
  plane.reference_axis = makeVector(0.0, 0.0, 1.0);
  plane.update_frame();
  EXPECT_EQ(plane.frame.get_translation(), makeVector(1.0, 2.0, 3.0));

  slam::Map map;
  map.base_reference_frame = TooN::SE3<double>(TooN::SO3<double>(), makeVector(4.0, 5.0, 6.0));
  map.detect_planes_from(vision::Plane(TooN::Zeros, makeVector(0.0, 1.0, 0.0)), makeVector(0.0, 2.0, 0.0), 0.1, true);
  EXPECT_TRUE(vision::is_finite(map.base_reference_frame));
}

TEST_F(PlaneWorld, KeyframesWithoutGravityYieldNoNotANumberFrames) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 3; ++i) {
    slam::Camera keyframe = support::make_keyframe(
        support::look_at(makeVector(-0.4 + 0.4 * i, 0.0, -3.0), makeVector(0.0, 0.5, 1.0), -support::world_down()));
    keyframe.gravity_acceleration = makeVector(nan, nan, nan);
    map.add_camera(keyframe);
  }
  add_floor(100);
  measure_all();
  map.base_reference_frame = TooN::SE3<double>(TooN::SO3<double>(), makeVector(4.0, 5.0, 6.0));
  map.update_planes(0);
  EXPECT_TRUE(vision::is_finite(map.base_reference_frame));
  for (const slam::MapPlane& plane : map.planes) EXPECT_TRUE(vision::is_finite(plane.frame));
  // A host without motion sensors still gets its world frame on the floor,
  // built as with gravity: x is (1, 0, 0) in the plane, y the normal.
  ASSERT_FALSE(map.planes.empty());
  const slam::MapPlane& floor = map.planes[0];
  expect_near(floor.plane.normal, makeVector(0.0, -1.0, 0.0), 0.01, "normal");
  const TooN::Matrix<3> R = floor.frame.get_rotation().get_matrix();
  expect_near(R.T()[0], makeVector(1.0, 0.0, 0.0), 0.01, "frame x");
  expect_near(R.T()[1], floor.plane.normal, 1e-9, "frame y");
  expect_near(floor.frame.get_translation(), floor.plane.point, 1e-12, "frame origin");
  expect_near(map.base_reference_frame.get_translation(), floor.plane.point, 1e-12, "base origin");
}

TEST_F(PlaneWorld, ScaleScalesEveryLengthAndPlanesAreReDerived) {
  add_keyframes();
  add_floor(100);
  measure_all();
  map.update_planes(0);
  ASSERT_EQ(map.planes.size(), 1u);
  map.remove_camera(map.cameras.back(), nullptr);
  const slam::Map before(map);
  const double factor = 2.5;
  map.scale(factor);
  EXPECT_EQ(map.version, before.version + 1);
  for (size_t i = 0; i < map.points.size(); ++i)
    expect_near(map.points[i].position, factor * before.points[i].position, 1e-12, "point");
  for (size_t c = 0; c < map.cameras.size(); ++c) {
    expect_near(map.cameras[c].centre(), factor * before.cameras[c].centre(), 1e-12, "centre");
    EXPECT_EQ(map.cameras[c].pose.get_rotation().get_matrix(), before.cameras[c].pose.get_rotation().get_matrix());
    const slam::Measurement& m = map.cameras[c].measurements[0];
    const slam::Measurement& b = before.cameras[c].measurements[0];
    for (int i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(m.right_neighbour[i], 2.5f * b.right_neighbour[i]);
      EXPECT_FLOAT_EQ(m.down_neighbour[i], 2.5f * b.down_neighbour[i]);
    }
  }
  expect_near(map.planes[0].plane.point, factor * before.planes[0].plane.point, 1e-12, "plane point");
  expect_near(map.planes[0].frame.get_translation(), factor * before.planes[0].frame.get_translation(), 1e-12,
              "plane frame");
  expect_near(map.base_reference_frame.get_translation(), factor * before.base_reference_frame.get_translation(),
              1e-12, "base frame");
  const TooN::SE3<double> removed = before.removed_camera_poses.back();
  expect_near(map.removed_camera_poses.back().inverse().get_translation(), factor * removed.inverse().get_translation(),
              1e-12, "removed pose centre");
  // The measurements still sit on the scaled points' local planes.
  slam::Camera& c0 = map.cameras[0];
  const slam::Measurement stored = c0.measurements[0];
  c0.reproject_measurements();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(c0.measurements[0].right_neighbour[i], stored.right_neighbour[i], 1e-5);

  map.update_planes(0);
  EXPECT_EQ(map.planes_version, map.version);
  EXPECT_NEAR(map.planes[0].plane.point[1], factor * kFloorY, 0.01);
  EXPECT_EQ(support::map_invariant_violations(map), "");
}

}  // namespace

// ------------------------------------------------ the first plane of a first map

// A first map as the two-view start makes it: two keyframes a baseline apart
// at the origin, looking ahead and down (world down +y) at a desk, and points
// triangulated from the two views with pixel noise, so that each lies off its
// surface by its own depth error. Lengths scale with `distance`, the camera's
// distance from the scene (the desk lies 0.45 distance below the eye and
// reaches from 0.55 to 1.5 distance ahead).
class FirstMap : public ::testing::Test {
 protected:
  struct Surface {
    const char* name;
    TooN::Vector<3> point;
    TooN::Vector<3> normal;  // unit
    std::vector<int> ids;
  };

  void add_keyframes(double distance, double baseline, bool gravity) {
    scale = distance;
    const TooN::Vector<3> target = makeVector(0.0, look_down, 1.0) * distance;
    for (const double x : {-baseline / 2, baseline / 2}) {
      slam::Camera keyframe =
          support::make_keyframe(support::look_at(makeVector(x, 0.0, 0.0), target, -support::world_down()));
      if (!gravity) keyframe.gravity_acceleration = makeVector(1.0, 1.0, 1.0) * std::numeric_limits<double>::quiet_NaN();
      centres.push_back(keyframe.centre());
      map.add_camera(keyframe);
    }
  }

  // The point at `truth` as the two keyframes triangulate it from rays with
  // `pixel_noise` (pixels at the focal length of 500) in either image axis.
  TooN::Vector<3> triangulated(const TooN::Vector<3>& truth) {
    std::normal_distribution<double> noise(0.0, pixel_noise / 500);
    TooN::Vector<3> d[2];
    for (int k = 0; k < 2; ++k) {
      const TooN::Vector<3> ray = truth - centres[k];
      const TooN::Vector<3> u = ray / std::sqrt(ray * ray);
      TooN::Vector<3> a = u ^ makeVector(0.0, 1.0, 0.0);
      a /= std::sqrt(a * a);
      const TooN::Vector<3> b = u ^ a;
      const double na = noise(random), nb = noise(random);
      d[k] = u + na * a + nb * b;
    }
    // The middle of the shortest segment between the two rays.
    const TooN::Vector<3> w = centres[0] - centres[1];
    const double a = d[0] * d[0], b = d[0] * d[1], c = d[1] * d[1], e = d[0] * w, f = d[1] * w;
    const double den = a * c - b * b;
    const double s = (b * f - c * e) / den, t = (a * f - b * e) / den;
    return 0.5 * (centres[0] + s * d[0] + centres[1] + t * d[1]);
  }

  // `count` points of the rectangle centre + [-1, 1]·half_u·u + [-1, 1]·half_v·v
  // (in units of the distance), triangulated, as a surface of normal u × v
  // turned towards the cameras.
  Surface& add_surface(const char* name, const TooN::Vector<3>& centre, const TooN::Vector<3>& u, double half_u,
                       const TooN::Vector<3>& v, double half_v, int count) {
    std::uniform_real_distribution<double> a(-half_u, half_u), b(-half_v, half_v);
    std::vector<TooN::Vector<3> > p;
    for (int i = 0; i < count; ++i) {
      const double su = a(random), sv = b(random);
      const TooN::Vector<3> truth = (centre + su * u + sv * v) * scale;
      const TooN::Vector<3> r0 = truth - centres[0], r1 = truth - centres[1];
      const double cos_parallax = (r0 * r1) / std::sqrt((r0 * r0) * (r1 * r1));
      if (std::acos(std::min(1.0, cos_parallax)) < min_parallax) continue;
      p.push_back(triangulated(truth));
    }
    TooN::Vector<3> n = u ^ v;
    n /= std::sqrt(n * n);
    if (n * (centres[0] - centre * scale) < 0) n = -n;
    surfaces.push_back(Surface{name, centre * scale, n, support::add_points(map, p)});
    return surfaces.back();
  }

  // A board rising away from the cameras by `degrees` from its lower edge on
  // the desk top at 0.7 distance ahead, 1.0 distance long, across x from
  // `left` to `right`.
  Surface& add_board(double degrees, double left, double right, int count) {
    const double a = degrees * M_PI / 180;
    const TooN::Vector<3> rising = makeVector(0.0, -std::sin(a), std::cos(a));
    return add_surface("board", makeVector(0.5 * (left + right), kDesk, 0.7) + 0.5 * rising,
                       makeVector(1.0, 0.0, 0.0), 0.5 * (right - left), rising, 0.5, count);
  }
  // The desk top from `near` to `far` ahead, across x from `left` to `right`,
  // `above` over the desk's height (things on the desk).
  Surface& add_level(const char* name, double left, double right, double near, double far, int count,
                     double above = 0) {
    return add_surface(name, makeVector(0.5 * (left + right), kDesk - above, 0.5 * (near + far)),
                       makeVector(1.0, 0.0, 0.0), 0.5 * (right - left), makeVector(0.0, 0.0, 1.0),
                       0.5 * (far - near), count);
  }

  // Which surface the first plane lies on: within 3 degrees of its normal,
  // its point within 10 mm (at a distance of 1 m) of it and at least 75 % of
  // its members its points (near the edge it shares with a neighbouring
  // surface, the neighbour's points lie within their noise of it too).
  std::string first_plane_surface() const {
    if (map.planes.empty()) return "no plane";
    const slam::MapPlane& first = map.planes[0];
    std::vector<char> member(map.points.size(), 0);
    for (int id : first.members) member[map.point_index(id)] = 1;
    // Parts of one surface share its name.
    std::ostringstream what;
    what << "a plane on none of them:";
    for (const Surface& s : surfaces) {
      const double angle = std::acos(std::min(1.0, std::fabs(first.plane.normal * s.normal))) * 180 / M_PI;
      const double offset = std::fabs((first.plane.point - s.point) * s.normal);
      size_t own = 0;
      for (const Surface& part : surfaces)
        if (std::string(part.name) == s.name)
          for (int id : part.ids) own += member[map.point_index(id)];
      if (angle <= 3 && offset <= 0.010 * scale && own >= 0.75 * first.members.size()) return s.name;
      what << " " << s.name << " " << angle << " deg " << offset / scale * 1000 << " mm " << own << " of "
           << first.members.size() << ";";
    }
    return what.str();
  }

  // The surface the first plane lies on by its place alone (within 3 degrees
  // of its normal and 10 mm, at a distance of 1 m, of it): where a host's
  // content stands, whichever points the plane holds.
  std::string surface_under_first_plane() const {
    if (map.planes.empty()) return "no plane";
    const vision::Plane& first = map.planes[0].plane;
    std::ostringstream what;
    what << "a plane on none of them:";
    for (const Surface& s : surfaces) {
      const double angle = std::acos(std::min(1.0, std::fabs(first.normal * s.normal))) * 180 / M_PI;
      const double offset = std::fabs((first.point - s.point) * s.normal);
      if (angle <= 3 && offset <= 0.010 * scale) return s.name;
      what << " " << s.name << " " << angle << " deg " << offset / scale * 1000 << " mm;";
    }
    return what.str();
  }

  void measure_all() { support::measure_visible_points(map, 100000, random); }

  // An empty map, its points and the plane search drawn from `draw`.
  void start_draw(unsigned int draw) {
    map = slam::Map();
    centres.clear();
    surfaces.clear();
    random.seed(draw);
    vision::seed_random(draw);
  }

  const double kDesk = 0.45;  // the desk top's depth below the eye, in units of the distance
  slam::Map map;
  support::Random random{11};
  std::vector<TooN::Vector<3> > centres;
  std::vector<Surface> surfaces;
  double scale = 1;
  double pixel_noise = 0.5;
  double min_parallax = 0.02;
  // The height of the point the keyframes look at, in units of its distance
  // ahead: 0.25 looks 14 degrees down.
  double look_down = 0.25;
};

// The first plane is the surface that holds most of the points, whatever its
// slope, judged on each point's depth error from the two views (short and
// long baselines, near and far: parallaxes of 3.4 to 8 degrees, as the
// two-view start takes); where the points lie on several surfaces of
// about equal support, a level one; never a plane through several surfaces.
// Each case is run from several noise draws (as from several start moments)
// and must land on the same surface in all of them.
TEST_F(FirstMap, TheFirstPlaneIsASurfaceTheUserSees) {
  struct Case {
    const char* what;
    double distance, baseline;
    bool gravity;
    double board_degrees;  // 0: no board
    double board_left;     // the board across x from here to 0.45
    int board_points, desk_points;
    bool things_and_floor;  // things on the desk and the floor beyond it
    const char* expected;
  } const cases[] = {
      {"steep board, short baseline", 1.0, 0.06, true, 50, -0.45, 160, 50, false, "board"},
      {"steep board, long baseline far away", 2.5, 0.35, true, 55, -0.45, 160, 50, false, "board"},
      {"steepest board, short baseline", 1.0, 0.06, true, 60, -0.45, 160, 50, false, "board"},
      {"steep board, gravity unknown", 1.0, 0.06, false, 50, -0.45, 160, 50, false, "board"},
      {"board and desk half and half", 1.0, 0.06, true, 35, 0.0, 100, 100, false, "desk"},
      {"board in half the view holding most points", 1.0, 0.06, true, 35, 0.0, 160, 60, false, "board"},
      {"desk, things on it and the floor", 1.0, 0.05, true, 0, 0, 0, 80, true, "desk"},
      {"desk, things on it and the floor 2 m away, parallaxes of 1 to 3.4 degrees", 2.0, 0.09, true, 0, 0, 0, 80,
       true, "desk"},
  };
  for (const Case& test : cases) {
    for (unsigned int draw = 1; draw <= 12; ++draw) {
      SCOPED_TRACE(std::string(test.what) + ", draw " + std::to_string(draw));
      start_draw(draw);
      add_keyframes(test.distance, test.baseline, test.gravity);
      if (test.board_degrees > 0) {
        add_board(test.board_degrees, test.board_left, 0.45, test.board_points);
        // The desk: in front of the board, and beside it when it fills half the view.
        const int front = test.board_left < 0 ? test.desk_points : test.desk_points / 4;
        add_level("desk", -0.45, 0.45, 0.55, 0.7, front);
        if (test.board_left >= 0) add_level("desk", -0.45, 0.0, 0.7, 1.4, test.desk_points - front);
      } else {
        add_level("desk", -0.5, 0.5, 0.6, 1.3, test.desk_points);
      }
      if (test.things_and_floor) {
        add_level("box", -0.35, -0.2, 0.8, 0.95, 20, 0.06);
        add_level("book", 0.0, 0.2, 0.9, 1.05, 20, 0.10);
        add_level("tin", 0.25, 0.35, 1.0, 1.1, 20, 0.15);
        add_level("floor", -0.9, 0.9, 1.45, 2.4, 70, -0.75);
      }
      measure_all();
      map.update_planes(0);
      EXPECT_EQ(first_plane_surface(), test.expected);
      // The plane records how its points lie about it: at their noise (half
      // the assumed pixel noise in either view comes to 0.8 to 1.2 of the
      // depth deviations modelled for a point of two views).
      if (!map.planes.empty()) {
        EXPECT_LT(map.planes[0].spread, 1.5);
      }
    }
  }
}

// A board sloping 35 degrees up from the desk in one half of the view, the
// desk in front of it and in the other half, seen from 1 m with a 6 cm
// baseline. A near tie goes to the band's surface from every draw: the desk
// while the board holds up to a tenth more of the points, the board once it
// holds half as many again. Each point supports the nearer of the two planes
// in the comparison: the desk's points along the board's lower edge lie
// within their noise of the board's plane too, and counted for both they had
// lent the board the lead it needs in most draws at a tenth more points.
TEST_F(FirstMap, ANearTieBetweenABoardAndTheDeskGoesToTheDesk) {
  struct Case {
    const char* what;
    double pixel_noise;
    int board_points;
    const char* expected;
  } const cases[] = {
      {"as many points on each, 0.3 pixel noise", 0.3, 100, "desk"},
      {"a tenth more on the board, 0.2 pixel noise", 0.2, 110, "desk"},
      {"half as many again on the board, 0.3 pixel noise", 0.3, 150, "board"},
  };
  for (const Case& test : cases) {
    for (unsigned int draw = 1; draw <= 40; ++draw) {
      SCOPED_TRACE(std::string(test.what) + ", draw " + std::to_string(draw));
      start_draw(draw);
      pixel_noise = test.pixel_noise;
      add_keyframes(1.0, 0.06, true);
      add_board(35, 0.0, 0.45, test.board_points);
      add_level("desk", -0.45, 0.45, 0.55, 0.7, 25);
      add_level("desk", -0.45, 0.0, 0.7, 1.4, 75);
      measure_all();
      map.update_planes(0);
      EXPECT_EQ(first_plane_surface(), test.expected);
    }
  }
}

// A steep board on a desk, the desk's points in front of it and in a strip
// beside it, and the floor beyond the desk, seen from 2.2 to 3 m: the floor's
// and the board's points lie far along their rays' depth errors, so an
// upright plane facing the cameras holds many of them and may be the plane of
// most support of all orientations. The first plane is still one of the
// surfaces (the band's choice weighs an upright plane against the level one
// by how widely its points spread), in every noise draw.
TEST_F(FirstMap, NoUprightPlaneThroughASteepBoardAndTheFloorBeyondIt) {
  struct Case {
    double distance, baseline, board_degrees, board_left;
    int board_points, desk_points;
  } const cases[] = {
      {2.63, 0.21, 48.0, -0.40, 122, 121},
      {2.23, 0.21, 51.0, -0.31, 138, 127},
      {2.99, 0.23, 45.1, -0.32, 123, 100},
  };
  for (const Case& test : cases) {
    for (unsigned int draw = 1; draw <= 12; ++draw) {
      SCOPED_TRACE("a board of " + std::to_string(test.board_degrees) + " degrees " +
                   std::to_string(test.distance) + " m away, draw " + std::to_string(draw));
      start_draw(draw);
      add_keyframes(test.distance, test.baseline, true);
      add_board(test.board_degrees, test.board_left, 0.45, test.board_points);
      add_level("desk", -0.45, 0.45, 0.55, 0.7, test.desk_points / 2);
      add_level("desk", -0.45, test.board_left, 0.7, 1.4, test.desk_points - test.desk_points / 2);
      add_level("floor", -0.9, 0.9, 1.45, 2.4, 70, -0.75);
      measure_all();
      map.update_planes(0);
      EXPECT_EQ(surface_under_first_plane().rfind("a plane on none", 0), std::string::npos)
          << surface_under_first_plane();
    }
  }
}

// A board sloping gently (7 to 8 degrees, just beyond the band of level
// planes) holds most of the points, the desk's front the rest; the points
// are measured to 0.1 pixels. The level plane of most support is then a slab
// through both, its points spread far wider than the board's: the first
// plane is the board.
TEST_F(FirstMap, AGentlySlopingBoardIsTheFirstPlaneNotASlabThroughItAndTheDesk) {
  struct Case {
    double distance, baseline, board_degrees, board_left;
  } const cases[] = {{1.0, 0.06, 7, -0.45}, {1.0, 0.1, 8, -0.45}, {2.0, 0.2, 7, 0.0}};
  for (const Case& test : cases) {
    for (unsigned int draw = 1; draw <= 6; ++draw) {
      SCOPED_TRACE("a board of " + std::to_string(test.board_degrees) + " degrees, draw " + std::to_string(draw));
      start_draw(draw);
      pixel_noise = 0.1;
      add_keyframes(test.distance, test.baseline, true);
      add_board(test.board_degrees, test.board_left, 0.45, 160);
      add_level("desk", -0.45, 0.45, 0.55, 0.7, 50);
      if (test.board_left >= 0) add_level("desk", -0.45, 0.0, 0.7, 1.4, 60);
      measure_all();
      map.update_planes(0);
      EXPECT_EQ(surface_under_first_plane(), "board");
    }
  }
}

// A board sloping a few degrees, inside the band of level planes, holds most
// of the points (600), the desk around it the rest (280) and a wall beyond
// 140, seen from 1.3 m and 32 degrees above the desk with baselines of 5 to
// 8 cm (parallaxes of about 2 to 3 degrees) at 0.4 pixels of noise. A level
// plane through one of the board's points holds, within the points' own
// deviations, much of the board and the desk beyond its edges, and the
// level search settles on a slab through both; the search of all
// orientations finds the board itself. The first plane is the board.
TEST_F(FirstMap, ABoardSlopingInsideTheLevelBandIsTheFirstPlaneNotALevelSlab) {
  struct Case {
    double board_degrees, baseline;
  } const cases[] = {{5.5, 0.054}, {5.0, 0.054}, {5.5, 0.08}};
  for (const Case& test : cases) {
    for (unsigned int draw = 1; draw <= 20; ++draw) {
      SCOPED_TRACE("a board of " + std::to_string(test.board_degrees) + " degrees, a baseline of " +
                   std::to_string(test.baseline) + " m, draw " + std::to_string(draw));
      start_draw(draw);
      pixel_noise = 0.4;
      look_down = 0.62;
      add_keyframes(1.3, test.baseline, true);
      add_board(test.board_degrees, -0.45, 0.45, 600);
      add_level("desk", -0.6, 0.6, 0.55, 0.7, 80);
      add_level("desk", -0.7, -0.45, 0.7, 1.5, 50);
      add_level("desk", 0.45, 0.7, 0.7, 1.5, 50);
      add_level("desk", -0.6, 0.6, 1.55, 1.8, 100);
      add_surface("wall", makeVector(0.0, -0.3, 2.5), makeVector(1.0, 0.0, 0.0), 1.0, makeVector(0.0, 1.0, 0.0),
                  0.2, 140);
      measure_all();
      map.update_planes(0);
      EXPECT_EQ(surface_under_first_plane(), "board");
    }
  }
}

// Exact points: a floor (a 10 x 10 grid over 1 m x 1 m) seen from above by two
// keyframes, and beyond its far edge a wall of 80 points (10 across, 8 rows
// from 4 cm above the floor) 0.5 m away. With gravity known or not, the first
// plane is the floor itself with every one of its points: the wall's lowest
// row lies well beyond the floor points' own deviations.
TEST_F(FirstMap, AnExactFloorBesideAWallIsTheFloorWithAllItsPoints) {
  for (const bool gravity : {true, false}) {
    SCOPED_TRACE(gravity ? "gravity known" : "gravity unknown");
    map = slam::Map();
    vision::seed_random(3);
    for (const double x : {-0.1, 0.1}) {
      slam::Camera keyframe = support::make_keyframe(
          support::look_at(makeVector(x, 0.0, 0.0), makeVector(0.0, 1.0, 1.2), -support::world_down()));
      if (!gravity) keyframe.gravity_acceleration = makeVector(1.0, 1.0, 1.0) * std::numeric_limits<double>::quiet_NaN();
      map.add_camera(keyframe);
    }
    std::vector<TooN::Vector<3> > floor, wall;
    for (int i = 0; i < 10; ++i)
      for (int j = 0; j < 10; ++j) floor.push_back(makeVector(-0.5 + i / 9.0, 1.0, 0.7 + j / 9.0));
    for (int i = 0; i < 10; ++i)
      for (int j = 0; j < 8; ++j) wall.push_back(makeVector(-0.5 + i / 9.0, 1.0 - 0.04 - 0.08 * j, 2.2));
    const std::vector<int> floor_ids = support::add_points(map, floor);
    support::add_points(map, wall);
    measure_all();
    map.update_planes(0);
    ASSERT_FALSE(map.planes.empty());
    const slam::MapPlane& first = map.planes[0];
    expect_near(first.plane.normal, makeVector(0.0, -1.0, 0.0), 1e-9, "normal");
    EXPECT_NEAR(first.plane.point[1], 1.0, 1e-9);
    std::vector<int> members = first.members;
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, floor_ids);
  }
}

// A first plane on the desk, and then a board rising by 30 degrees from the
// desk's far edge comes into the map, its lowest 6 cm (up to 3 cm above the
// desk) first, as a hand that moves closer sees more of it: the first plane
// is settled again on its own points, so it stays on the desk, its members
// the desk's points. The points are measured to 0.1 pixels, as the tracking
// measures a well textured scene: the board's lowest points lie outside the
// desk points' own noise, though within 5 % of the map's unit of it (which
// would lean the plane by degrees towards the board).
TEST_F(FirstMap, TheFirstPlaneStaysOnItsSurfaceWhenANeighbouringOneAppearsBesideIt) {
  for (unsigned int draw = 1; draw <= 6; ++draw) {
    SCOPED_TRACE("draw " + std::to_string(draw));
    start_draw(draw);
    pixel_noise = 0.1;
    add_keyframes(1.0, 0.1, true);
    const Surface desk = add_level("desk", -0.45, 0.45, 0.55, 0.9, 150);
    measure_all();
    map.update_planes(0);
    ASSERT_EQ(first_plane_surface(), "desk");
    const double a = 30 * M_PI / 180;
    const TooN::Vector<3> rising = makeVector(0.0, -std::sin(a), std::cos(a));
    add_surface("board", makeVector(0.0, kDesk, 0.9) + 0.03 * rising, makeVector(1.0, 0.0, 0.0), 0.45, rising, 0.03,
                80);
    measure_all();
    ++map.version;
    map.update_planes(0);
    ASSERT_FALSE(map.planes.empty());
    const slam::MapPlane& first = map.planes[0];
    const double angle = std::acos(std::min(1.0, std::fabs(first.plane.normal * desk.normal))) * 180 / M_PI;
    EXPECT_LT(angle, 0.5);
    EXPECT_LT(std::fabs((first.plane.point - desk.point) * desk.normal), 0.003);
    EXPECT_EQ(first_plane_surface(), "desk");
  }
}

// A first plane whose points lie within their noise meets another surface in
// a later pass, its points far tighter about it than their modelled
// deviations (a room's wall 2.8 m away, measured to 0.02 pixels, as later
// keyframes with more parallax measure it): a lesser surface elsewhere in the
// map does not take the first plane over for its narrower spread, and one of
// more support does. Seen from 1 m with a 6 cm baseline; each case from
// several noise draws.
TEST_F(FirstMap, ALaterSurfaceTakesTheFirstPlaneOverOnlyWithMoreSupport) {
  struct Case {
    const char* what;
    bool board_first;  // else the wall alone first, and then the desk
    int later_points;  // of the surface the later pass finds
    const char* expected;
  } const cases[] = {
      {"a board of 18 degrees, then 60 points of a far wall", true, 60, "board"},
      {"a wall, then 250 points of the desk measured to 0.02 pixels", false, 250, "desk"},
  };
  const TooN::Vector<3> across = makeVector(1.0, 0.0, 0.0), up_the_wall = makeVector(0.0, 1.0, 0.0);
  for (const Case& test : cases) {
    for (unsigned int draw = 1; draw <= 8; ++draw) {
      SCOPED_TRACE(std::string(test.what) + ", draw " + std::to_string(draw));
      start_draw(draw);
      pixel_noise = test.board_first ? 0.3 : 0.15;
      min_parallax = 0.005;
      add_keyframes(1.0, 0.06, true);
      if (test.board_first) {
        add_board(18, -0.45, 0.45, 160);
        add_level("desk", -0.45, 0.45, 0.55, 0.7, 20);
      } else {
        add_surface("wall", makeVector(0.0, 0.0, 1.8), across, 0.8, up_the_wall, 0.3, 120);
      }
      measure_all();
      map.update_planes(0);
      ASSERT_EQ(first_plane_surface(), test.board_first ? "board" : "wall");
      pixel_noise = 0.02;
      if (test.board_first)
        add_surface("wall", makeVector(0.0, -0.3, 2.8), across, 1.0, up_the_wall, 0.3, test.later_points);
      else
        add_level("desk", -0.45, 0.45, 0.55, 1.2, test.later_points);
      measure_all();
      ++map.version;
      map.update_planes(0);
      EXPECT_EQ(first_plane_surface(), test.expected);
    }
  }
}

// The first plane follows its points when an adjustment moves them: a board
// sloping by 30 degrees whose points turn by 4 degrees more gives a first
// plane of 34 degrees
// (ALevelFirstPlaneWhosePointsTiltGivesWayToThePlaneTheyChoose for a level one).
TEST_F(FirstMap, ASlopedFirstPlaneFollowsItsPointsWhenReFitted) {
  add_keyframes(1.0, 0.1, true);
  pixel_noise = 0;
  const Surface board = add_board(30, -0.45, 0.45, 200);
  measure_all();
  map.update_planes(0);
  ASSERT_EQ(first_plane_surface(), "board");
  const TooN::SO3<double> turn(makeVector(4 * M_PI / 180, 0.0, 0.0));
  for (int id : board.ids) {
    TooN::Vector<3>& p = map.points[map.point_index(id)].position;
    p = board.point + turn * (p - board.point);
  }
  ++map.version;
  map.update_planes(0);
  ASSERT_FALSE(map.planes.empty());
  const TooN::Vector<3> expected = turn * board.normal;
  const double angle = std::acos(std::min(1.0, std::fabs(map.planes[0].plane.normal * expected))) * 180 / M_PI;
  EXPECT_LT(angle, 0.5);
}

// A young map saved with the kit's map writer from an evaluation run
// (tests/data): three keyframes (one map four), as the mapper held them before
// a pass of the plane finder.
class FirstPlaneOfAYoungMap : public ::testing::Test {
 protected:
  void load(const std::string& name, size_t keyframes = 3) {
    std::ifstream file(std::string(ORBWEAVE_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    corvane::thrift::Map record;
    ASSERT_TRUE(slam::decode_map_record(bytes.data(), static_cast<int>(bytes.size()), record));
    map = slam::map_from_thrift(record);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->cameras.size(), keyframes);
    up = map->up_direction();
  }
  double off_level(const TooN::Vector<3>& normal) const {
    return std::acos(std::min(1.0, std::fabs(normal * up))) * 180 / M_PI;
  }
  // The first plane a pass leaves, from `first` or, without one, found
  // afresh, with the random draw `draw`; null for none.
  const slam::MapPlane* pass(const slam::MapPlane* first, unsigned int draw) {
    vision::seed_random(draw);
    map->planes.clear();
    if (first) map->planes.push_back(*first);
    ++map->version;
    map->update_planes(0);
    return map->planes.empty() ? nullptr : &map->planes[0];
  }
  boost::shared_ptr<slam::Map> map;
  TooN::Vector<3> up;
};

// A map as the mapper held it 21 frames after the two-view start, saved with
// the kit's map writer from the evaluation's render of a desk with three boxes
// and a board sloping 7.4 degrees up from it, seen from 0.92 m (the surface
// family's second slot, seed 106, start at frame 25): three keyframes after
// their first adjustments. Its base reference frame is the first plane as the
// earlier passes left it, a slab through the desk and the board, 4 degrees off
// level. Settled where it stood, it stayed a slab (5.3 degrees off level), and
// the host's world frame, fixed at the first pose a few frames later, sat 4 to
// 6 degrees and 30 to 50 mm off the desk. The points now hold the desk within
// their noise: the first plane moves onto it, whatever the detection's draw.
TEST_F(FirstPlaneOfAYoungMap, MovesOffASlabOntoTheDeskWhenTheDeskIsFound) {
  ASSERT_NO_FATAL_FAILURE(load("young_desk_board_map.bin"));
  slam::MapPlane slab;
  slab.set_pose(map->base_reference_frame);
  ASSERT_GT(off_level(slab.plane.normal), 3.5);
  for (unsigned int draw = 1; draw <= 4; ++draw) {
    SCOPED_TRACE("draw " + std::to_string(draw));
    const slam::MapPlane* first = pass(&slab, draw);
    ASSERT_TRUE(first);
    EXPECT_LT(off_level(first->plane.normal), 2.5);
  }
}

// A map as the mapper held it 43 frames after the two-view start, saved with
// the kit's map writer from the evaluation's render of a flat board 0.70 x
// 0.87 m lying on a desk with three boxes, seen from 0.83 m and 25 degrees
// above level (the surface family's first slot, seed 207, start at frame 5):
// four keyframes. Its first plane is a slab through the desk, the board's
// top and the boxes' tops, 5.2 degrees off level, its points spreading 1.8 of
// their deviations about it; found afresh, the points choose another slab 3
// degrees off level. Settled where it stood it stayed a slab, and the host's
// world frame, fixed when the check of the new map ran out of frames, sat 6.8
// degrees and 33 mm off the desk. Its points cannot tell a slope: the first
// plane is held level through them, and its spread still says slab.
TEST_F(FirstPlaneOfAYoungMap, ASlabNearLevelIsHeldLevel) {
  ASSERT_NO_FATAL_FAILURE(load("young_desk_flat_board_boxes_map.bin", 4));
  slam::MapPlane slab;
  slab.set_pose(map->base_reference_frame);
  ASSERT_GT(off_level(slab.plane.normal), 4.5);
  for (unsigned int draw = 1; draw <= 4; ++draw) {
    SCOPED_TRACE("draw " + std::to_string(draw));
    const slam::MapPlane* const starts[] = {&slab, nullptr};
    for (const slam::MapPlane* held : starts) {
      SCOPED_TRACE(held ? "from the slab" : "found afresh, then settled");
      const slam::MapPlane* first = pass(held, draw);
      ASSERT_TRUE(first);
      if (!held) {
        const slam::MapPlane found = *first;
        first = pass(&found, draw);
        ASSERT_TRUE(first);
      }
      EXPECT_LT(off_level(first->plane.normal), 1e-6);
      EXPECT_GT(first->spread, 1.0);
    }
  }
}

// A map as the mapper held it 21 frames after the two-view start, saved with
// the kit's map writer from the evaluation's render of a board 0.85 x 0.47 m
// sloping 17.2 degrees up from the floor, seen from 0.82 m and 54 degrees
// above level (the surface family's third slot, seed 109, start at frame 45):
// three keyframes. Its base reference frame is the first plane the two-view
// map gave, a level slab through the floor and the board holding all but two
// of its points (the plane of most support then lay 5.8 degrees off level,
// within the band, so the band's level plane was taken). The points now tell
// the board from the floor: the first plane found afresh is the board, its
// points lying at a tenth of their noise where the slab's spread across it.
// It takes over from the slab, whose own re-fit would have been held level;
// the host's world frame, fixed a few frames later, had sat level 74 mm above
// the floor, half-way up the board.
TEST_F(FirstPlaneOfAYoungMap, MovesOffALevelSlabOntoTheSlopingBoardWhenTheBoardIsFound) {
  ASSERT_NO_FATAL_FAILURE(load("young_floor_board_map.bin"));
  slam::MapPlane slab;
  slab.set_pose(map->base_reference_frame);
  ASSERT_LT(off_level(slab.plane.normal), 2.0);
  for (unsigned int draw = 1; draw <= 4; ++draw) {
    SCOPED_TRACE("draw " + std::to_string(draw));
    // The first plane a detection on the map alone finds.
    const slam::MapPlane* found = pass(nullptr, draw);
    ASSERT_TRUE(found);
    const TooN::Vector<3> fresh = found->plane.normal;
    EXPECT_NEAR(off_level(fresh), 17.2, 2.0);
    // The same map with the slab as its first plane.
    const slam::MapPlane* first = pass(&slab, draw);
    ASSERT_TRUE(first);
    const double apart = std::acos(std::min(1.0, std::fabs(first->plane.normal * fresh))) * 180 / M_PI;
    EXPECT_LT(apart, 1.0) << "first plane " << off_level(first->plane.normal) << " degrees off level";
  }
}

// A map as the mapper held it 21 frames after the two-view start, saved with
// the kit's map writer from the evaluation's render of a desk seen from
// 0.70 m, 25 degrees above level, with a board sloping 17 degrees up from it
// and the room's wall 2.75 m away above it (the surface family's third slot,
// seed 114, start at frame 5): three keyframes. Its first plane had been a
// level slab through the desk and the board; the points now hold the wall
// within their noise, the band's plane of most support, which takes over
// from the slab, lying across it. The world frame's up is then the wall's
// normal facing the room, the side the keyframes see it from, whichever way
// the slab's normal pointed; kept on that side, it had pointed into the wall
// as often as not (the host's content upside down behind the wall).
TEST_F(FirstPlaneOfAYoungMap, FacesTheKeyframesWhenAPlaneAcrossItTakesOver) {
  ASSERT_NO_FATAL_FAILURE(load("young_desk_wall_map.bin"));
  TooN::Vector<3> centroid = TooN::Zeros;
  for (const slam::Point& point : map->points) centroid += point.position;
  centroid /= static_cast<double>(map->points.size());
  for (const double side : {1.0, -1.0}) {
    slam::MapPlane slab;
    slab.plane = vision::Plane(centroid, side * up);
    slab.reference_axis = TooN::makeVector(1.0, 0.0, 0.0);
    slab.update_frame();
    for (unsigned int draw = 1; draw <= 2; ++draw) {
      SCOPED_TRACE("slab's normal " + std::string(side > 0 ? "up" : "down") + ", draw " + std::to_string(draw));
      const slam::MapPlane* first = pass(&slab, draw);
      ASSERT_TRUE(first);
      EXPECT_NEAR(off_level(first->plane.normal), 90.0, 6.0);
      for (const slam::Camera& keyframe : map->cameras) EXPECT_GT(first->plane.signed_distance(keyframe.centre()), 0);
      // The world frame's y axis is the normal.
      const TooN::Vector<3> y = map->base_reference_frame.get_rotation() * TooN::makeVector(0.0, 1.0, 0.0);
      EXPECT_GT(y * first->plane.normal, 0.99);
    }
  }
}

// The same scene's map at two moments, saved with the kit's map writer from
// the evaluation's render of a board 0.45 x 0.62 m sloping 10.5 degrees up
// from the floor, orbited at 0.57 m (the surface family's second slot, seed
// 178, start at frame 5). At the validation's thirtieth frame (three
// keyframes) the first plane found afresh is a slab through the floor and the
// board, 5.9 degrees off level, its points spread wider than their own noise
// about it; a world frame held there sat 6 degrees and 45 mm off the floor
// for the session. Settled, the first plane is held level through the slab,
// its spread still a slab's. Thirteen frames later the fourth keyframe's map
// tells the two apart: the first plane moves from the slab onto the floor,
// its points at a quarter of their noise.
TEST_F(FirstPlaneOfAYoungMap, ASlabReadsAsOneUntilTheNextKeyframeTellsTheSurfacesApart) {
  ASSERT_NO_FATAL_FAILURE(load("young_floor_small_board_map.bin"));
  slam::MapPlane slab;
  slab.set_pose(map->base_reference_frame);
  ASSERT_GT(off_level(slab.plane.normal), 4.0);
  for (unsigned int draw = 1; draw <= 2; ++draw) {
    SCOPED_TRACE("three keyframes, draw " + std::to_string(draw));
    for (const bool held : {true, false}) {
      const slam::MapPlane* first = pass(held ? &slab : nullptr, draw);
      ASSERT_TRUE(first);
      if (held)
        EXPECT_LT(off_level(first->plane.normal), 1e-6);
      else
        EXPECT_GT(off_level(first->plane.normal), 4.0);
      EXPECT_GT(first->spread, 1.0);
    }
  }
  ASSERT_NO_FATAL_FAILURE(load("young_floor_small_board_map_4.bin", 4));
  for (unsigned int draw = 1; draw <= 2; ++draw) {
    SCOPED_TRACE("four keyframes, draw " + std::to_string(draw));
    const slam::MapPlane* first = pass(&slab, draw);
    ASSERT_TRUE(first);
    EXPECT_LT(off_level(first->plane.normal), 1.5);
    EXPECT_LT(first->spread, 0.5);
  }
}

// A map as the mapper held it at the validation's thirtieth frame, saved with
// the kit's map writer from the evaluation's render of a board 1.13 x 0.94 m
// sloping 19.7 degrees up from the floor, walked past at 0.88 m and 56
// degrees above level (the surface family's fourth slot, seed 189, start at
// frame 5): three keyframes. Its base reference frame is the first plane as
// the earlier passes left it: a level plane half-way up the board, the
// board's points spreading seven to ten of their deviations about it.
// Settled where it stands, it moves onto the board, as does the plane found
// afresh; that re-fit had been undone whenever the plane found afresh spread
// a little more than it, and the host's world frame was held level through
// the board's middle, 19 degrees off it.
TEST_F(FirstPlaneOfAYoungMap, ALevelPlaneThroughASteepBoardGivesWayToTheBoard) {
  ASSERT_NO_FATAL_FAILURE(load("young_floor_steep_board_map.bin"));
  slam::MapPlane level;
  level.set_pose(map->base_reference_frame);
  ASSERT_LT(off_level(level.plane.normal), 2.0);
  for (unsigned int draw = 1; draw <= 4; ++draw) {
    SCOPED_TRACE("draw " + std::to_string(draw));
    for (const bool held : {true, false}) {
      const slam::MapPlane* first = pass(held ? &level : nullptr, draw);
      ASSERT_TRUE(first);
      EXPECT_NEAR(off_level(first->plane.normal), 19.7, 1.5) << (held ? "held" : "found afresh");
      EXPECT_LT(first->spread, 0.5);
    }
  }
}
