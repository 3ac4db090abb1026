/*
 * Exercises the bookkeeping of slam::Map: issuing ids, looking records up, removing and merging
 * them, cleaning up, copying the map and caching its up direction. Keyframes and points sit in
 * plain vectors whose indices shift on removal, so tests hold on to ids and go through the
 * id-to-index tables, where -1 marks an id with no live record. Typical cases build a small map
 * with the support helpers, change it, check the exact outcome, then run the shared invariant
 * check to catch cross-references left stale. Refusals are checked through the text of the
 * MapException thrown.
 */
#include "slam/map/map.h"

#include <cmath>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tools/scene/map_invariants.h"
#include "tools/scene/texture.h"
#include "vision/pyramid.h"
#include "tools/scene/synthetic_map.h"

namespace {

using TooN::makeVector;

// The eye sits 3 units in front of the z = 0 plane and looks straight along +z with -y as up.
// Different x values give different translations, which lets later tests recognise a keyframe by
// its pose alone.
TooN::SE3<double> pose_at(double x, double y = 0.0) {
  return support::look_at(makeVector(x, y, -3.0), makeVector(x, y, 0.0), makeVector(0.0, -1.0, 0.0));
}

// The check returns a description of what is broken, so comparing it with the empty string puts
// that description in the failure output.
void expect_consistent(const slam::Map& map) { EXPECT_EQ(support::map_invariant_violations(map), ""); }

// The message of the MapException that `f` throws, or "" when it throws none.
template <typename F>
std::string map_exception_message(F f) {
  // Only MapException is caught here; another exception type leaves the helper and fails the
  // calling test. An exception with an empty message would look the same as no exception.
  try {
    f();
  } catch (const slam::MapException& e) {
    return e.what();
  }
  return "";
}

TEST(Map, SerialsCountDefaultConstructionsOnly) {
  slam::Map a;
  slam::Map b;
  // Serials are compared relative to each other because other tests in the same process construct
  // maps too. No default construction may be put between a and b, or the difference stops being 1.
  EXPECT_EQ(b.serial, a.serial + 1);
  // Copying and assigning both carry the serial over, so two map objects can have the same serial.
  slam::Map c(a);
  EXPECT_EQ(c.serial, a.serial);
  c = b;
  EXPECT_EQ(c.serial, b.serial);
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(a.planes_version, 0);
  EXPECT_FALSE(a.tracking_uses_up_direction);
  EXPECT_FALSE(a.relocalization_uses_gravity);
}

TEST(Map, PointIdsAreIssuedInOrderAndExplicitIdsChecked) {
  slam::Map map;
  EXPECT_EQ(map.add_point(slam::Point(TooN::Zeros), -1), 0);
  EXPECT_EQ(map.add_point(slam::Point(TooN::Zeros), -1), 1);
  slam::Map other;
  EXPECT_EQ(other.add_point(slam::Point(TooN::Zeros), 5), 5);
  // Taking id 5 in an empty map grows the table to six entries: ids 0 to 4 stay at -1 and id 5
  // points to index 0.
  EXPECT_EQ(other.point_id_to_index, (std::vector<int>{-1, -1, -1, -1, -1, 0}));
  EXPECT_EQ(other.points[0].id, 5);
  EXPECT_EQ(other.points[0].owner, &other);
  EXPECT_EQ(other.add_point(slam::Point(TooN::Zeros), 2), 2);  // a gap below the end
  // Automatic ids continue after the highest id used, not from the number of points: with ids 5
  // and 2 stored the next one is 6, and the gaps at 0, 1, 3 and 4 stay open.
  EXPECT_EQ(other.add_point(slam::Point(TooN::Zeros), -1), 6);

  struct Case {
    int id;
    const char* message;
  } rejected[] = {
      {-2, "Map::add_point: negative point id"},
      {5, "Map::add_point: point id already in use"},
      {65536, "Map::add_point: point id beyond the 16-bit range of a measurement"},
      {1 << 30, "Map::add_point: point id beyond the 16-bit range of a measurement"},
  };
  for (const Case& c : rejected) {
    EXPECT_EQ(map_exception_message([&] { other.add_point(slam::Point(TooN::Zeros), c.id); }), c.message)
        << c.id;
  }
  // The three points are ids 5, 2 and 6; a refused call must not leave a partly added point
  // behind.
  EXPECT_EQ(other.points.size(), 3u);
  expect_consistent(other);

  // The last id a measurement can name is accepted; the next one is refused.
  EXPECT_EQ(other.add_point(slam::Point(TooN::Zeros), 65535), 65535);
  // After id 65535 the next automatic id would be 65536, so the 16-bit limit has to hold for
  // issued ids as well as for explicit ones.
  EXPECT_NE(map_exception_message([&] { other.add_point(slam::Point(TooN::Zeros), -1); }), "");
  expect_consistent(other);
}

TEST(Map, KeyframeCountIsBoundedByTheMeasurementIndexBits) {
  slam::Map map;
  const slam::Camera keyframe = support::make_keyframe(pose_at(0));
  // ASSERT ends the test at the first wrong id instead of reporting a failure for every remaining
  // keyframe.
  for (int i = 0; i < slam::Map::kMaxCameras; ++i) ASSERT_EQ(map.add_camera(keyframe), i);
  // Index 0x7fe is 2046, which makes kMaxCameras 2047 and 0x7ff the first index refused.
  EXPECT_EQ(map.cameras.back().index, 0x7fe);
  EXPECT_NE(map_exception_message([&] { map.add_camera(keyframe); }), "");
  EXPECT_EQ(map.cameras.size(), static_cast<size_t>(slam::Map::kMaxCameras));
  // A record stored past the limit cannot be registered either.
  map.cameras.push_back(keyframe);
  // The record does exist at this index because push_back went around add_camera, so the refusal
  // can only come from the limit and not from a missing keyframe.
  EXPECT_NE(map_exception_message([&] { map.register_camera(slam::Map::kMaxCameras); }), "");
  EXPECT_EQ(map_exception_message([&] { map.register_camera(-1); }),
            "Map::register_camera: no keyframe at that index");
  // The refused calls must not have added an entry to the id table, even though the camera vector
  // now holds one record more.
  EXPECT_EQ(map.camera_id_to_index.size(), static_cast<size_t>(slam::Map::kMaxCameras));
}

TEST(Map, CheckedLookupsRejectIdsThatAreNotLive) {
  slam::Map map;
  const int c0 = support::add_keyframe(map, pose_at(0));
  const int c1 = support::add_keyframe(map, pose_at(1));
  const int p0 = map.add_point(slam::Point(makeVector(1.0, 2.0, 3.0)), -1);
  map.add_point(slam::Point(TooN::Zeros), -1);
  map.points[1].bad = true;
  map.erase_bad_points();
  // A null second argument removes the keyframe without putting another in its place.
  map.remove_camera(map.camera(c1), nullptr);

  EXPECT_EQ(map.camera_pose(c0).get_translation(), pose_at(0).get_translation());
  EXPECT_EQ(map.point_position(p0), makeVector(1.0, 2.0, 3.0));
  // Covers a negative id, a removed keyframe whose table entry is -1, the first id never issued
  // and one far past the end of the table.
  for (int id : {-1, c1, 2, 1000})
    EXPECT_EQ(map_exception_message([&] { map.camera_pose(id); }), "Camera no longer exist in the map") << id;
  for (int id : {-1, 1, 2, 1000})
    EXPECT_EQ(map_exception_message([&] { map.point_position(id); }), "Point no longer exist in the map") << id;
}

TEST(Map, RemovingKeyframesKeepsTablesAndHistory) {
  slam::Map map;
  std::vector<int> ids;
  for (int i = 0; i < 13; ++i) ids.push_back(support::add_keyframe(map, pose_at(i)));
  const std::vector<int> points =
      support::add_points(map, {makeVector(0.0, 0.0, 1.0), makeVector(1.0, 0.2, 0.5), makeVector(2.0, -0.2, 0.0)});
  for (int c = 0; c < 3; ++c)
    for (int p : points) ASSERT_GE(support::measure(map, ids[c], p), 0);

  // Removing camera 0 of the first three moves the last camera into slot 0.
  map.remove_camera(map.camera(ids[0]), nullptr);
  EXPECT_EQ(map.cameras[0].id, ids[12]);
  EXPECT_EQ(map.camera_index(ids[12]), 0);
  EXPECT_EQ(map.camera_index(ids[0]), -1);
  expect_consistent(map);
  // Removing the camera at the last index moves nothing.
  const int last_id = map.cameras.back().id;
  // The argument refers to an element of the vector being shrunk, so the id had to be copied out
  // beforehand; the reference must not be used after the call.
  map.remove_camera(map.cameras.back(), nullptr);
  EXPECT_EQ(map.camera_index(last_id), -1);
  EXPECT_EQ(map.cameras[0].id, ids[12]);
  expect_consistent(map);

  // Keyframe 2 still measures the points; moving it rewrites measurements and
  // observations alike.
  map.remove_camera(map.camera(ids[1]), nullptr);
  expect_consistent(map);
  // At this point the slots hold ids 12, 10, 2, 3 up to 9, so taking the last one eight times
  // removes 9 down to 2. The full removal order is 0, 11, 1, 9, 8 down to 2; with ten poses kept,
  // 0 drops out, 11 is at the front and 1 follows.
  for (int i = 0; i < 8; ++i) map.remove_camera(map.cameras.back(), nullptr);
  ASSERT_EQ(map.removed_camera_poses.size(), 10u);
  // Eleven removals: the first one has left the history, the rest are in order.
  EXPECT_EQ(map.removed_camera_poses.front().get_translation(), pose_at(11).get_translation());
  EXPECT_EQ(map.removed_camera_poses[1].get_translation(), pose_at(1).get_translation());
  expect_consistent(map);
}

// The map must not lose its last fixed keyframe while others remain. The replacement is the first
// remaining one in the order before removal: when camera 0 goes, camera 1 becomes fixed, although
// camera 2 is the one moved into slot 0. Nothing is newly fixed if a fixed keyframe remains or if
// the removed one was not fixed.
TEST(Map, RemovingTheOnlyFixedKeyframeFixesAnother) {
  struct Case {
    const char* name;
    std::vector<bool> fixed;
    int removed;
    std::vector<bool> fixed_after;  // by original position, removed one left out
  } cases[] = {
      {"first other is camera 0", {false, true, false}, 1, {true, false}},
      {"camera 0 removed: camera 1", {true, false, false}, 0, {true, false}},
      {"another fixed remains", {true, false, true}, 0, {false, true}},
      {"not fixed", {false, false, false}, 2, {false, false}},
  };
  for (const Case& c : cases) {
    slam::Map map;
    std::vector<int> ids;
    for (size_t i = 0; i < c.fixed.size(); ++i) {
      ids.push_back(support::add_keyframe(map, pose_at(i)));
      map.camera(ids.back()).fixed = c.fixed[i];
    }
    map.remove_camera(map.camera(ids[c.removed]), nullptr);
    size_t k = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Skipping without advancing k keeps fixed_after aligned with the survivors: if camera 0 is
      // removed, camera 1 is compared with entry 0.
      if (static_cast<int>(i) == c.removed) continue;
      EXPECT_EQ(map.camera(ids[i]).fixed, c.fixed_after[k++]) << c.name << " camera " << i;
    }
  }
  // With no other keyframe to fix, the removal must simply leave the map empty.
  slam::Map single;
  support::add_keyframe(single, pose_at(0));
  single.cameras[0].fixed = true;
  single.remove_camera(single.cameras[0], nullptr);
  EXPECT_TRUE(single.cameras.empty());
}

