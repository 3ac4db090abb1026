// The C interface's context with a map: tracking a loaded map and losing it,
// map files. Maps run their relocalizer's worker thread.
#include "api/api_context.h"

#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "slam/map/map_serialization.h"
#include "tests/support/api_fixture.h"
#include "tests/support/api_host.h"
#include "tests/support/scene.h"
#include "tests/support/scene_map.h"
#include "tests/support/sequence.h"
#include "vision/file_io.h"

namespace {

using support::ApiContextTest;
using support::all_finite;
using support::expect_neutral_queries;
using support::feed_gray;
using support::is_identity;

TEST_F(ApiContextTest, TrackingALoadedMapAndLosingIt) {
  track_smooth_map(6);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  EXPECT_FALSE(is_identity(orbweave_get_camera_matrix()));
  EXPECT_EQ(orbweave_point_cloud_size(), 1u);
  orbweave_point_cloud* cloud = orbweave_get_points();
  ASSERT_NE(cloud, nullptr);
  EXPECT_GT(cloud->size, 50u);
  const orbweave_vector_2 size = orbweave_get_image_dimensions();
  EXPECT_EQ(size.x, 320);
  EXPECT_EQ(size.y, 240);
  const orbweave_vector_3 up = orbweave_get_gravity_vector();
  EXPECT_NEAR(up.z, 1, 0.05);  // the loaded map's base frame is the floor

  // Time stamps that repeat, go backwards or are not numbers never give the
  // host a non-finite matrix.
  const support::Sequence& sequence = support::smooth_sequence();
  const double stamps[] = {10, 10, 9, NAN, 11, INFINITY, 12};
  for (int k = 0; k < 7; ++k) {
    feed_gray(*sequence.pyramid(6 + k), sequence.frame(6 + k).gravity, stamps[k]);
    EXPECT_TRUE(all_finite(orbweave_get_camera_matrix())) << k;
    EXPECT_TRUE(all_finite(orbweave_get_camera_pose())) << k;
  }

  // Uniform frames: relocalizing; the cloud taken before is the caller's.
  const boost::shared_ptr<SIFT::Pyramid> grey = support::uniform_pyramid(320, 240, 90);
  for (int k = 0; k < 3; ++k) feed_gray(*grey, sequence.frame(13).gravity, 13 + k);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_RELOCALIZING);
  expect_neutral_queries("relocalizing", true);
  EXPECT_EQ(orbweave_get_points(), nullptr);
  EXPECT_EQ(orbweave_point_cloud_size(), 1u);
  const orbweave_vector_3 still_up = orbweave_get_gravity_vector();
  EXPECT_NEAR(still_up.z, 1, 0.05);
  orbweave_destroy();
  EXPECT_GT(cloud->points[0].x * 0 + 1, 0);  // still readable after the context went
  orbweave_destroy_point_cloud(cloud);
}

