// The mapper's upkeep: keyframe culling, the memory estimate and point merging.
#include <algorithm>
#include <iterator>
#include <map>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "slam/mapping/mapper.h"
#include "slam/tracking/relocalizer.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/synthetic_world.h"
#include "tools/scene/texture.h"
#include "tests/support/mapper_test_access.h"
#include "vision/numeric.h"

namespace {

typedef boost::shared_ptr<slam::Map> MapPtr;

std::set<int> keyframe_ids(const slam::Map& map) {
  std::set<int> ids;
  for (const slam::Camera& camera : map.cameras) ids.insert(camera.id);
  return ids;
}

std::vector<TooN::Vector<3, float> > centres_of(const slam::Map& map) {
  std::vector<TooN::Vector<3, float> > centres;
  for (const slam::Camera& camera : map.cameras) {
    const TooN::Vector<3> c = camera.centre();
    centres.push_back(TooN::makeVector(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])));
  }
  return centres;
}

// Culling by score done the slow way: every candidate rescored from scratch
// before each pick. Returns the removed ids in order; `last_neighbours` gets the
// neighbours of the last removed keyframe and `final_scores` every keyframe's
// score recounted after the removals (before the cleanup).
std::vector<int> cull_from_scratch(slam::Map& map, int count, std::set<int>& last_neighbours,
                                   std::map<int, float>& final_scores) {
  std::vector<int> candidates;
  for (size_t i = 0; i + 1 < map.cameras.size(); ++i)
    if (!map.cameras[i].fixed) candidates.push_back(map.cameras[i].id);
  std::vector<int> removed;
  for (int round = 0; round < count; ++round) {
    const std::vector<TooN::Vector<3, float> > centres = centres_of(map);
    for (int id : candidates) map.camera(id).update_score(centres);
    size_t pick = 0;
    for (size_t k = 1; k < candidates.size(); ++k)
      if (map.camera(candidates[k]).score() < map.camera(candidates[pick]).score()) pick = k;
    slam::Camera& camera = map.camera(candidates[pick]);
    last_neighbours.clear();
    for (const auto& neighbour : camera.neighbour_list()) last_neighbours.insert(neighbour.first);
    removed.push_back(camera.id);
    EXPECT_TRUE(camera.remove_from_map());
    candidates.erase(candidates.begin() + pick);
  }
  const std::vector<TooN::Vector<3, float> > centres = centres_of(map);
  for (slam::Camera& camera : map.cameras) {
    camera.update_score(centres);
    final_scores[camera.id] = camera.score();
  }
  map.cleanup();
  return removed;
}

TEST(MapperCulling, OverTheKeyframeLimitTheLowestScoresGo) {
  support::ScopedConfig config;
  config.reset_to_base();  // threshold 40, 5 per call, no half-life
  // Keyframes measure few of many points: each has a handful of neighbours.
  const MapPtr map = support::make_ring_map(45, 2000, 25, 7);
  map->cameras[3].fixed = map->cameras[30].fixed = true;
  slam::Map reference(*map);
  std::set<int> last_neighbours;
  std::map<int, float> recount;
  cull_from_scratch(reference, 5, last_neighbours, recount);

  slam::Mapper mapper;
  mapper.set_map(map, false, false);
  mapper.cull_keyframes();
  ASSERT_EQ(map->cameras.size(), 40u);
  EXPECT_EQ(keyframe_ids(*map), keyframe_ids(reference));
  for (int id : {3, 30, 44}) EXPECT_GE(map->camera_index(id), 0) << id;
  EXPECT_EQ(support::map_invariant_violations(*map), "");
  // The scores the cascade kept up to date equal a recount from scratch: those
  // of every candidate but the last removed keyframe's neighbours, which no
  // later pick needed.
  int compared = 0;
  for (const slam::Camera& camera : map->cameras) {
    if (camera.fixed || camera.id == 44 || last_neighbours.count(camera.id)) continue;
    EXPECT_EQ(camera.score(), recount[camera.id]) << camera.id;
    ++compared;
  }
  EXPECT_GT(compared, 20);
  // Within the limit nothing more goes.
  mapper.cull_keyframes();
  EXPECT_EQ(map->cameras.size(), 40u);
}