TEST(Map, RemoveCameraWithReplacementReusesTheSlot) {
  slam::Map map;
  const int a = support::add_keyframe(map, pose_at(0));
  const int b = support::add_keyframe(map, pose_at(1));
  const int p = map.add_point(slam::Point(makeVector(0.5, 0.0, 1.0)), -1);
  support::measure(map, a, p);
  support::measure(map, b, p);
  const slam::Camera replacement = support::make_keyframe(pose_at(5));
  map.remove_camera(map.camera(a), &replacement);
  ASSERT_EQ(map.cameras.size(), 2u);
  // The replacement takes over slot 0 but gets a new id, 2, so the id of the removed keyframe
  // stays dead.
  EXPECT_EQ(map.cameras[0].id, 2);
  EXPECT_EQ(map.camera_index(2), 0);
  EXPECT_EQ(map.camera_index(a), -1);
  EXPECT_EQ(map.cameras[0].pose.get_translation(), pose_at(5).get_translation());
  // The two keyframes were neighbours only through the shared point p. The count goes with the
  // removed keyframe and is not passed on to its replacement.
  EXPECT_TRUE(map.camera(b).neighbours.empty());
  expect_consistent(map);
}

TEST(Map, CleanupErasesWeakPointsButKeepsKeptOnes) {
  slam::Map map;
  const int a = support::add_keyframe(map, pose_at(0));
  const int b = support::add_keyframe(map, pose_at(0.5));
  const std::vector<int> p = support::add_points(
      map, {makeVector(0.0, 0.0, 1.0), makeVector(0.3, 0.1, 1.0), makeVector(-0.3, 0.2, 1.0), makeVector(0.1, -0.2, 0.5)});
  // Two good observations are just enough for a point to survive the cleanup.
  support::measure(map, a, p[0]);
  support::measure(map, b, p[0]);
  support::measure(map, a, p[1]);  // one observation: erased, its measurement removed
  map.points[map.point_index(p[2])].keep = true;  // kept without observations
  support::measure(map, a, p[3]);
  support::measure(map, b, p[3]);
  // Setting the flag removes nothing by itself; cleanup drops the measurement, which leaves p[3]
  // with one observation and so erases it too.
  map.measurement(map.points[map.point_index(p[3])].observations[0]).set_outlier();
  map.cleanup();
  EXPECT_GE(map.point_index(p[0]), 0);
  EXPECT_EQ(map.point_index(p[1]), -1);
  EXPECT_GE(map.point_index(p[2]), 0);
  EXPECT_EQ(map.point_index(p[3]), -1);  // left with one observation by its outlier
  EXPECT_EQ(map.camera(a).measurements.size(), 1u);
  EXPECT_EQ(map.camera(b).measurements.size(), 1u);
  // Both p[0] and p[3] were measured by the two keyframes, but only p[0] survives, so the shared
  // count ends at 1.
  EXPECT_EQ(map.camera(a).neighbours, (std::map<int, int>{{b, 1}}));
  expect_consistent(map);
}

