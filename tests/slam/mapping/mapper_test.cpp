#include "slam/mapping/mapper.h"

#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "slam/map/patch_search.h"
#include "tests/support/bundle_problem.h"
#include "tests/support/map_invariants.h"
#include "tests/support/synthetic_map.h"

namespace {

TEST(Mapper, ConstructionSetsThePatchSearchSettings) {
  slam::global_config.set_value("slam.mapper.find_point_const_term_threshold", "1000");
  slam::global_config.set_value("slam.mapper.find_point_relative_threshold", "0.8");
  slam::global_config.set_value("slam.mapper.find_point_ssd_threshold", "15000");
  slam::global_config.set_value("slam.mapper.remove_protected_points_with_low_contrast", "0");
  const slam::Mapper mapper;
  const slam::PatchSearch::Settings settings = slam::PatchSearch::settings();
  EXPECT_EQ(settings.const_term_threshold, 1000);
  EXPECT_EQ(settings.relative_threshold, 0.8);
  EXPECT_EQ(settings.ssd_threshold, 15000);
  EXPECT_FALSE(settings.remove_protected_low_contrast);
  slam::global_config.clear();
}

TEST(Mapper, SetMapAdoptsTheMapItself) {
  slam::Mapper mapper;
  EXPECT_FALSE(mapper.working_map);
  const boost::shared_ptr<slam::Map> map = support::make_ring_map(3, 20, 10, 1);
  mapper.set_map(map, false, false);
  EXPECT_EQ(mapper.working_map, map);
  mapper.set_map(boost::shared_ptr<slam::Map>(), false, false);
  EXPECT_EQ(mapper.working_map, map);
}

// ---- Bundle-adjustment window ----

typedef std::vector<std::pair<int, int> > Pairs;

// The window around keyframe `centre` of a covisibility map.
std::set<int> window_of(const Pairs& pairs, int num_keyframes, int centre, unsigned int size,
                        const std::set<int>& fixed = std::set<int>()) {
  slam::Mapper mapper;
  mapper.set_map(support::make_covisibility_map(num_keyframes, pairs), false, false);
  for (int id : fixed) mapper.working_map->camera(id).fixed = true;
  std::set<int> window = {99};  // filled afresh
  mapper.select_window_keyframes(mapper.working_map->camera(centre), size, window);
  return window;
}

TEST(Mapper, WindowGrowsThroughTheCovisibilityGraph) {
  // Keyframes: 0 = c, 1 = a, 2 = b.
  const Pairs triangle = {{0, 1}, {0, 2}, {1, 2}};
  const Pairs path = {{0, 1}, {1, 2}};          // a–b–c with c = 2
  const Pairs star = {{0, 1}, {0, 2}, {0, 3}};  // hub 0
  const Pairs square = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
  struct Case {
    const char* name;
    Pairs pairs;
    int num_keyframes;
    int centre;
    unsigned int size;
    std::set<int> fixed;
    std::set<int> window;
  };
  const Case cases[] = {
      {"triangle, N = 4", triangle, 3, 0, 4, {}, {0, 1, 2}},
      {"N = 1: the centre alone", triangle, 3, 0, 1, {}, {0}},
      {"N = 0: nothing", triangle, 3, 0, 0, {}, {}},
      // Two rings reach everything; the third adds nothing and the loop ends below N.
      {"expansion that stops growing", square, 4, 0, 10, {}, {0, 1, 2, 3}},
      // Rings of unequal size alternated for ever when each replaced the last.
      {"path a-b-c around c", path, 3, 2, 4, {}, {0, 1, 2}},
      {"star around its hub", star, 4, 0, 6, {}, {0, 1, 2, 3}},
      {"star around a leaf", star, 4, 1, 6, {}, {0, 1, 2, 3}},
      {"every reached keyframe fixed", triangle, 3, 0, 2, {1, 2}, {}},
      {"fixed keyframes leave the window", square, 4, 0, 10, {2}, {0, 1, 3}},
      {"no neighbours", {{1, 2}}, 3, 0, 3, {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(window_of(c.pairs, c.num_keyframes, c.centre, c.size, c.fixed), c.window) << c.name;
}

TEST(Mapper, LargeNeighbourhoodsAreSampledAroundTheCentre) {
  // Keyframe 0 sees keyframes 1-9; 4 and 7 are fixed, and so is the centre in the
  // second round.
  Pairs pairs;
  for (int k = 1; k < 10; ++k) pairs.push_back(std::make_pair(0, k));
  for (bool centre_fixed : {false, true}) {
    slam::Mapper mapper;
    EXPECT_TRUE(mapper.generator == boost::random::mt11213b(5489));
    mapper.set_map(support::make_covisibility_map(10, pairs), false, false);
    slam::Map& map = *mapper.working_map;
    map.camera(4).fixed = map.camera(7).fixed = true;
    map.camera(0).fixed = centre_fixed;
    std::set<int> seen;
    for (int draw = 0; draw < 20; ++draw) {
      std::set<int> window;
      mapper.select_window_keyframes(map.camera(0), 4, window);
      ASSERT_EQ(window.size(), 4u);
      EXPECT_EQ(window.count(0), 1u);
      for (int id : window) {
        EXPECT_TRUE(id != 4 && id != 7) << id;
        seen.insert(id);
      }
    }
    // The draws come from the mapper's generator, which moves on between calls.
    EXPECT_GT(seen.size(), 4u);
  }
}

TEST(Mapper, FixedKeyframesAreThoseSeeingMostWindowPoints) {
  // Keyframe 0 is the window; of its 9 points keyframe 7 sees 9, keyframe 3 sees 5
  // and keyframe 9 sees 1.
  Pairs pairs;
  for (int k = 0; k < 9; ++k) pairs.push_back(std::make_pair(0, 7));
  slam::Mapper mapper;
  mapper.set_map(support::make_covisibility_map(10, pairs), false, false);
  slam::Map& map = *mapper.working_map;
  for (int p = 0; p < 9; ++p) {
    if (p < 5) support::measure(map, 3, p);
    if (p == 0) support::measure(map, 9, p);
  }
  const std::set<int> window = {0};
  std::set<int> points = mapper.collect_window_points(window);
  EXPECT_EQ(points, std::set<int>({0, 1, 2, 3, 4, 5, 6, 7, 8}));
  points.insert(500);  // a point the map does not hold is skipped
  struct Case {
    int count;
    std::set<int> fixed;
  };
  const Case cases[] = {{2, {3, 7}}, {1, {7}}, {10, {3, 7, 9}}, {0, {}}, {-1, {}}};
  for (const Case& c : cases) {
    std::set<int> fixed = {42};
    mapper.select_fixed_keyframes(window, points, c.count, fixed);
    EXPECT_EQ(fixed, c.fixed) << c.count;
  }
}

TEST(Mapper, WindowPointsIncludeOutlierMeasurements) {
  const Pairs pairs = {{0, 1}, {0, 2}, {1, 2}};
  slam::Mapper mapper;
  mapper.set_map(support::make_covisibility_map(3, pairs), false, false);
  mapper.working_map->camera(0).measurements[1].set_outlier();
  EXPECT_EQ(mapper.collect_window_points({0}), std::set<int>({0, 1}));
  EXPECT_EQ(mapper.collect_window_points({0, 1}), std::set<int>({0, 1, 2}));
  EXPECT_EQ(mapper.collect_window_points({}), std::set<int>());
}

// The bundle-adjustment problem as a map: a window around the middle keyframe and
// the keyframes that hold it.
TEST(Mapper, WindowOverABundleProblemMap) {
  support::BundleProblemOptions options;
  options.num_points = 300;
  const support::BundleProblem problem(options);
  slam::Mapper mapper;
  mapper.set_map(problem.make_map(), false, false);
  slam::Map& map = *mapper.working_map;
  EXPECT_EQ(support::map_invariant_violations(map), "");
  std::set<int> window;
  mapper.select_window_keyframes(map.camera(5), 4, window);
  ASSERT_EQ(window.size(), 4u);
  EXPECT_EQ(window.count(5), 1u);
  EXPECT_EQ(window.count(0) + window.count(9), 0u);  // the fixed ends
  const std::set<int> points = mapper.collect_window_points(window);
  std::set<int> fixed;
  mapper.select_fixed_keyframes(window, points, 2, fixed);
  ASSERT_EQ(fixed.size(), 2u);
  for (int id : fixed) EXPECT_EQ(window.count(id), 0u);
}

}  // namespace
