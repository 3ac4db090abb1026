#include "slam/mapping/mapper.h"

#include <gtest/gtest.h>

#include "tests/support/synthetic_map.h"

namespace {

TEST(Mapper, SetMapAdoptsTheMapItself) {
  slam::Mapper mapper;
  EXPECT_FALSE(mapper.working_map);
  const boost::shared_ptr<slam::Map> map = support::make_ring_map(3, 20, 10, 1);
  mapper.set_map(map, false, false);
  EXPECT_EQ(mapper.working_map, map);
  mapper.set_map(boost::shared_ptr<slam::Map>(), false, false);
  EXPECT_EQ(mapper.working_map, map);
}

TEST(Mapper, CullingWithoutRulesLeavesTheKeyframes) {
  const boost::shared_ptr<slam::Map> map = support::make_ring_map(5, 20, 10, 2);
  slam::Mapper mapper;
  mapper.set_map(map, false, false);
  mapper.cull_keyframes(false);
  mapper.cull_keyframes(true);
  EXPECT_EQ(map->cameras.size(), 5u);
}

}  // namespace