TEST(MapperCulling, LimitsOfTheKeyframeCountAndMemory) {
  struct Case {
    const char* name;
    int keyframes;
    std::string threshold;
    int limit;  // max_size in bytes relative to the estimate, or none (< −100)
    size_t left;
  };
  const Case cases[] = {
      {"at min_num_keyframes", 12, "0", -1000, 12},
      {"at min_num_keyframes, over memory", 12, "40", 0, 12},
      {"within both limits", 20, "40", 1, 20},
      {"estimate equal to the limit", 20, "40", 0, 15},
      {"over the keyframe limit", 20, "16", 1, 15},
      // The loop may end one below min_num_keyframes.
      {"near min_num_keyframes", 14, "0", -1000, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedConfig config;
    config.reset_to_base();
    config.set("slam.mapper.keyframe_culling_threshold", c.threshold);
    slam::Mapper mapper;
    const MapPtr map = support::make_ring_map(c.keyframes, 200, 60, 3);
    mapper.set_map(map, false, false);
    slam::MapperTestAccess(mapper).settings.max_size = c.limit < -100 ? -1 : mapper.memory_usage() + c.limit;
    mapper.cull_keyframes();
    EXPECT_EQ(map->cameras.size(), c.left);
  }
  // Without a working map nothing is counted or culled.
  slam::Mapper empty;
  slam::MapperTestAccess(empty).settings.max_size = 0;
  empty.cull_keyframes();
  EXPECT_EQ(empty.memory_usage(), 2900);
}

// Fourteen keyframes in a ring, each sharing ten two-view points with the next;
// keyframe 3 shares five with each side (score 10), keyframe 7 two and one
// (score 3).
MapPtr ring_of_shared_points() {
  std::vector<std::pair<int, int> > pairs;
  for (int k = 0; k < 14; ++k) {
    const int next = (k + 1) % 14;
    int shared = 10;
    if (k == 2 || k == 3) shared = 5;
    if (k == 6) shared = 1;
    if (k == 7) shared = 2;
    for (int n = 0; n < shared; ++n) pairs.push_back(std::make_pair(k, next));
  }
  return support::make_covisibility_map(14, pairs);
}

TEST(MapperCulling, ScoresDecayWithKeyframeAge) {
  for (int mode : {slam::Mapper::kModeContinuous, slam::Mapper::kModeNone}) {
    SCOPED_TRACE(mode);
    support::ScopedConfig config;
    config.reset_to_base();
    config.set("slam.mapper.keyframe_culling_threshold", "13");
    config.set("slam.mapper.min_num_keyframes_to_cull_on_excess", "1");
    slam::Mapper mapper;
    const MapPtr map = ring_of_shared_points();
    const double now = vision::current_time();
    for (slam::Camera& camera : map->cameras) camera.time_stamp = now;
    map->camera(3).time_stamp = now - 60;  // half-life 30 s: 10 ranks as 2.5
    mapper.set_map(map, false, false);
    slam::MapperTestAccess(mapper).current_mode = mode;
    mapper.cull_keyframes();
    ASSERT_EQ(map->cameras.size(), 13u);
    EXPECT_LT(map->camera_index(mode == slam::Mapper::kModeContinuous ? 3 : 7), 0);
  }
}

TEST(MapperCulling, TrackerModeCullsInCyclicOrderFromItsStart) {
  struct Case {
    int keyframes, start, cursor;
    std::set<int> removed;
  };
  const Case cases[] = {
      {22, 20, 20, {20, 21}},
      {22, 20, 30, {20, 21}},  // a cursor left past the count starts again
      // At most 3; the cursor wraps to the start at the end of the keyframes.
      {30, 20, 27, {20, 27, 28}},
      {22, 22, 22, {}},
      {22, 25, 25, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    support::ScopedConfig config;
    config.reset_to_base();
    slam::Mapper mapper;
    slam::MapperTestAccess access(mapper);
    const MapPtr map = support::make_ring_map(c.keyframes, 300, 60, 5);
    mapper.set_map(map, false, false);
    access.current_mode = slam::Mapper::kModeTracker;
    access.culling_start = c.start;
    access.culling_cursor = c.cursor;
    access.settings.max_size = 0;
    const std::set<int> before = keyframe_ids(*map);
    mapper.cull_keyframes();
    const std::set<int> after = keyframe_ids(*map);
    std::set<int> removed;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::inserter(removed, removed.end()));
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(support::map_invariant_violations(*map), "");
  }
  // Within the memory limit tracker mode culls nothing, whatever the count.
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  const MapPtr map = support::make_ring_map(50, 100, 30, 5);
  mapper.set_map(map, false, false);
  access.current_mode = slam::Mapper::kModeTracker;
  access.settings.max_size = -1;
  mapper.cull_keyframes();
  EXPECT_EQ(map->cameras.size(), 50u);
}

// ---- Memory ----

// A textured pyramid with its grids built (so that its pool holds chunks).
boost::shared_ptr<SIFT::Pyramid> gridded_pyramid(int width, int height, unsigned int seed) {
  const boost::shared_ptr<SIFT::Pyramid> pyramid = support::textured_pyramid(width, height, seed);
  pyramid->build_grids();
  return pyramid;
}

std::int64_t pixels(const SIFT::Pyramid& pyramid) {
  std::int64_t sum = 0;
  for (const SIFT::Pyramid::Level& level : pyramid.levels) sum += level.image.width * level.image.height;
  return sum;
}

TEST(MapperMemory, EstimateSumsWhatTheMapperMade) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  const MapPtr map = support::make_ring_map(2, 30, 30, 1);
  mapper.set_map(map, false, false);
  const boost::shared_ptr<SIFT::Pyramid> pyramid = gridded_pyramid(96, 64, 1);
  ASSERT_GT(pyramid->pool.usedMemory, 0u);
  const boost::shared_ptr<slam::RelocalizerTemplate> thumbnail =
      boost::make_shared<slam::RelocalizerTemplate>(pyramid->levels[2].image, 2.8);
  mapper.register_keyframe_pyramid(pyramid);
  mapper.register_keyframe_pyramid(pyramid);
  mapper.register_keyframe_histogram(thumbnail);
  access.unadjusted_keyframes = {1, 2, 3};
  access.relocalizer_backlog.reserve(10);
  const std::int64_t relocalizer = static_cast<std::int64_t>(map->relocalizer->memory_usage());
  const std::int64_t expected = relocalizer + map->memory_usage() + 336 +
                                static_cast<std::int64_t>(pyramid->pool.usedMemory) + pixels(*pyramid) + 520 +
                                32 * thumbnail->width * thumbnail->height + 44 + 4 * 3 +
                                4 * static_cast<std::int64_t>(access.relocalizer_backlog.capacity()) + 2900;
  EXPECT_EQ(mapper.memory_usage(), expected);
  // A thumbnail counts at full size whatever its lazily filled vectors hold.
  thumbnail->compute_gradients();
  EXPECT_EQ(mapper.memory_usage(), expected);
  // Objects gone count nothing, and their entries leave the registries.
  {
    const boost::shared_ptr<SIFT::Pyramid> other = gridded_pyramid(64, 48, 2);
    mapper.register_keyframe_pyramid(other);
    mapper.register_map(boost::make_shared<slam::Map>());
  }
  EXPECT_EQ(mapper.memory_usage(), expected);
  EXPECT_EQ(access.pyramid_registry.size(), 1u);
  EXPECT_EQ(access.map_registry.size(), 1u);
}

