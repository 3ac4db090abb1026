// Keyframe processing: adding a queued keyframe, scheduling its adjustment, and
// keeping or removing it.
#include <memory>
#include <set>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "slam/mapping/mapper.h"
#include "config/debug_settings.h"
#include "slam/map/patch_search.h"
#include "slam/map/pose_optimizer.h"
#include "tools/scene/bundle_problem.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/sequence.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/synthetic_map.h"
#include "tests/support/mapper_test_access.h"

namespace {

typedef boost::shared_ptr<slam::Map> MapPtr;

// Takes the newest keyframe out of the working map and queues it as the tracker
// would: a fresh record (not fixed) with its measurements.
int requeue_newest_keyframe(slam::Mapper& mapper) {
  slam::Map& map = *slam::MapperTestAccess(mapper).working_map;
  slam::Camera& newest = map.cameras.back();
  const slam::Camera fresh(newest.pose, newest.camera_model, newest.pyramid, false, newest.gravity_acceleration,
                           newest.time_stamp);
  const std::vector<slam::Measurement> measurements = newest.measurements;
  map.remove_camera(newest, nullptr);
  EXPECT_TRUE(mapper.add_keyframe(fresh, measurements, {}, false));
  return static_cast<int>(measurements.size());
}

struct ArcCase {
  int keyframes;  // in the map once the queued one is added
  bool force_local;
};

struct ArcMapper {
  explicit ArcMapper(const ArcCase& c) {
    config.reset_to_base();  // local_bundleadjustment_threshold 10
    config.set("slam.merge_points", "0");
    config.set("slam.mapper.force_local_ba_after_new_keyframe", c.force_local ? "1" : "0");
    support::BundleProblemOptions options;
    options.num_cameras = c.keyframes;
    options.num_points = 400;
    const support::BundleProblem problem(options);
    mapper.reset(new slam::Mapper);
    mapper->set_map(problem.make_map(true), false, false);
    slam::MapperTestAccess(*mapper).last_frame = 23;
    requeue_newest_keyframe(*mapper);
  }
  support::ScopedConfig config;
  std::unique_ptr<slam::Mapper> mapper;
};

TEST(MapperKeyframe, SmallMapsGetTheGlobalAdjustmentLargerOnesTheLocal) {
  for (int keyframes : {10, 11}) {
    SCOPED_TRACE(keyframes);
    ArcMapper arc({keyframes, true});
    slam::Mapper& mapper = *arc.mapper;
    slam::MapperTestAccess access(mapper);
    const slam::Map& map = *access.working_map;
    const int version = map.version;
    mapper.process_keyframe();
    const bool global = keyframes == 10;
    ASSERT_EQ(map.cameras.size(), static_cast<size_t>(keyframes));
    const int id = map.cameras.back().id;
    EXPECT_EQ(id, keyframes);  // ids are never reused
    EXPECT_EQ(mapper.status(), global ? 10 : 8);
    // A global run stamps every keyframe; a local one around the newest none.
    for (const slam::Camera& camera : map.cameras) EXPECT_EQ(camera.extra_2, global ? 23 : -1) << camera.id;
    EXPECT_EQ(access.relocalizer_backlog, std::vector<int>({id}));
    EXPECT_EQ(access.unadjusted_keyframes.count(id), 0u);  // adjusted
    EXPECT_GT(map.version, version + 1);                  // added, then adjusted
    EXPECT_FALSE(map.keyframe_added);
    EXPECT_FALSE(access.local_ba_pending || access.big_local_ba_pending || access.global_ba_pending);
    EXPECT_EQ(support::map_invariant_violations(map), "");
  }
}

TEST(MapperKeyframe, WithoutImmediateAdjustmentItIsMarkedPending) {
  for (int keyframes : {10, 11}) {
    SCOPED_TRACE(keyframes);
    ArcMapper arc({keyframes, false});
    slam::Mapper& mapper = *arc.mapper;
    slam::MapperTestAccess access(mapper);
    const slam::Map& map = *access.working_map;
    mapper.process_keyframe();
    const int id = map.cameras.back().id;
    EXPECT_EQ(access.local_ba_pending, keyframes == 11);
    EXPECT_EQ(access.global_ba_pending, keyframes == 10);
    EXPECT_FALSE(access.big_local_ba_pending);  // not asked for in the base text
    EXPECT_EQ(access.relocalizer_backlog, std::vector<int>({id}));
    EXPECT_EQ(access.unadjusted_keyframes, std::set<int>({id}));
    EXPECT_TRUE(map.keyframe_added);
    EXPECT_EQ(mapper.status(), slam::Mapper::kStatusNewPoints);
  }
}

TEST(MapperKeyframe, FailedImmediateAdjustmentRemovesTheKeyframeUnlessRefused) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    support::ScopedConfig config;
    config.reset_to_base();
    slam::Mapper mapper;
    slam::MapperTestAccess access(mapper);
    // Keyframes without points: no adjustment can run (result 1).
    mapper.set_map(support::make_covisibility_map(4, {}), false, false);
    slam::Camera keyframe = support::make_keyframe(TooN::SE3<double>());
    keyframe.fixed = fixed;  // fixed keyframes are never removed
    mapper.add_keyframe(keyframe, {}, {}, false);
    mapper.process_keyframe();
    const slam::Map& map = *access.working_map;
    EXPECT_EQ(map.camera_index(4) >= 0, fixed);
    EXPECT_EQ(access.unadjusted_keyframes.count(4), fixed ? 1u : 0u);
    EXPECT_EQ(access.relocalizer_backlog, fixed ? std::vector<int>({4}) : std::vector<int>());
  }
}

