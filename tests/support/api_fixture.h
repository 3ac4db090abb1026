// Test helper: a fixture for tests of the C interface and its context.
#ifndef ORBWEAVE_TESTS_SUPPORT_API_FIXTURE_H
#define ORBWEAVE_TESTS_SUPPORT_API_FIXTURE_H

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "api/api_context.h"
#include "tools/scene/api_host.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/sequence.h"

namespace support {

inline bool is_identity(const orbweave_matrix_4x4& m) {
  for (int i = 0; i < 16; ++i) {
    if (m.data[i] != (i % 5 == 0 ? 1.0f : 0.0f)) return false;
  }
  return true;
}

inline bool all_finite(const orbweave_matrix_4x4& m) {
  for (float v : m.data) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Ends every test without a context; offers a temporary folder and a tracked
// loaded map.
class ApiContextTest : public ::testing::Test {
 protected:
  void TearDown() override { orbweave_destroy(); }

  // A temporary folder removed at the end of the test.
  std::string temp_folder() {
    if (folder_.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "orbweave-api-XXXXXX").string();
      if (mkdtemp(&pattern[0]) != nullptr) folder_ = pattern;
    }
    return folder_;
  }
  ~ApiContextTest() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // A context tracking a copy of the smooth sequence's map (no mapper), after
  // `frames` frames of the sequence.
  void track_smooth_map(int frames) {
    const support::Sequence& sequence = support::smooth_sequence();
    support::create_for_camera(sequence.camera(), ORBWEAVE_GRAY_8);
    api_context()->analyzer.set_map(boost::make_shared<slam::Map>(support::smooth_sequence_map()));
    for (int k = 0; k < frames; ++k) support::feed_gray(*sequence.pyramid(k), sequence.frame(k).gravity, 1 + k / 30.0);
  }

 private:
  std::string folder_;
};

// Calls whose results are neutral while the camera is not tracked; without a
// map also the map queries.
inline void expect_neutral_queries(const char* state, bool has_map = false) {
  SCOPED_TRACE(state);
  EXPECT_TRUE(is_identity(orbweave_get_camera_matrix()));
  EXPECT_TRUE(is_identity(orbweave_get_camera_pose()));
  const orbweave_vector_3 p = orbweave_map_to_camera(1, 2, 3);
  EXPECT_TRUE(p.x == 0 && p.y == 0 && p.z == 0);
  const orbweave_vector_3 q = orbweave_camera_to_map(1, 2, 3);
  EXPECT_TRUE(q.x == 0 && q.y == 0 && q.z == 0);
  const orbweave_tracked_images images = orbweave_get_tracked_images();
  EXPECT_TRUE(images.images == nullptr && images.count == 0);
  if (has_map) return;
  const orbweave_vector_2 size = orbweave_get_image_dimensions();
  EXPECT_TRUE(size.x == 0 && size.y == 0);
  testing::internal::CaptureStdout();
  orbweave_save_current_map("/nonexistent-folder/never-written");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}


}  // namespace support

#endif  // ORBWEAVE_TESTS_SUPPORT_API_FIXTURE_H
