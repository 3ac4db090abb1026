/*
 * Exercises map points and their measurements on small built scenes, from single value objects up
 * to a ring map of keyframes. A point lists references of camera index and measurement index,
 * while the measurements themselves live in the map's keyframes, so tests that need both sides add
 * keyframes first, then points, then measurements. The observation list and the weight are checked
 * on free-standing points, without a map. Expected numbers come from geometry simple enough to
 * work out by hand, such as unit focal lengths or keyframes at whole-number distances from the
 * origin.
 */
#include "slam/map/point.h"

#include <cmath>

#include <gtest/gtest.h>

#include "slam/map/map.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/synthetic_map.h"

namespace {

using TooN::makeVector;

// Poses of keyframes at `centre` looking at the origin.
TooN::SE3<double> looking_at_origin(const TooN::Vector<3>& centre) {
  // The up hint must not be parallel to the viewing direction, so centres straight above or below
  // the origin do not suit this helper.
  return support::look_at(centre, TooN::Zeros, makeVector(0.0, -1.0, 0.0));
}

TEST(Measurement, ConstructionPacksLevelAndLeavesIndexUnset) {
  // The id 70000 does not fit in 16 bits on purpose: the stored value wraps to 70000 - 65536 =
  // 4464.
  const slam::Measurement m(12.5f, 7.25f, 3, 70000);
  // Level 3 sits above the 11 index bits, which are all ones while no keyframe is set: (3 << 11) |
  // 0x7ff = 0x1800 + 0x7ff = 0x1fff. The outlier bit lies higher still and starts clear.
  EXPECT_EQ(m.flags, 0x1fff);
  EXPECT_EQ(m.level(), 3);
  EXPECT_EQ(m.camera_index(), 0x7ff);
  EXPECT_FALSE(m.is_outlier());
  EXPECT_EQ(m.point_id, 70000 & 0xffff);
  EXPECT_EQ(m.image_position[0], 12.5f);
  EXPECT_EQ(m.image_position[1], 7.25f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.right_neighbour[i], 0.0f);
    EXPECT_EQ(m.down_neighbour[i], 0.0f);
  }
  // Only the low three bits of the level are kept.
  EXPECT_EQ(slam::Measurement(0, 0, 9, 0).level(), 1);

  const slam::Measurement from_corner(SIFT::DetectedCorner(12.5f, 7.25f, 3, 40.0f), 70000);
  EXPECT_EQ(from_corner.flags, 0x1fff);
  EXPECT_EQ(from_corner.point_id, m.point_id);
  EXPECT_EQ(from_corner.image_position, m.image_position);
}

// Traces one list through the edits. It starts as camera/measurement pairs 4/10, 7/11, 9/12, and
// both replace calls look an entry up by its camera index, giving 4/10, 8/11, 9/30.
TEST(Point, ObservationListEdits) {
  slam::Point p(makeVector(0.0, 0.0, 1.0));
  EXPECT_EQ(p.id, -1);
  EXPECT_EQ(p.owner, nullptr);
  EXPECT_FALSE(p.normal);
  p.add_observation(slam::MeasurementRef(4, 10));
  p.add_observation(slam::MeasurementRef(7, 11));
  p.add_observation(slam::MeasurementRef(9, 12));

  p.remove_observation(5);  // not observed: unchanged
  ASSERT_EQ(p.observations.size(), 3u);

  p.replace_camera_index(7, 8);
  p.replace_measurement_index(9, 30);
  EXPECT_TRUE(p.is_observed_in(8));
  EXPECT_FALSE(p.is_observed_in(7));
  EXPECT_EQ(p.observations[2].measurement_index, 30);
  p.replace_camera_index(1, 2);  // no such camera: unchanged
  p.replace_measurement_index(1, 2);

  // Removal does not keep the order: 9/30 takes slot 0 and 8/11 stays in slot 1, so a position in
  // the list must not be remembered across a removal.
  p.remove_observation(4);  // the last observation moves into the gap
  ASSERT_EQ(p.observations.size(), 2u);
  EXPECT_EQ(p.observations[0].camera_index, 9);
  EXPECT_EQ(p.observations[1].camera_index, 8);
  p.remove_observation(8);
  EXPECT_FALSE(p.bad);
  p.remove_observation(9);
  EXPECT_TRUE(p.bad);  // lost its last observation

  // A kept point may run out of observations without turning bad.
  slam::Point kept(makeVector(0.0, 0.0, 1.0));
  kept.keep = true;
  kept.add_observation(slam::MeasurementRef(1, 0));
  kept.remove_observation(1);
  EXPECT_FALSE(kept.bad);
}

