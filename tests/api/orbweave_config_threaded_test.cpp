// Absurd configuration values from a hostile host, end to end through the C
// interface: values that would ask for gigabytes, search outside the frame or
// stall the tracker are refused, and a whole session (tracking a map, losing
// it, relocalizing) runs afterwards without a huge allocation. Maps run their
// relocalizer's worker thread.
#include <orbweave/orbweave.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "api/api_context.h"
#include "api/video_frame_analyzer_impl.h"
#include "config/builtin_config.h"
#include "config/config.h"
#include "config/key_ranges.h"
#include "tests/support/allocation_watch.h"
#include "tests/support/api_fixture.h"
#include "tools/scene/api_host.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/sequence.h"
#include "slam/map/map_serialization.h"
#include "targets/planar_object_finder.h"
#include "targets/planar_object_finder_impl.h"
#include "tools/scene/target_scene.h"
#include "vision/file_io.h"

namespace {

typedef slam::Config::ValueList ValueList;
using support::ApiContextTest;
using support::feed_gray;

// The keys and values of the hostile run.
const struct {
  const char* key;
  const char* value;
} kAbsurdValues[] = {
    {"slam.tracker.max_num_projections", "2000000000"},
    {"slam.tracker.max_pvs_size", "2000000000"},
    {"vision.ransac_pose_estimate.hypotheses", "2000000000"},
    {"slam.relocalizer.num_neighbors", "2147483647"},
    {"slam.tracker.search_delta", "1000000"},
    {"slam.tracker.relocalization_search_delta", "1000000"},
    {"slam.tracker.min_final_pose_update_iterations", "2000000000"},
};

// Far more than a session on the test map holds at once, far less than any
// of the absurd values would ask for.
const std::size_t kAllocationCeiling = std::size_t(256) << 20;

// orbweave_init_config, the test camera and relocalization through the
// relocalizer's index alone (the keyframe images never match: their error
// threshold is 0); the values then come from `set`.
template <typename Set>
std::string configure(Set set) {
  const support::Sequence& sequence = support::smooth_sequence();
  slam::clear_config_loaded_flag();
  orbweave_init_config("x86_64");
  orbweave_set_config_value("vision.camera_parameters", support::camera_parameters_for(sequence.camera()).c_str());
  orbweave_set_config_value("slam.relocalizer.ssd_threshold", "0");
  testing::internal::CaptureStderr();
  set();
  return testing::internal::GetCapturedStderr();
}

// A session on the smooth sequence's map: tracked from the start of the
// sequence, lost on uniform frames, relocalized on the last frame (a keyframe's
// view, far from where tracking was lost) and tracked from there; the tracker,
// the relocalizer's index and queries and the pose RANSAC all run. Returns the
// peak of the bytes held at once, which the watch caps.
// The map comes from a map file in `folder`, so that its relocalizer's index
// holds the keyframes' descriptors.
std::size_t run_session(const std::string& folder) {
  const support::Sequence& sequence = support::smooth_sequence();
  const vision::CameraModel& camera = sequence.camera();
  const std::string path = folder + "/smooth.map";
  std::vector<unsigned char> bytes;
  slam::save_map(boost::make_shared<slam::Map>(support::smooth_sequence_map()), "smooth", bytes);
  EXPECT_TRUE(save_buffer_to_file(path, bytes));
  orbweave_create(static_cast<int>(camera.height), static_cast<int>(camera.width), static_cast<int>(camera.width),
                  static_cast<int>(camera.height), ORBWEAVE_GRAY_8, "x86_64");
  support::AllocationWatch watch(kAllocationCeiling);
  orbweave_load_map(path.c_str());
  double t = 1;
  for (int k = 0; k < 5; ++k) feed_gray(*sequence.pyramid(k), sequence.frame(k).gravity, t += 1 / 30.0);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  const boost::shared_ptr<SIFT::Pyramid> grey = support::uniform_pyramid(320, 240, 90);
  for (int k = 0; k < 6; ++k) feed_gray(*grey, sequence.frame(5).gravity, t += 1 / 30.0);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_RELOCALIZING);
  // Relocalization runs on the worker; its result is taken on a later frame.
  const int last = sequence.size() - 1;
  for (int k = 0; k < 50 && orbweave_get_state() != ORBWEAVE_TRACKING_SLAM_MAP; ++k) {
    feed_gray(*sequence.pyramid(last), sequence.frame(last).gravity, t += 1 / 30.0);
    usleep(20000);
  }
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  for (int k = last - 1; k > last - 4; --k) feed_gray(*sequence.pyramid(k), sequence.frame(k).gravity, t += 1 / 30.0);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  orbweave_destroy();
  return watch.peak_bytes();
}

// The run's baseline, with the keys as the base text and the readers' defaults
// leave them.
TEST_F(ApiContextTest, SessionOnTheTestMapStaysFarBelowTheCeiling) {
  EXPECT_EQ(configure([] {}), "");
  EXPECT_LT(run_session(temp_folder()), kAllocationCeiling / 4);
}