TEST(Map, EraseBadPointsMovesSurvivorsAndRetiresIds) {
  slam::Map map;
  const std::vector<int> ids = support::add_points(
      map, {makeVector(0.0, 0.0, 1.0), makeVector(1.0, 0.0, 1.0), makeVector(2.0, 0.0, 1.0), makeVector(3.0, 0.0, 1.0),
            makeVector(4.0, 0.0, 1.0)});
  for (int i : {0, 3, 4}) map.points[i].bad = true;
  map.erase_bad_points();
  ASSERT_EQ(map.points.size(), 2u);
  // The hole at index 0 is filled by id 2, the last surviving point, because ids 3 and 4 behind it
  // are bad as well. Id 1 stays at index 1, so survivors do not keep their order, and the table
  // keeps its five entries.
  EXPECT_EQ(map.point_id_to_index, (std::vector<int>{-1, 1, 0, -1, -1}));
  EXPECT_EQ(map.points[0].id, ids[2]);
  expect_consistent(map);
}

// Keyframes 0..3 in a row; `staying` is seen by 0 and 1, `merged` by 1, 2 and 3,
// and a third point by 2 and 3.
class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) ids.push_back(support::add_keyframe(map, pose_at(0.4 * i)));
    points = support::add_points(map, {makeVector(0.0, 0.0, 1.0), makeVector(0.2, 0.0, 1.2), makeVector(0.5, 0.3, 1.0)});
    map.points[1].normal = makeVector(0.0, 0.0, -1.0);
    for (int c : {0, 1}) support::measure(map, ids[c], points[0]);
    // Measuring in the order 3, 1, 2 keeps the merge tests from depending on keyframes having been
    // added in ascending order.
    for (int c : {3, 1, 2}) support::measure(map, ids[c], points[1]);
    for (int c : {2, 3}) support::measure(map, ids[c], points[2]);
    expect_consistent(map);
  }
  // Looks the point up by id on each call, because erasing points changes indices. The reference
  // lasts only until the points vector changes, and the point must still be live, since an erased
  // id gives index -1.
  slam::Point& point(int k) { return map.points[map.point_index(points[k])]; }

  slam::Map map;
  std::vector<int> ids;
  std::vector<int> points;
};