TEST(MapperMemory, KeyframesSharingOnePyramidCountOncePerKeyframe) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  const MapPtr map = support::make_ring_map(4, 30, 30, 1);
  const boost::shared_ptr<SIFT::Pyramid> shared = gridded_pyramid(96, 64, 3);
  for (slam::Camera& camera : map->cameras) camera.pyramid = shared;
  mapper.set_map(map, false, false);
  const std::int64_t one = static_cast<std::int64_t>(shared->pool.usedMemory) + pixels(*shared);
  const std::int64_t with_sharing = mapper.memory_usage();
  map->cameras[2].pyramid = gridded_pyramid(96, 64, 3);  // the same size in memory
  mapper.register_keyframe_pyramid(map->cameras[2].pyramid);
  EXPECT_EQ(with_sharing, mapper.memory_usage() - (one + 520) + 3 * one);
}

TEST(MapperMemory, PublishedMapsCountAsTheyWereWhenPublished) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  mapper.set_map(support::make_ring_map(3, 30, 30, 1), false, false);
  mapper.publish_map();
  const MapPtr published = mapper.get_map();
  const std::int64_t figure = published->memory_usage() + 336;
  EXPECT_EQ(mapper.map_memory_usage(), figure + access.working_map->memory_usage() + 336);
  // The frame thread may change a published map; the estimate does not look.
  for (int k = 0; k < 100; ++k) published->add_point(slam::Point(TooN::Zeros), -1);
  // The working map is read as it stands.
  for (int k = 0; k < 100; ++k) access.working_map->add_point(slam::Point(TooN::Zeros), -1);
  EXPECT_EQ(mapper.map_memory_usage(), figure + access.working_map->memory_usage() + 336);
}