TEST(Point, MarkBadFlagsMeasurementsAndRespectsKeep) {
  slam::Map map;
  const int c0 = support::add_keyframe(map, looking_at_origin(makeVector(0.0, 0.0, -3.0)));
  const int c1 = support::add_keyframe(map, looking_at_origin(makeVector(1.0, 0.0, -3.0)));
  const std::vector<int> ids = support::add_points(map, {makeVector(0.1, 0.1, 0.0), makeVector(-0.1, 0.0, 0.2)});
  for (int id : ids) {
    ASSERT_GE(support::measure(map, c0, id), 0);
    ASSERT_GE(support::measure(map, c1, id), 0);
  }
  slam::Point& kept = map.points[map.point_index(ids[0])];
  kept.keep = true;
  // The keep flag blocks the whole operation: neither the point nor its measurements change.
  kept.mark_bad_once();
  EXPECT_FALSE(kept.bad);
  for (const slam::MeasurementRef& ref : kept.observations) EXPECT_FALSE(map.measurement(ref).is_outlier());

  slam::Point& p = map.points[map.point_index(ids[1])];
  p.mark_bad_once();
  EXPECT_TRUE(p.bad);
  ASSERT_EQ(p.observations.size(), 2u);  // observations stay until cameras clean up
  for (const slam::MeasurementRef& ref : p.observations) EXPECT_TRUE(map.measurement(ref).is_outlier());

  // Validity concerns the camera, not the measurement: the one in c0 was just flagged as an
  // outlier and still counts. Ids that are negative or were never handed out give false instead of
  // failing.
  EXPECT_TRUE(p.has_valid_observation(c0));
  EXPECT_FALSE(p.has_valid_observation(-1));
  EXPECT_FALSE(p.has_valid_observation(99));
  map.remove_camera(map.camera(c1), nullptr);
  EXPECT_FALSE(p.has_valid_observation(c1));  // retired id
  // Removing c1 leaves the entry of c0 in slot 0, and it still resolves to the live camera.
  EXPECT_EQ(&p.observation_camera(0), &map.camera(c0));
}

// A camera with unit focal lengths and the principal point at the origin, so that
// pixel = (x/z, y/z) exactly.
vision::CameraModel unit_camera() { return vision::CameraModel(640, 480, 1.0, 1.0, 0.0, 0.0, 0.0); }

TEST(Point, VisibilityTable) {
  const slam::Camera camera = support::make_keyframe(TooN::SE3<double>(), unit_camera());
  const double margin = 0.18;
  // A unit normal whose z component is exactly -0.18. The camera sits at the identity pose, so
  // this z is also the cosine between the normal and the optical axis.
  const TooN::Vector<3> facing_margin = makeVector(0.0, std::sqrt(1 - margin * margin), -margin);
  struct Case {
    const char* name;
    TooN::Vector<3> position;
    boost::optional<TooN::Vector<3> > normal;
    bool bad;
    bool visible;
  } cases[] = {
      {"inside", makeVector(100.0, 100.0, 1.0), boost::none, false, true},
      {"u = 4", makeVector(4.0, 100.0, 1.0), boost::none, false, true},
      {"u = 3.9", makeVector(3.9, 100.0, 1.0), boost::none, false, false},
      {"v = 4", makeVector(100.0, 4.0, 1.0), boost::none, false, true},
      {"u = width - 4", makeVector(636.0, 100.0, 1.0), boost::none, false, true},
      {"u past width - 4", makeVector(636.5, 100.0, 1.0), boost::none, false, false},
      {"v past height - 4", makeVector(100.0, 476.5, 1.0), boost::none, false, false},
      {"behind", makeVector(-100.0, -100.0, -1.0), boost::none, false, false},
      {"depth 0", makeVector(0.0, 0.0, 0.0), boost::none, false, false},
      {"bad", makeVector(100.0, 100.0, 1.0), boost::none, true, false},
      {"normal faces away", makeVector(100.0, 100.0, 1.0), makeVector(0.0, 0.0, 1.0), false, false},
      {"normal side on", makeVector(100.0, 100.0, 1.0), makeVector(1.0, 0.0, 0.0), false, false},
      {"normal at the margin", makeVector(100.0, 100.0, 1.0), facing_margin, false, true},
      {"normal faces camera", makeVector(100.0, 100.0, 1.0), makeVector(0.0, 0.0, -1.0), false, true},
  };
  // The normal is compared with the optical axis, not with the ray to the point: for (100, 100, 1)
  // the ray would put the margin normal on the far side, yet it counts as visible. The "behind"
  // case projects to (100, 100), well inside the image, so only its negative depth can reject it.
  // The border is inclusive: 636 = 640 - 4 passes, 636.5 does not.
  for (const Case& c : cases) {
    slam::Point p = c.normal ? slam::Point(c.position, *c.normal) : slam::Point(c.position);
    p.bad = c.bad;
    const boost::optional<TooN::Vector<2> > pixel = p.is_visible_in(camera);
    EXPECT_EQ(static_cast<bool>(pixel), c.visible) << c.name;
    // A failed EXPECT does not end the test, so the optional is checked again before it is
    // dereferenced.
    if (pixel && c.visible) {
      EXPECT_DOUBLE_EQ((*pixel)[0], c.position[0] / c.position[2]) << c.name;
      EXPECT_DOUBLE_EQ((*pixel)[1], c.position[1] / c.position[2]) << c.name;
    }
  }
}