TEST_F(MergeTest, ObservationsMoveWithTheirSharedCounts) {
  // The first argument stays and the second is merged into it. The position becomes the midpoint,
  // (0, 0, 1) and (0.2, 0, 1.2) giving (0.1, 0, 1.1), and the normal comes from the merged point
  // because the staying one has none.
  map.merge_points(point(0), point(1));
  EXPECT_EQ(point(0).position, makeVector(0.1, 0.0, 1.1));
  ASSERT_TRUE(point(0).normal);
  EXPECT_EQ(*point(0).normal, makeVector(0.0, 0.0, -1.0));
  // Keyframes 0 and 1 already saw the staying point; the observations from 2 and 3 move over. A
  // keyframe may measure a point once only, so keyframe 1's second observation cannot move and is
  // marked an outlier instead.
  EXPECT_EQ(point(0).observations.size(), 4u);
  EXPECT_TRUE(point(1).bad);
  ASSERT_EQ(point(1).observations.size(), 1u);  // keyframe 1 sees both points
  EXPECT_TRUE(map.measurement(point(1).observations[0]).is_outlier());
  // Keyframes 2 and 3 now share the staying point with 0 and 1.
  EXPECT_EQ(map.camera(ids[0]).neighbours, (std::map<int, int>{{ids[1], 1}, {ids[2], 1}, {ids[3], 1}}));
  expect_consistent(map);
  map.cleanup();
  EXPECT_EQ(map.point_index(points[1]), -1);
  expect_consistent(map);
}