TEST(MapperKeyframe, NothingQueuedNothingDone) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  mapper.set_map(support::make_ring_map(3, 30, 30, 1), false, false);
  const int version = access.working_map->version;
  mapper.process_keyframe();
  EXPECT_EQ(mapper.status(), slam::Mapper::kStatusIdle);
  EXPECT_EQ(access.working_map->version, version);
  EXPECT_EQ(access.working_map->cameras.size(), 3u);
}

TEST(MapperKeyframe, MeasurementsAreAddedAndNormalsEstimated) {
  support::ScopedConfig config;
  config.reset_to_base();
  config.set("slam.mapper.force_local_ba_after_new_keyframe", "0");
  // A 12 x 12 grid on the plane z = 0 seen by four keyframes 3 m away; the
  // fourth is queued again with one more measurement, of a point that is gone.
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  access.working_map = boost::make_shared<slam::Map>();
  slam::Map& map = *access.working_map;
  for (double x : {-0.4, 0.0, 0.4, 0.2}) {
    const TooN::Vector<3> eye = TooN::makeVector(x, 0.1, -3.0);
    support::add_keyframe(map, support::look_at(eye, TooN::Zeros, TooN::makeVector(0.0, -1.0, 0.0)));
  }
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) {
      const int id = map.add_point(slam::Point(TooN::makeVector(0.02 * i - 0.11, 0.02 * j - 0.11, 0.0)), -1);
      for (int camera = 0; camera < 4; ++camera) support::measure(map, camera, id);
    }
  slam::Camera& newest = map.cameras.back();
  const slam::Camera fresh(newest.pose, newest.camera_model, newest.pyramid, false, newest.gravity_acceleration, 0);
  std::vector<slam::Measurement> measurements = newest.measurements;
  measurements.push_back(slam::Measurement(5, 5, 0, 9999));
  map.remove_camera(newest, nullptr);
  mapper.add_keyframe(fresh, measurements, {}, false);
  mapper.process_keyframe();
  ASSERT_EQ(map.cameras.size(), 4u);
  EXPECT_EQ(map.cameras.back().measurements.size(), 144u);
  EXPECT_EQ(support::map_invariant_violations(map), "");
  int with_normal = 0;
  for (const slam::Point& point : map.points) {
    if (!point.normal) continue;
    ++with_normal;
    EXPECT_GT(*point.normal * TooN::makeVector(0.0, 0.0, -1.0), 0.99);
  }
  EXPECT_GT(with_normal, 100);
}