// ---- Point merging ----

// Points on the x axis, point i at xs[i] and measured at level 0 by two
// keyframes of its own depths[i] in front of it (its radius is depth / 500).
MapPtr points_on_x(const std::vector<double>& xs, const std::vector<double>& depths) {
  MapPtr map = boost::make_shared<slam::Map>();
  const TooN::Vector<3> along_z = TooN::makeVector(0.0, 0.0, 1.0);
  const TooN::Vector<3> up = TooN::makeVector(0.0, -1.0, 0.0);
  for (size_t i = 0; i < xs.size(); ++i) {
    const int point = map->add_point(slam::Point(TooN::makeVector(xs[i], 0.0, 0.0)), -1);
    for (double x : {0.0, 0.3}) {
      const TooN::Vector<3> eye = TooN::makeVector(x, 0.0, -depths[i]);
      const int keyframe = support::add_keyframe(*map, support::look_at(eye, eye + along_z, up));
      support::measure(*map, keyframe, point);
    }
  }
  return map;
}

TEST(MapperMerging, PointsMergeWithinBothRadii) {
  struct Case {
    const char* name;
    std::vector<double> xs, depths;
    std::string eps;
    int merges;
  };
  const Case cases[] = {
      {"radii 2 cm and 0.5 cm", {0, 0.01}, {10, 2.5}, "0", 0},
      {"radii 2 cm and 2 cm", {0, 0.01}, {10, 10}, "0", 1},
      // The third point's two nearest are the other two: it is not first itself.
      {"coincident", {0.2, 0.2, 0.2}, {10, 10, 10}, "0", 2},
      {"coincident, approximate search", {0.2, 0.2, 0.2}, {10, 10, 10}, "0.5", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedConfig config;
    config.reset_to_base();
    config.set("slam.knn_eps", c.eps);
    slam::Mapper mapper;
    const MapPtr map = points_on_x(c.xs, c.depths);
    mapper.set_map(map, false, false);
    EXPECT_EQ(mapper.merge_points(), c.merges);
    ASSERT_EQ(map->points.size(), c.xs.size() - c.merges);
    EXPECT_EQ(support::map_invariant_violations(*map), "");
    if (c.merges > 0) {
      EXPECT_EQ(map->points[0].position[0], c.merges == 1 ? 0.5 * (c.xs[0] + c.xs[1]) : c.xs[0]);
      EXPECT_EQ(map->points[0].observations.size(), 2u * c.xs.size());
    }
  }
}

TEST(MapperMerging, OffByConfigurationOrWithoutPairs) {
  support::ScopedConfig config;
  config.reset_to_base();
  config.set("slam.merge_points", "0");
  slam::Mapper mapper;
  const MapPtr map = points_on_x({0, 0.01}, {10, 10});
  map->points[1].bad = true;
  mapper.set_map(map, false, false);
  EXPECT_EQ(mapper.merge_points(), 0);
  EXPECT_EQ(map->points.size(), 2u);  // no cleanup ran
  config.set("slam.merge_points", "1");
  map->points[1].bad = false;
  map->points[1].keep = true;  // kept points are never merged
  EXPECT_EQ(mapper.merge_points(), 0);
  EXPECT_EQ(map->points.size(), 2u);
  slam::Mapper no_map;
  EXPECT_EQ(no_map.merge_points(), 0);
}

}  // namespace