// The image-target finder reads its keys when a context builds it, at the
// first target whose model file opens: a value set after orbweave_create but
// before that is used by this context's finder, and nothing is said; once the
// finder is built, the line says the value waits for the next context (once).
TEST_F(ApiContextTest, FinderKeysSetBeforeTheFirstTargetAreUsedByThisContext) {
  const std::string model = temp_folder() + "/astronaut.model";
  std::ofstream(model, std::ios::binary) << support::target_model_file("astronaut.png", 300);
  orbweave_init_config("x86_64");
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  const auto set_value = [](const char* value) {
    testing::internal::CaptureStderr();
    orbweave_set_config_value("slam.planar_object_finder.search_corners", value);
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(set_value("321"), "");
  orbweave_add_image_target("astronaut", model.c_str(), 1, -1);
  const slam::PlanarObjectFinder* finder = slam::impl_of(api_context()->analyzer).finder;
  ASSERT_NE(finder, nullptr);
  EXPECT_EQ(slam::impl_of(*finder)->search_corners, 321);
  const slam::KeyRange& range = *slam::find_key_range("slam.planar_object_finder.search_corners");
  EXPECT_EQ(set_value("400"), std::string("orbweave_set_config_value: slam.planar_object_finder.search_corners is "
                                          "read ") +
                                  range.built +
                                  ", once per context: a value set after that is used from the next "
                                  "orbweave_create on (which keeps the values set; after orbweave_destroy the "
                                  "configuration starts afresh, so set the value again between "
                                  "orbweave_init_config and orbweave_create)\n");
  EXPECT_EQ(set_value("500"), "");
  EXPECT_EQ(slam::impl_of(*finder)->search_corners, 321);
}

TEST_F(ApiContextTest, AbsurdValuesFromSetConfigValueAreRefused) {
  for (const auto& c : kAbsurdValues) {
    SCOPED_TRACE(c.key);
    ValueList before;
    const std::string err = configure([&] {
      before = slam::global_config.get_values(c.key);
      orbweave_set_config_value(c.key, c.value);
    });
    EXPECT_EQ(err.find(std::string("orbweave_set_config_value: ") + c.key + " = \"" + c.value + "\" refused ("), 0u)
        << err;
    EXPECT_EQ(slam::global_config.get_values(c.key), before);
    EXPECT_LT(run_session(temp_folder()), kAllocationCeiling);
  }
}

TEST_F(ApiContextTest, AbsurdValuesFromAConfigurationFileAreRefused) {
  const std::string folder = temp_folder();
  {
    std::ofstream file(folder + "/Orbweave.conf");
    for (const auto& c : kAbsurdValues) file << c.key << " = " << c.value << "\n";
  }
  const std::string err = configure([&] { orbweave_load_config_path(folder.c_str(), "x86_64"); });
  for (const auto& c : kAbsurdValues) {
    EXPECT_NE(err.find(folder + "/Orbweave.conf: " + c.key + " = \"" + c.value + "\" refused ("), std::string::npos)
        << c.key << "\n"
        << err;
  }
  EXPECT_LT(run_session(temp_folder()), kAllocationCeiling);
}

// Values that reach the store without a check (here set directly, as code of
// the kit could) are passed over by the getters as they are read.
TEST_F(ApiContextTest, AbsurdValuesInTheStoreAreNotUsed) {
  const std::string err = configure([] {
    for (const auto& c : kAbsurdValues) slam::global_config.set_value(c.key, c.value);
  });
  EXPECT_EQ(err, "");
  testing::internal::CaptureStderr();
  EXPECT_LT(run_session(temp_folder()), kAllocationCeiling);
  const std::string read = testing::internal::GetCapturedStderr();
  for (const auto& c : kAbsurdValues) {
    EXPECT_NE(read.find(std::string("Configuration: ") + c.key + " = \"" + c.value + "\" is outside its range"),
              std::string::npos)
        << c.key;
  }
}

// The keys a session reads, with the defaults their readers record: map
// tracking and relocalization, map initialisation and mapping on the sideways
// sequence, and an image-target finder. Every one of them is in the range
// table, and every value in the store passes its check.
TEST_F(ApiContextTest, EveryKeyASessionReadsHasARangeThatItsValueFits) {
  EXPECT_EQ(configure([] {}), "");
  run_session(temp_folder());
  const support::Sequence& sideways = support::sideways_sequence();
  support::create_for_camera(sideways.camera(), ORBWEAVE_GRAY_8);
  orbweave_start_slam();
  for (int k = 0; k < sideways.size() && orbweave_get_state() != ORBWEAVE_TRACKING_SLAM_MAP; ++k) {
    feed_gray(*sideways.pyramid(k), sideways.frame(k).gravity, 1 + k / 30.0);
    usleep(20000);
  }
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  orbweave_destroy();
  { const slam::PlanarObjectFinder finder; }

  std::size_t checked = 0;
  for (const auto& entry : slam::global_config) {
    const slam::KeyRange* range = slam::find_key_range(entry.first.c_str());
    ASSERT_NE(range, nullptr) << entry.first << " is read but has no range";
    ASSERT_EQ(entry.second.size(), 1u) << entry.first;
    std::string problem;
    EXPECT_TRUE(slam::check_config_text(*range, entry.second.front(), problem))
        << entry.first << " = " << entry.second.front() << ": " << problem;
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

}  // namespace
