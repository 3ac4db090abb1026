// The stereo initialisation's worker thread: publication before the flag
// drops, and a stop that makes it give up.
#include <chrono>
#include <memory>
#include <thread>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "slam/mapping/mapper.h"
#include "tests/support/initialisation.h"
#include "tools/scene/scoped_config.h"
#include "tests/support/watchdog.h"

namespace {

void start(slam::Mapper& mapper, const TooN::SE3<double>& pose) {
  const support::TwoViewInitialisation& init = support::sideways_initialisation();
  ASSERT_TRUE(mapper.start_stereo_initialization(init.camera, pose, init.correspondences, init.corner_ids,
                                                 init.reference, init.current, init.reference_gravity,
                                                 init.current_gravity));
}

// The worker takes a few seconds under ThreadSanitizer; a watchdog ends a test
// whose wait for it, or join, hangs.
const int kWatchdogSeconds = 120;

TEST(MapperStereoInitWorker, ThePublishedMapIsInPlaceWhenTheFlagDrops) {
  support::ScopedBaseConfig config;
  ASSERT_GE(support::sideways_initialisation().frame, 0);
  support::Watchdog watchdog("the stereo initialisation, its join and the loop's start", kWatchdogSeconds);
  slam::Mapper mapper;
  start(mapper, support::sideways_initialisation().pose);
  while (mapper.stereo_initializing()) std::this_thread::yield();
  const boost::shared_ptr<slam::Map> map = mapper.get_map();
  ASSERT_TRUE(map);
  mapper.join();
  EXPECT_EQ(map->cameras.size(), 2u);
  // The loop starts on the working copy.
  mapper.start();
  EXPECT_TRUE(mapper.running());
}

TEST(MapperStereoInitWorker, ZeroTranslationPublishesNothing) {
  support::ScopedBaseConfig config;
  support::Watchdog watchdog("the stereo initialisation and its join", kWatchdogSeconds);
  slam::Mapper mapper;
  start(mapper, TooN::SE3<double>());
  while (mapper.stereo_initializing()) std::this_thread::yield();
  mapper.join();
  EXPECT_FALSE(mapper.get_map());
  EXPECT_FALSE(mapper.working_map());
}

// A pyramid of the same image that has found no corners and built no grids.
boost::shared_ptr<SIFT::Pyramid> fresh_copy(const SIFT::Pyramid& pyramid) {
  const boost::shared_ptr<SIFT::Pyramid> copy = boost::make_shared<SIFT::Pyramid>();
  copy->set_image(pyramid.levels[0].image);
  return copy;
}

// An adjustment that would run for very long: stop makes it give up, the flag
// drops with nothing published, and the destructor returns. Nothing after the
// stop runs: the new-point search, which finds the corners of the first view and
// builds the grids of the second, never touches the two pyramids.
TEST(MapperStereoInitWorker, StopDuringTheFirstAdjustment) {
  support::ScopedBaseConfig config;
  config.set("bundleadjuster.max_iterations", "1000");
  for (const char* key : {"bundleadjuster.point_convergence_threshold", "bundleadjuster.camera_pos_convergence_threshold",
                          "bundleadjuster.camera_rot_convergence_threshold"})
    config.set(key, "0");
  const support::TwoViewInitialisation& init = support::sideways_initialisation();
  const boost::shared_ptr<SIFT::Pyramid> reference = fresh_copy(*init.reference);
  const boost::shared_ptr<SIFT::Pyramid> current = fresh_copy(*init.current);
  support::Watchdog watchdog("the stop and the worker's join", kWatchdogSeconds);
  std::unique_ptr<slam::Mapper> mapper(new slam::Mapper);
  ASSERT_TRUE(mapper->start_stereo_initialization(init.camera, init.pose, init.correspondences, init.corner_ids,
                                                  reference, current, init.reference_gravity, init.current_gravity));
  while (mapper->status() != slam::Mapper::kStatusGlobalAdjustment && mapper->stereo_initializing())
    std::this_thread::yield();
  ASSERT_TRUE(mapper->stereo_initializing());
  // Let it accept a few steps first: an adjustment stopped after accepting one
  // reports progress, not failure, and only the checks after it stop the work.
  // Its thousand iterations (the most the configuration allows) take longer
  // than this, even unloaded.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  mapper->stop();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (mapper->stereo_initializing() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(mapper->stereo_initializing());
  EXPECT_FALSE(mapper->get_map());
  mapper.reset();  // joins the worker
  EXPECT_TRUE(reference->corners.empty());
  for (const SIFT::Pyramid::Level& level : current->levels) EXPECT_TRUE(level.grid.empty()) << level.index;
}

}  // namespace