TEST_F(MergeTest, PointsSeenByTheSameKeyframesTransferNothing) {
  map.merge_points(point(2), point(1));  // only keyframe 1's observation moves
  expect_consistent(map);
  slam::Map copy(map);
  // Done on a copy so that the fixture stays as it is for the next step. Handled as an ordinary
  // merge, every keyframe would appear to see both points, and the point would be marked bad along
  // with its own measurements.
  copy.merge_points(copy.points[copy.point_index(points[0])], copy.points[copy.point_index(points[0])]);
  expect_consistent(copy);  // merging a point with itself changes nothing

  // Two points seen by exactly the same keyframes.
  map.add_point(slam::Point(makeVector(0.6, 0.3, 1.0)), 7);
  for (int c : {2, 3}) support::measure(map, ids[c], 7);
  // Keyframes 2 and 3 already see the staying point, so neither observation can move; both stay
  // with point 7 as outliers until cleanup.
  map.merge_points(point(2), map.points[map.point_index(7)]);
  slam::Point& merged = map.points[map.point_index(7)];
  EXPECT_TRUE(merged.bad);
  EXPECT_EQ(merged.observations.size(), 2u);
  for (const slam::MeasurementRef& ref : merged.observations) EXPECT_TRUE(map.measurement(ref).is_outlier());
  expect_consistent(map);
  map.cleanup();
  expect_consistent(map);
}

TEST_F(MergeTest, AKeptMergedPointOnlyLosesItsTransferredObservations) {
  point(1).keep = true;
  map.merge_points(point(0), point(1));
  // The keep flag protects the merged point from being marked bad, and the measurement it still
  // has in keyframe 1 remains an inlier.
  EXPECT_FALSE(point(1).bad);
  ASSERT_EQ(point(1).observations.size(), 1u);
  EXPECT_FALSE(map.measurement(point(1).observations[0]).is_outlier());
  expect_consistent(map);
}

TEST(Map, CopiesAreDeepButShareTheRelocalizer) {
  boost::shared_ptr<slam::Map> source = support::make_ring_map(5, 80, 50, 11);
  source->keyframe_added = true;
  source->tracking_uses_up_direction = true;
  source->base_reference_frame = pose_at(3);
  slam::Map copy(*source);
  expect_consistent(copy);
  EXPECT_EQ(copy.relocalizer, source->relocalizer);
  EXPECT_TRUE(copy.keyframe_added);
  EXPECT_TRUE(copy.tracking_uses_up_direction);
  EXPECT_EQ(copy.base_reference_frame.get_translation(), pose_at(3).get_translation());
  // Versions start at 1, so -1 matches none and the copy does not count as having a cached up
  // direction.
  EXPECT_EQ(copy.up_direction_version, -1);
  // The plane finder holds pointers into its map, so a plain memberwise copy would leave it
  // reading the source's vectors.
  EXPECT_EQ(copy.plane_finder.points, &copy.points);
  EXPECT_EQ(copy.plane_finder.cameras, &copy.cameras);

  // These edits deliberately break the copy's own consistency; from here on only the source is
  // checked, which shows that no storage is shared.
  copy.points[0].position[0] += 1;
  copy.cameras[0].measurements[0].set_outlier();
  copy.cameras[0].neighbours.clear();
  copy.point_id_to_index[0] = -1;
  EXPECT_NE(source->points[0].position[0], copy.points[0].position[0]);
  EXPECT_FALSE(source->cameras[0].measurements[0].is_outlier());
  EXPECT_FALSE(source->cameras[0].neighbours.empty());
  EXPECT_EQ(source->point_id_to_index[0], 0);
  expect_consistent(*source);

  slam::Map assigned;
  const boost::shared_ptr<slam::Relocalizer> own = assigned.relocalizer;
  assigned = *source;
  EXPECT_EQ(assigned.relocalizer, source->relocalizer);
  EXPECT_NE(assigned.relocalizer, own);
  expect_consistent(assigned);

  const std::string before = support::map_invariant_violations(*source);
  const size_t points_before = source->points.size();
  *source = *source;
  // An assignment that cleared its target before reading the source would leave the map empty
  // here.
  EXPECT_EQ(source->points.size(), points_before);
  EXPECT_EQ(support::map_invariant_violations(*source), before);
}

