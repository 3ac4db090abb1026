// Queries and statistics of slam::Map.
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "slam/map/map.h"
#include "tools/scene/synthetic_map.h"

namespace {

using TooN::makeVector;

// Queries that find nothing report this value as the distance, so the tests compare against it.
const double kLargest = std::numeric_limits<double>::max();

// A pose with its centre at `centre`, looking along +z turned by `yaw` about y.
TooN::SE3<double> pose(const TooN::Vector<3>& centre, double yaw = 0.0) {
  // A yaw turns the viewing axis within the x-z plane, so the dot product of two such axes is the
  // cosine of the difference of their yaws.
  const TooN::SO3<double> R = TooN::SO3<double>::exp(makeVector(0.0, yaw, 0.0));
  // The transform takes world to camera, x to R * x + t, so the centre is the point it maps to
  // zero: t = -(R * centre). Without a turn, a centre at (2, 0, 0) gives the translation (-2, 0,
  // 0).
  return TooN::SE3<double>(R, -(R * centre));
}

TEST(MapQueries, FindNearestCamera) {
  slam::Map map;
  double distance = 0;
  // The distance starts at 0 so that the check below proves it is written even when no camera is
  // found.
  EXPECT_EQ(map.find_nearest_camera(pose(TooN::Zeros), 0.7, &distance, true), -1);
  EXPECT_EQ(distance, kLargest);

  support::add_keyframe(map, pose(makeVector(2.0, 0.0, 0.0)));
  support::add_keyframe(map, pose(makeVector(-2.0, 0.0, 0.0)));         // as near, later: loses the tie
  support::add_keyframe(map, pose(makeVector(0.0, 1.0, 0.0), 1.2));     // nearest, axis turned away
  support::add_keyframe(map, pose(makeVector(0.0, 0.0, 1.5), std::acos(0.7)));  // axis dot exactly 0.7
  map.cameras[3].is_virtual = true;

  // Distances are squared: 4, 4, 1 and 2.25 in order of insertion. The camera at 1 fails the axis
  // minimum, as cos(1.2) is about 0.36, and the virtual one is left out by the last argument,
  // which leaves the tie at 4 to index 0.
  EXPECT_EQ(map.find_nearest_camera(pose(TooN::Zeros), 0.7, &distance, false), 0);
  EXPECT_DOUBLE_EQ(distance, 4.0);
  EXPECT_EQ(map.find_nearest_camera(pose(TooN::Zeros), 0.7, &distance, true), 3);
  EXPECT_NEAR(distance, 2.25, 1e-12);
  // A minimum of -1 admits every direction, so the turned camera at squared distance 1 wins. The
  // distance pointer may be null.
  EXPECT_EQ(map.find_nearest_camera(pose(TooN::Zeros), -1.0, nullptr, true), 2);

  for (slam::Camera& c : map.cameras) c.is_virtual = true;
  // The distance still holds 2.25 from an earlier query and has to be overwritten.
  EXPECT_EQ(map.find_nearest_camera(pose(TooN::Zeros), -1.0, &distance, false), -1);
  EXPECT_EQ(distance, kLargest);
}

TEST(MapQueries, FindNearestRemovedPose) {
  slam::Map map;
  double distance = 0;
  EXPECT_EQ(map.find_nearest_removed_pose(pose(TooN::Zeros), &distance), -1);
  EXPECT_EQ(distance, kLargest);
  // Index i lies at x = 10 - i, from 10 down to 1.
  for (int i = 0; i < 10; ++i) map.removed_camera_poses.push_back(pose(makeVector(10.0 - i, 0.0, 0.0)));
  map.removed_camera_poses[3] = map.removed_camera_poses[9];  // a tie: the older wins
  // Indexes 3 and 9 both lie at x = 1, 0.5 from the query, hence 0.25 squared. The yaw of 2
  // radians changes nothing: this search looks at centres only.
  EXPECT_EQ(map.find_nearest_removed_pose(pose(makeVector(0.5, 0.0, 0.0), 2.0), &distance), 3);
  EXPECT_DOUBLE_EQ(distance, 0.25);
  // Another tie: x = 9.5 is 0.5 from both index 0 at 10 and index 1 at 9.
  EXPECT_EQ(map.find_nearest_removed_pose(pose(makeVector(9.5, 0.0, 0.0)), nullptr), 0);
}

TEST(MapQueries, FindNearestMeasurement) {
  slam::Map map;
  const int far_id = support::add_keyframe(map, pose(makeVector(0.0, 0.0, -4.0)));
  const int near_id = support::add_keyframe(map, pose(makeVector(0.5, 0.0, -2.0)));
  const int seen = map.add_point(slam::Point(makeVector(0.0, 0.0, 1.0)), -1);
  const int unseen = map.add_point(slam::Point(makeVector(0.0, 0.0, 2.0)), -1);
  support::measure(map, far_id, seen);
  support::measure(map, near_id, seen);
  // A point without observations and an id that no point has both give null.
  EXPECT_EQ(map.find_nearest_measurement(unseen, pose(TooN::Zeros)), nullptr);
  EXPECT_EQ(map.find_nearest_measurement(-1, pose(TooN::Zeros)), nullptr);
  // Nearness is between the keyframe's centre and the given pose, not the point: from z = -1 the
  // squared distances are 1.25 and 9, from z = -5 below they are 9.25 and 1.
  EXPECT_EQ(map.find_nearest_measurement(seen, pose(makeVector(0.0, 0.0, -1.0))), &map.camera(near_id).measurements[0]);
  EXPECT_EQ(map.find_nearest_measurement(seen, pose(makeVector(0.0, 0.0, -5.0))), &map.camera(far_id).measurements[0]);
}

TEST(MapQueries, FindNeighbourCameras) {
  slam::Map map;
  std::vector<int> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(support::add_keyframe(map, pose(makeVector(0.3 * i, 0.0, 0.0))));
  ids.push_back(support::add_keyframe(map, pose(makeVector(0.1, 0.0, 0.0), 1.5)));  // no view overlap
  const std::set<int> none;
  // The turned keyframe at x = 0.1 is the closest of all, yet its missing overlap keeps it out.
  EXPECT_EQ(map.find_neighbour_cameras(ids[0], 2, none, 0.5), (std::set<int>{ids[1], ids[2]}));
  // An excluded id does not use up the count: ids[3] takes the free place.
  EXPECT_EQ(map.find_neighbour_cameras(ids[0], 2, {ids[1]}, 0.5), (std::set<int>{ids[2], ids[3]}));
  // A count above the number of candidates returns those that reach the minimum, without the
  // queried keyframe itself.
  EXPECT_EQ(map.find_neighbour_cameras(ids[0], 100, none, 0.5),
            (std::set<int>{ids[1], ids[2], ids[3], ids[4], ids[5]}));
  EXPECT_EQ(map.find_neighbour_cameras(ids[0], 100, none, 0.0).size(), 6u);  // a zero score passes a zero minimum
  EXPECT_TRUE(map.find_neighbour_cameras(ids[0], 0, none, 0.5).empty());
  EXPECT_TRUE(map.find_neighbour_cameras(99, 3, none, 0.5).empty());
}

TEST(MapQueries, PointStatistics) {
  slam::Map map;
  // With no points the mean is 0 but the deviation is NaN, so callers must be ready for it.
  const std::pair<double, double> empty = map.point_distance_stats();
  EXPECT_EQ(empty.first, 0.0);
  EXPECT_TRUE(std::isnan(empty.second));
  EXPECT_EQ(map.point_centroid(), makeVector(0.0, 0.0, 0.0));
  map.add_point(slam::Point(makeVector(1.0, 2.0, 3.0)), -1);
  EXPECT_EQ(map.point_distance_stats(), std::make_pair(0.0, 0.0));
  map.add_point(slam::Point(makeVector(3.0, 2.0, 3.0)), -1);
  map.add_point(slam::Point(makeVector(2.0, 2.0, 3.0)), -1);
  EXPECT_EQ(map.point_centroid(), makeVector(2.0, 2.0, 3.0));
  // Distances are taken from the centroid (2, 2, 3): 1, 1 and 0. Their mean is 2/3 and their
  // variance, divided by the full count of 3, is 2/3 - 4/9 = 2/9, whose root is sqrt(2)/3.
  const std::pair<double, double> stats = map.point_distance_stats();
  EXPECT_DOUBLE_EQ(stats.first, 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(stats.second, std::sqrt(2.0) / 3.0);
}

// The two memory figures are sums over the map's containers; record sizes are
// this build's own.
std::size_t expected_memory_usage(const slam::Map& map) {
  // Vectors count by capacity, so reserved but unused room is included; the map object itself is
  // not, which is why an empty map gives 0.
  std::size_t bytes = map.points.capacity() * sizeof(slam::Point) + map.cameras.capacity() * sizeof(slam::Camera) +
                      4 * (map.point_id_to_index.capacity() + map.camera_id_to_index.capacity()) +
                      96 * map.removed_camera_poses.size();
  for (const slam::Point& p : map.points) bytes += 4 * p.observations.capacity();
  for (const slam::Camera& c : map.cameras)
    bytes += c.measurements.capacity() * sizeof(slam::Measurement) + 8 * c.neighbour_list_cache.capacity() +
             16 * c.neighbours.size();
  return bytes;
}

std::size_t expected_memory_estimate_without_images(const slam::Map& map) {
  // Unlike the usage figure, this one starts from the map object and counts the index tables by
  // size.
  std::size_t bytes = sizeof(slam::Map) + 4 * (map.point_id_to_index.size() + map.camera_id_to_index.size()) +
                      96 * map.removed_camera_poses.size();
  // Observations count 8 bytes each by size here, against 4 by capacity in the usage figure.
  for (const slam::Point& p : map.points) bytes += sizeof(slam::Point) + 8 * p.observations.size();
  for (const slam::Camera& c : map.cameras) bytes += sizeof(slam::Camera) + c.measurements.capacity() * sizeof(slam::Measurement);
  return bytes;
}

TEST(MapQueries, MemoryFiguresAreTheirSums) {
  slam::Map empty;
  EXPECT_EQ(empty.memory_usage(), 0);
  EXPECT_EQ(empty.memory_estimate(false), static_cast<int>(sizeof(slam::Map)));
  boost::shared_ptr<slam::Map> map = support::make_ring_map(6, 200, 100, 4);
  map->cameras[1].neighbour_list();  // fills one neighbour list cache
  // Without a filled cache its term would be zero and the comparison would not test it.
  ASSERT_GT(map->cameras[1].neighbour_list_cache.capacity(), 0u);
  EXPECT_EQ(map->memory_usage(), static_cast<int>(expected_memory_usage(*map)));
  EXPECT_EQ(map->memory_estimate(false), static_cast<int>(expected_memory_estimate_without_images(*map)));

  // A removed keyframe leaves its pose behind, at 96 bytes.
  map->remove_camera(map->cameras.back(), nullptr);
  ASSERT_EQ(map->removed_camera_poses.size(), 1u);
  EXPECT_EQ(map->memory_usage(), static_cast<int>(expected_memory_usage(*map)));
  EXPECT_EQ(map->memory_estimate(false), static_cast<int>(expected_memory_estimate_without_images(*map)));
}

TEST(MapQueries, TextDumps) {
  slam::Map map;
  // The leftover character shows that a dump replaces the buffer's content instead of appending to
  // it.
  std::vector<char> out = {'x'};
  map.dump_point_positions(out, TooN::Identity);
  EXPECT_EQ(std::string(out.begin(), out.end()), "[]");
  map.dump_camera_poses(out, TooN::SE3<double>());
  EXPECT_EQ(std::string(out.begin(), out.end()), "[]");

  map.add_point(slam::Point(makeVector(1.0, 2.5, -3.0)), -1);
  map.add_point(slam::Point(makeVector(0.0, 1e-7, 4.0)), -1);
  TooN::Matrix<3> flip = TooN::Identity;
  flip[1][1] = -1;
  // The matrix negates y, so 2.5 becomes -2.5. The coordinates form one flat list, three per
  // point.
  map.dump_point_positions(out, flip);
  EXPECT_EQ(std::string(out.begin(), out.end()), "[1,-2.5,-3,0,-1e-07,4]");

  support::add_keyframe(map, TooN::SE3<double>(TooN::SO3<double>(), makeVector(1.0, 2.0, 3.0)));
  // The transform's translation is not applied; its rotation is.
  const TooN::SO3<double> half_turn = TooN::SO3<double>::exp(makeVector(0.0, 0.0, M_PI));
  // The dump holds the camera-to-world pose. Inverting the keyframe's pose puts its centre at (-1,
  // -2, -3), and the half turn about z moves it to (1, 2, -3), the fourth column of the expected
  // rows.
  map.dump_camera_poses(out, TooN::SE3<double>(half_turn, makeVector(9.0, 9.0, 9.0)));
  const std::string text(out.begin(), out.end());
  std::vector<double> values;
  // Parsing starts behind the opening bracket; the closing one ends the last number and moves
  // start to the text's size, which stops the loop.
  for (size_t start = 1; start < text.size();) {
    size_t end = text.find_first_of(",]", start);
    values.push_back(std::stod(text.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(values.size(), 16u);
  const double expected[16] = {-1, 0, 0, 1, 0, -1, 0, 2, 0, 0, 1, -3, 0, 0, 0, 1};
  // The half turn's sine is not exactly zero in floating point, so the values are compared with a
  // tolerance.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(values[i], expected[i], 1e-9) << i;
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
}

TEST(MapQueries, Se3ToRowMajor) {
  EXPECT_EQ(slam::se3_to_row_major(TooN::SE3<double>()),
            (std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  const std::vector<double> v =
      slam::se3_to_row_major(TooN::SE3<double>(TooN::SO3<double>(), makeVector(4.0, 5.0, 6.0)));
  // The translation fills the last column, elements 3, 7 and 11, and is written as given, not
  // inverted as in the camera dump.
  EXPECT_EQ(v[3], 4.0);
  EXPECT_EQ(v[7], 5.0);
  EXPECT_EQ(v[11], 6.0);
}

}  // namespace