// ---- The steps of a processed keyframe: measurements, occupancy, new points ----

typedef slam::Mapper::OccupancyMasks Masks;

Masks masks_for(const vision::CameraModel& camera) {
  Masks masks;
  int w = static_cast<int>(camera.width), h = static_cast<int>(camera.height);
  for (int l = 0; l < 5; ++l, w /= 2, h /= 2) masks[l].resize(w, h);
  return masks;
}

int marked_cells(const vision::BitMask& mask) {
  int n = 0;
  for (int r = 0; r < mask.rows(); ++r)
    for (int c = 0; c < mask.columns(); ++c) n += mask.cell(c, r);
  return n;
}

// A level-2 measurement whose point projects into the nearest keyframe at
// level-0 pixel (101.5, 41.5) marks mask 2 around (25, 10). A point behind the
// nearest keyframe, or one it measures already, marks nothing.
TEST(MapperKeyframe, OccupancyOfTheNearestKeyframe) {
  const vision::CameraModel camera = support::test_camera_model();
  slam::Map map;
  const int nk = support::add_keyframe(map, TooN::SE3<double>());
  const int kf = support::add_keyframe(map, TooN::SE3<double>(TooN::SO3<double>(), TooN::makeVector(-0.1, 0.0, 0.0)));
  const TooN::Vector<2> n = camera.unproject(TooN::makeVector(101.5, 41.5));
  const TooN::Vector<3> ray = TooN::makeVector(n[0], n[1], 1.0);
  const std::vector<int> ids = support::add_points(map, {2.0 * ray, TooN::makeVector(0.5, 0.3, -2.0), 3.0 * ray});
  for (int id : ids) map.camera(kf).add_measurement(slam::Measurement(50, 50, 2, id));
  support::measure(map, nk, ids[2]);  // already measured in nk

  Masks masks = masks_for(camera);
  slam::Mapper::mark_measured_points(map, map.camera(kf), map.camera(nk), masks);
  EXPECT_TRUE(masks[2].is_set(25, 10));
  EXPECT_TRUE(masks[2].is_set(33, 18));   // 8 pixels away
  EXPECT_FALSE(masks[2].is_set(37, 10));  // beyond the neighbourhood's cells
  // Exactly one neighbourhood, none mirrored through the centre.
  Masks one = masks_for(camera);
  one[2].mark_neighbourhood(25, 10);
  EXPECT_EQ(marked_cells(masks[2]), marked_cells(one[2]));
  for (int l : {0, 1, 3, 4}) EXPECT_EQ(marked_cells(masks[l]), 0) << l;
}

// Points of the map looked for in the new keyframe and not found (its image is
// flat): a point seen twice turns bad, one seen three times or a kept one stays.
TEST(MapperKeyframe, YoungPointsThatMissTurnBad) {
  support::ScopedBaseConfig config;
  slam::Map map;
  for (double x : {-0.2, 0.0, 0.2, 0.1}) support::add_keyframe(map, TooN::SE3<double>(TooN::SO3<double>(), TooN::makeVector(x, 0.0, 0.0)));
  for (slam::Camera& camera : map.cameras) camera.pyramid = support::uniform_pyramid(640, 480, 120);
  const std::vector<int> ids = support::add_points(
      map, {TooN::makeVector(0.0, 0.0, 3.0), TooN::makeVector(0.1, 0.0, 3.0), TooN::makeVector(0.2, 0.0, 3.0)});
  for (int id : ids)
    for (int camera = 0; camera < 2; ++camera) support::measure(map, camera, id);
  support::measure(map, 2, ids[1]);  // three observations
  map.points[map.point_index(ids[2])].keep = true;
  slam::PoseOptimizer optimizer;
  slam::Mapper::measure_existing_points(map, map.cameras[3].id, optimizer);
  EXPECT_TRUE(map.points[map.point_index(ids[0])].bad);
  EXPECT_FALSE(map.points[map.point_index(ids[1])].bad);
  EXPECT_FALSE(map.points[map.point_index(ids[2])].bad);
  EXPECT_TRUE(optimizer.measurements.empty());
}