TEST(Map, CopiesShareKeyframePyramids) {
  boost::shared_ptr<SIFT::Pyramid> pyramid = boost::make_shared<SIFT::Pyramid>();
  vision::Image<unsigned char> image(160, 120);
  support::fill_texture(image, 3);
  pyramid->set_image(image.slice());
  pyramid->detect_corners(SIFT::default_fast_thresholds, false);
  slam::Map map;
  map.add_camera(slam::Camera(pose_at(0), support::test_camera_model(), pyramid, true, makeVector(0.0, 9.81, 0.0), 2.0));
  EXPECT_TRUE(map.cameras[0].fixed);
  EXPECT_EQ(map.cameras[0].time_stamp, 2.0);
  // The thumbnail comes from level 4 (10x7), half-sampled.
  ASSERT_TRUE(map.cameras[0].thumbnail);
  EXPECT_EQ(map.cameras[0].thumbnail->width, 5);
  // Each pyramid level halves the one before, rounding down: 120 rows become 7 at level 4, and
  // half-sampling makes that 3.
  EXPECT_EQ(map.cameras[0].thumbnail->height, 3);
  {
    const slam::Map copy(map);
    EXPECT_EQ(copy.cameras[0].pyramid.get(), pyramid.get());
    EXPECT_EQ(copy.cameras[0].thumbnail, map.cameras[0].thumbnail);
    // The three owners are the local pointer, the camera in map and the camera in copy; the count
    // falls back to 2 once copy leaves the scope.
    EXPECT_EQ(pyramid.use_count(), 3);
  }
  EXPECT_EQ(pyramid.use_count(), 2);

  // The image estimate adds the level images and the corner lists.
  size_t level_pixels = 0;
  for (const SIFT::Pyramid::Level& level : pyramid->levels) level_pixels += level.image.width * level.image.height;
  const int with_images = map.memory_estimate(true);
  // This is a lower bound only, while the estimate without images below is checked exactly.
  EXPECT_GE(with_images, static_cast<int>(sizeof(slam::Map) + 936 + level_pixels +
                                          (pyramid->corners.size() + pyramid->fast_corners.size()) *
                                              sizeof(SIFT::DetectedCorner)));
  EXPECT_EQ(map.memory_estimate(false), static_cast<int>(sizeof(slam::Map) + sizeof(slam::Camera) + 4));
}

TEST(Map, UpDirection) {
  slam::Map map;
  const TooN::Vector<3>& empty = map.up_direction();
  EXPECT_TRUE(std::isnan(empty[0]) && std::isnan(empty[1]) && std::isnan(empty[2]));
  support::add_keyframe(map, support::look_at(makeVector(1.0, -2.0, -3.0), TooN::Zeros, makeVector(0.0, -1.0, 0.0)));
  EXPECT_TRUE(std::isnan(map.up_direction()[0]));  // cached for this version
  // The cached direction is reused while the version is unchanged, and adding a keyframe through
  // the helper does not change it, so the test has to raise it to force a new computation.
  ++map.version;
  support::add_keyframe(map, support::look_at(makeVector(-2.0, -1.0, 3.0), TooN::Zeros, makeVector(1.0, -1.0, 0.0)));
  const TooN::Vector<3> up = map.up_direction();
  EXPECT_NEAR(up[0], 0.0, 1e-12);
  EXPECT_NEAR(up[1], -1.0, 1e-12);
  EXPECT_NEAR(up[2], 0.0, 1e-12);
}

}  // namespace
