#include "slam/mapping/mapper.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "slam/map/patch_search.h"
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

}  // namespace