// Keyframes of the smooth walk queued over its map: the corner matches the
// tracker would record between two of them (seeding on).
struct WalkMapper {
  WalkMapper() : map(boost::make_shared<slam::Map>(support::smooth_sequence_map())) {
    config.set("slam.merge_points", "0");
    mapper.set_map(map, false, false);
  }
  // Frame k as a keyframe with the matches from frame `from`: its corners
  // that see the floor, at their exact projection into k.
  void queue(int k, int from) {
    const support::Sequence& walk = support::smooth_sequence();
    std::vector<slam::CornerMatch> matches;
    if (from >= 0) {
      const boost::shared_ptr<SIFT::Pyramid>& pyramid = walk.pyramid(from);
      std::vector<SIFT::DetectedCorner> corners;
      pyramid->best_corners(corners, 60, SIFT::default_fast_thresholds, true);
      for (const SIFT::DetectedCorner& c : corners) {
        TooN::Vector<3> hit, normal;
        int plane = -1;
        const TooN::Vector<2> p0 = TooN::makeVector(SIFT::level_coordinate(c.x, c.level, 0),
                                                    SIFT::level_coordinate(c.y, c.level, 0));
        if (!walk.scene().point_at(walk.frame(from).pose, walk.camera(), p0, hit, normal, plane)) continue;
        const TooN::Vector<2> q = support::to_level(walk.camera().project(walk.frame(k).pose * hit), c.level);
        matches.push_back(slam::CornerMatch(c, SIFT::DetectedCorner(static_cast<float>(q[0]), static_cast<float>(q[1]), c.level, 0)));
      }
    }
    const slam::Camera keyframe(walk.frame(k).pose, walk.camera(), walk.pyramid(k), false, walk.frame(k).gravity, 0);
    mapper.add_keyframe(keyframe, {}, matches, false);
  }
  int new_points(int first_id) const {
    int n = 0;
    for (const slam::Point& point : map->points) n += point.id >= first_id;
    return n;
  }
  support::ScopedBaseConfig config;
  boost::shared_ptr<slam::Map> map;
  slam::Mapper mapper;
};

class PointSearchOff {
 public:
  PointSearchOff() { slam::debug_settings.point_search_disabled = true; }
  ~PointSearchOff() { slam::debug_settings.point_search_disabled = false; }
};

// The first keyframe after a map is installed has no previous keyframe and
// triangulates nothing; the next one triangulates its matches with it. With
// the point search off, the adjustment, the relocalizer backlog and the
// normals still follow.
TEST(MapperKeyframe, TriangulationAgainstThePreviousKeyframe) {
  PointSearchOff off;
  WalkMapper walk;
  slam::Map& map = *walk.map;
  int first_id = static_cast<int>(map.point_id_to_index.size());
  walk.queue(20, 15);
  walk.mapper.process_keyframe();
  ASSERT_EQ(map.cameras.size(), 4u);
  EXPECT_EQ(walk.new_points(first_id), 0);
  const int first_keyframe = map.cameras.back().id;
  EXPECT_EQ(slam::MapperTestAccess(walk.mapper).relocalizer_backlog, std::vector<int>({first_keyframe}));

  first_id = static_cast<int>(map.point_id_to_index.size());
  walk.queue(26, 20);
  walk.mapper.process_keyframe();
  ASSERT_EQ(map.cameras.size(), 5u);
  EXPECT_GT(walk.new_points(first_id), 20);
  EXPECT_EQ(slam::MapperTestAccess(walk.mapper).relocalizer_backlog.size(), 2u);
  int with_normal = 0;
  for (const slam::Point& point : map.points) with_normal += static_cast<bool>(point.normal);
  EXPECT_GT(with_normal, 0);
  EXPECT_EQ(support::map_invariant_violations(map), "");
}