TEST(Point, ObservationWeight) {
  // The point at the origin, seen by keyframe 0 from -z and by others from
  // directions turned about the y axis by the given angles.
  const auto centre_at = [](double angle) {
    // All centres lie 2 units from the point, so only the angles differ between cases.
    return TooN::Vector<3, float>(makeVector(static_cast<float>(-2 * std::sin(angle)), 0.0f,
                                             static_cast<float>(-2 * std::cos(angle))));
  };
  const auto weight = [&](const std::vector<double>& angles) {
    slam::Point p(TooN::Zeros);
    std::vector<TooN::Vector<3, float> > centres;
    for (size_t i = 0; i < angles.size(); ++i) {
      centres.push_back(centre_at(angles[i]));
      // The camera index doubles as the index into `centres`, so both must be filled in the same
      // order.
      p.add_observation(slam::MeasurementRef(static_cast<uint16_t>(i), 0));
    }
    return p.observation_weight(0, centres);
  };
  EXPECT_EQ(weight({0.0, 0.01}), 1.0f);  // fewer than 3 observations
  EXPECT_EQ(weight({0.0, 0.5, 1.0}), 1.0f);
  // The nearest other view is still 0.5 rad away, as in the case before; the fourth observation
  // alone halves the weight.
  EXPECT_EQ(weight({0.0, 0.5, 1.0, -0.7}), 0.5f);
  // The closest view decides: 0.05 rad gives zero although another view is well separated.
  EXPECT_EQ(weight({0.0, 0.5, 0.05}), 0.0f);
  // Smallest separation 0.2 rad: the weight falls linearly in the cosine.
  const float c08 = static_cast<float>(std::cos(0.08));
  const float c35 = static_cast<float>(std::cos(0.35));
  const float c20 = static_cast<float>(std::cos(0.2));
  // The ramp runs from 0 at 0.08 rad to 1 at 0.35 rad: (0.99680 - 0.98007) / (0.99680 - 0.93937)
  // is about 0.291.
  EXPECT_NEAR(weight({0.0, 0.2, 1.0}), (c08 - c20) / (c08 - c35), 1e-5);
}

TEST(Point, RadiusUsesNearestKeyframeAndItsLevel) {
  slam::Map map;
  // The far keyframe is added and measured first, so taking the first observation instead of the
  // nearest would use depth 3 and fail.
  const int far_id = support::add_keyframe(map, looking_at_origin(makeVector(0.0, 0.0, -3.0)));
  const int near_id = support::add_keyframe(map, looking_at_origin(makeVector(2.0, 0.0, 0.0)));
  const int id = map.add_point(slam::Point(TooN::Zeros), -1);
  support::measure(map, far_id, id);
  // Built by hand to set level 2, where a pixel covers 4 level-0 pixels; the expected radius is
  // 0.016.
  slam::Measurement m(100, 100, 2, id);
  ASSERT_GE(map.camera(near_id).add_measurement(m), 0);
  // Depth 2 in the near keyframe, level 2: 2·(1/500)·4.
  EXPECT_NEAR(map.points[0].radius(), 2.0 / 500.0 * 4.0, 1e-12);
  // Without observations there is no depth to use, and the result is NaN rather than zero.
  EXPECT_TRUE(std::isnan(slam::Point(TooN::Zeros).radius()));
}