TEST_F(ApiContextTest, MapFilesThatCannotBeLoaded) {
  track_smooth_map(5);
  ASSERT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  const std::string folder = temp_folder();
  std::vector<unsigned char> good;
  slam::save_map(boost::make_shared<slam::Map>(support::smooth_sequence_map()), "m", good);
  struct File {
    const char* name;
    std::vector<unsigned char> bytes;
    bool write;
    const char* reason;
  };
  std::vector<unsigned char> garbage(500);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 37 + 11);
  const char* const kNoMap = "the file holds no map, or a damaged one";
  const File files[] = {
      {"missing", {}, false, "No such file or directory"},
      {"zero-bytes", {}, true, kNoMap},
      {"truncated", std::vector<unsigned char>(good.begin(), good.begin() + good.size() / 2), true, kNoMap},
      {"garbage", garbage, true, kNoMap},
      {"", {}, false, "Is a directory"},  // the folder itself
  };
  const boost::shared_ptr<slam::Map> tracked = api_context()->tracker_map();
  for (const File& file : files) {
    const std::string path = folder + "/" + file.name;
    if (file.write) {
      ASSERT_TRUE(save_buffer_to_file(path, file.bytes));
    }
    testing::internal::CaptureStdout();
    orbweave_load_map(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error loading map from " + path + ": " + file.reason + "\n");
    EXPECT_EQ(api_context()->tracker_map(), tracked) << file.name;
  }
  testing::internal::CaptureStdout();
  orbweave_load_map(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error loading map from : No such file or directory\n");
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
}

TEST_F(ApiContextTest, SavingAndLoadingMaps) {
  const std::string folder = temp_folder();
  orbweave_create(240, 320, 320, 240, ORBWEAVE_GRAY_8, "x86_64");
  // Without a tracker nothing is written.
  orbweave_save_current_map((folder + "/none").c_str());
  EXPECT_FALSE(std::filesystem::exists(folder + "/none"));

  // The empty map: 99 bytes, loads silently, relocalizing after one frame.
  std::vector<unsigned char> empty;
  slam::save_map(boost::make_shared<slam::Map>(), "m", empty);
  EXPECT_EQ(empty.size(), 99u);
  ASSERT_TRUE(save_buffer_to_file(folder + "/empty", empty));
  testing::internal::CaptureStdout();
  orbweave_load_map((folder + "/empty").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::vector<char> frame(320 * 240, 90);
  orbweave_on_accelerometer_update(0, 1, 0, 0);
  orbweave_on_camera_frame(frame.data(), 1);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_RELOCALIZING);

  // A save into a missing folder says so, and why, on standard error.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  orbweave_save_current_map((folder + "/missing/map").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error saving map to " + folder + "/missing/map: No such file or directory\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  orbweave_save_current_map((folder + "/saved").c_str());
  EXPECT_TRUE(std::filesystem::exists(folder + "/saved"));
}

// ---- Lifetime ----

// Destroy, reset and load while a stereo initialisation, the mapper's loop or
// a relocalization runs; after every destroy the process has no more threads
// than before the context.
TEST_F(ApiContextTest, DestroyResetAndLoadWhileWorkersRun) {
  const std::string folder = temp_folder();
  std::vector<unsigned char> saved;
  slam::save_map(boost::make_shared<slam::Map>(support::smooth_sequence_map()), "m", saved);
  ASSERT_TRUE(save_buffer_to_file(folder + "/map", saved));
  // The baseline: the process-wide test map's relocalizer thread, and a
  // sanitizer runtime's own helper thread, exist from here on.
  std::thread([]() {}).join();
  const int baseline = support::thread_count();

  const support::Sequence& sideways = support::sideways_sequence();
  enum Phase { kStereoInitialisation, kMapping, kRelocalization };
  enum Event { kDestroy, kReset, kLoad };
  for (Phase phase : {kStereoInitialisation, kMapping, kRelocalization}) {
    for (Event event : {kDestroy, kReset, kLoad}) {
      SCOPED_TRACE(testing::Message() << "phase " << phase << " event " << event);
      bool reached = false;
      if (phase == kRelocalization) {
        track_smooth_map(5);
        const boost::shared_ptr<SIFT::Pyramid> grey = support::uniform_pyramid(320, 240, 90);
        for (int k = 0; k < 6; ++k) feed_gray(*grey, support::smooth_sequence().frame(5).gravity, 2 + k / 30.0);
        reached = orbweave_get_state() == ORBWEAVE_RELOCALIZING;
      } else {
        support::create_for_camera(sideways.camera(), ORBWEAVE_GRAY_8);
        orbweave_reset();
        orbweave_start_slam();
        const char* wanted = phase == kStereoInitialisation ? "wait_for_mapper_initialization" : "validate_slam_map";
        for (int k = 0; k < sideways.size() && !reached; ++k) {
          feed_gray(*sideways.pyramid(k), sideways.frame(k).gravity, 1 + k / 30.0);
          reached = api_context()->analyzer.state_name() == std::string(wanted);
          if (phase == kMapping && !reached) usleep(20000);
        }
      }
      EXPECT_TRUE(reached);
      if (event == kReset) {
        orbweave_reset();
        EXPECT_EQ(orbweave_get_state(), ORBWEAVE_IDLE);
      } else if (event == kLoad) {
        testing::internal::CaptureStdout();
        orbweave_load_map((folder + "/map").c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_STREQ(api_context()->analyzer.state_name(), "track_slam_map");
      }
      orbweave_destroy();
      EXPECT_EQ(support::thread_count(), baseline);
    }
  }
  // A second creation while a map is tracked replaces the context: only the
  // new one's threads remain (none yet).
  // (A loaded map has a relocalizer thread of its own.)
  support::create_for_camera(support::smooth_sequence().camera(), ORBWEAVE_GRAY_8);
  orbweave_load_map((folder + "/map").c_str());
  for (int k = 0; k < 5; ++k) {
    feed_gray(*support::smooth_sequence().pyramid(k), support::smooth_sequence().frame(k).gravity, 1 + k / 30.0);
  }
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  EXPECT_GT(support::thread_count(), baseline);
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  EXPECT_EQ(support::thread_count(), baseline);
  EXPECT_EQ(orbweave_get_context().video_width, 640);
}

}  // namespace
