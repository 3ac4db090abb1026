// The stereo initialisation's worker thread.
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "slam/mapping/basic_initializer.h"
#include "slam/mapping/mapper.h"
#include "slam/tracking/relocalizer.h"
#include "tests/support/scoped_config.h"
#include "tests/support/sequence.h"

namespace {

// Steps the initializer over the sideways sequence until it accepts; the frame
// (−1 when none within 30 frames).
int accept(slam::BasicInitializer& initializer, TooN::SE3<double>& pose) {
  const support::Sequence& sequence = support::sideways_sequence();
  for (int k = 0; k < 30; ++k) {
    const boost::optional<TooN::SE3<double> > result =
        initializer.process(sequence.pyramid(k), sequence.camera(), sequence.frame(k).gravity,
                            sequence.frame(k).gyro, support::Sequence::kFrameInterval);
    if (result) {
      pose = *result;
      return k;
    }
  }
  return -1;
}

TEST(MapperStereoInit, PublishesTheTwoViewMapBeforeTheFlagDrops) {
  support::ScopedBaseConfig config;
  const support::Sequence& sequence = support::sideways_sequence();
  slam::BasicInitializer initializer;
  TooN::SE3<double> pose;
  const int k = accept(initializer, pose);
  ASSERT_GE(k, 0);
  slam::Mapper mapper;
  ASSERT_TRUE(mapper.start_stereo_initialization(sequence.camera(), pose, initializer.correspondences(),
                                                 initializer.corner_ids(), initializer.reference_image(),
                                                 sequence.pyramid(k), initializer.start_gravity(),
                                                 sequence.frame(k).gravity));
  while (mapper.stereo_initializing.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  mapper.join();
  const boost::shared_ptr<slam::Map> map = mapper.get_map();
  ASSERT_TRUE(map);
  std::printf("points %zu keyframes %zu version %d\n", map->points.size(), map->cameras.size(), map->version);
  EXPECT_EQ(map->cameras.size(), 2u);
  EXPECT_TRUE(map->relocalization_uses_gravity);
  EXPECT_TRUE(map->cameras[0].fixed);
  EXPECT_FALSE(map->cameras[1].fixed);
}

}  // namespace