TEST(ProjectMeasurement, NeighboursLieOnTheLocalPlaneOneLevelZeroPixelAway) {
  const vision::CameraModel camera(640, 480, 480.0, 470.0, 322.0, 241.0, 0.9);
  const TooN::SE3<double> pose = looking_at_origin(makeVector(0.5, -0.4, -3.0));
  const TooN::Vector<3> X = makeVector(0.3, -0.2, 0.1);
  const TooN::Vector<3> Xc = pose * X;
  const TooN::Vector<2> pixel = camera.project(Xc);
  // The third row of the world-to-camera rotation is the optical axis in world coordinates;
  // negated, it points back at the camera.
  const TooN::Vector<3> facing = -TooN::Vector<3>(pose.get_rotation().get_matrix()[2]);
  const TooN::Vector<3> tilted = TooN::unit(makeVector(0.4, -0.3, -1.0));
  struct Case {
    const char* name;
    boost::optional<TooN::Vector<3> > normal;
  } cases[] = {{"no normal", boost::none}, {"normal facing the camera", facing}, {"tilted normal", tilted}};
  for (const Case& c : cases) {
    slam::Measurement m(0, 0, 0, 0);
    const uint16_t flags = m.flags;
    slam::project_measurement(m, pose.inverse(), pose, X, c.normal, camera);
    EXPECT_EQ(m.flags, flags);
    const TooN::Vector<3> right = makeVector(m.right_neighbour[0], m.right_neighbour[1], m.right_neighbour[2]);
    const TooN::Vector<3> down = makeVector(m.down_neighbour[0], m.down_neighbour[1], m.down_neighbour[2]);
    // Neighbours are stored as world points in single precision, so they are projected again here
    // and compared with loose tolerances.
    const TooN::Vector<2> pr = camera.project(pose * right);
    const TooN::Vector<2> pd = camera.project(pose * down);
    EXPECT_NEAR(pr[0], pixel[0] + 1, 1e-3) << c.name;
    EXPECT_NEAR(pr[1], pixel[1], 1e-3) << c.name;
    EXPECT_NEAR(pd[0], pixel[0], 1e-3) << c.name;
    EXPECT_NEAR(pd[1], pixel[1] + 1, 1e-3) << c.name;
    if (c.normal) {
      // A zero dot product with the normal puts the neighbour in the plane through X.
      EXPECT_NEAR((right - X) * *c.normal, 0.0, 1e-6) << c.name;
      EXPECT_NEAR((down - X) * *c.normal, 0.0, 1e-6) << c.name;
    }
    // Optionals compare by their contained values. A missing normal must act like one facing the
    // camera, so both cases share the depth check.
    if (!c.normal || c.normal == boost::optional<TooN::Vector<3> >(facing)) {
      // Fronto-parallel: both neighbours at the point's depth.
      EXPECT_NEAR((pose * right)[2], Xc[2], 1e-6) << c.name;
      EXPECT_NEAR((pose * down)[2], Xc[2], 1e-6) << c.name;
    }
  }
}

TEST(Point, ReprojectRecomputesEveryMeasurement) {
  boost::shared_ptr<slam::Map> map = support::make_ring_map(6, 60, 40, 3);
  slam::Point& p = map->points[0];
  ASSERT_FALSE(p.observations.empty());
  // A copy, not a reference, because the next line overwrites the stored measurement.
  const slam::Measurement before = map->measurement(p.observations[0]);
  // Clearing every observation first makes the later match proof that the values were computed
  // anew.
  for (const slam::MeasurementRef& ref : p.observations) map->measurement(ref).right_neighbour = TooN::Zeros;
  p.reproject();
  const slam::Measurement after = map->measurement(p.observations[0]);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(after.right_neighbour[i], before.right_neighbour[i]);
  // An empty string means no violations, so the recomputation also left the rest of the map
  // consistent.
  EXPECT_EQ(support::map_invariant_violations(*map), "");
}

}  // namespace