TEST(MapperKeyframe, NoTriangulationWhenThePreviousKeyframeIsGone) {
  PointSearchOff off;
  WalkMapper walk;
  slam::Map& map = *walk.map;
  walk.queue(20, 15);
  walk.mapper.process_keyframe();
  map.remove_camera(map.cameras.back(), nullptr);  // as culling would
  const int first_id = static_cast<int>(map.point_id_to_index.size());
  walk.queue(26, 20);
  walk.mapper.process_keyframe();
  EXPECT_EQ(walk.new_points(first_id), 0);
}

// A third keyframe at a perturbed pose over two rendered keyframes of the
// sideways walk: most points it sees are measured, and the refinement (and the
// adjustment) bring its pose back to the truth.
TEST(MapperKeyframe, NewKeyframeIsMeasuredAndItsPoseRefined) {
  support::ScopedBaseConfig config;
  config.set("slam.merge_points", "0");
  // Resampled renderings differ by more than the base text's SSD limit allows
  // for most patches; the limit is not what this test is about.
  config.set("slam.mapper.find_point_ssd_threshold", "1000000");
  const support::Sequence& sequence = support::sideways_sequence();
  const boost::shared_ptr<slam::Map> map =
      support::build_scene_map(sequence.scene(), sequence.camera(), support::sequence_keyframes(sequence, {0, 20}));
  slam::Mapper mapper;
  mapper.set_map(map, false, false);
  const int k = 10;
  const TooN::SE3<double> truth = sequence.frame(k).pose;
  const TooN::SE3<double> perturbed =
      TooN::SE3<double>::exp(TooN::makeVector(0.004, -0.003, 0.002, 0.002, -0.003, 0.001)) * truth;
  std::set<int> old_ids;
  for (const slam::Point& point : map->points) old_ids.insert(point.id);
  int visible = 0;
  const slam::Camera probe(truth, sequence.camera(), sequence.pyramid(k), false, sequence.frame(k).gravity, 0);
  for (const slam::Point& point : map->points) visible += static_cast<bool>(point.is_visible_in(probe));
  mapper.add_keyframe(
      slam::Camera(perturbed, sequence.camera(), sequence.pyramid(k), false, sequence.frame(k).gravity, 0), {}, {},
      false);
  mapper.process_keyframe();
  ASSERT_EQ(map->cameras.size(), 3u);
  const slam::Camera& added = map->cameras.back();
  int measured_old = 0;
  for (const slam::Measurement& m : added.measurements) measured_old += old_ids.count(m.point_id);
  EXPECT_GT(measured_old, 0.7 * visible) << "of " << visible;
  EXPECT_LT(support::pose_distance(added.pose, truth), 1e-3);
  EXPECT_EQ(support::map_invariant_violations(*map), "");
}

// Without any other keyframe there is no nearest one: the occupancy and the
// new-point search are skipped.
TEST(MapperKeyframe, NoNearestKeyframe) {
  support::ScopedBaseConfig config;
  slam::Mapper mapper;
  mapper.set_map(boost::make_shared<slam::Map>(), false, false);
  const support::Sequence& sequence = support::smooth_sequence();
  mapper.add_keyframe(slam::Camera(sequence.frame(0).pose, sequence.camera(), sequence.pyramid(0), false,
                                   sequence.frame(0).gravity, 0),
                      {}, {}, false);
  mapper.process_keyframe();
  EXPECT_EQ(mapper.working_map()->points.size(), 0u);
}

}  // namespace
