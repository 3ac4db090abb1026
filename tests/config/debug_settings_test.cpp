#include "config/debug_settings.h"

#include <gtest/gtest.h>

namespace {

// The kit runs its normal paths with the initial settings: only tracking of image
// targets through a planar map is on, and no one-shot request is pending.
TEST(DebugSettings, InitialValuesSelectTheNormalPaths) {
  const slam::DebugSettings& s = slam::debug_settings;
  EXPECT_EQ(s.debug_point_id, -1);
  EXPECT_TRUE(s.planar_map_target_tracking);
  EXPECT_FALSE(s.homography_target_tracking);
  EXPECT_FALSE(s.force_keyframe);
  EXPECT_FALSE(s.force_relocalizer_culling);
  EXPECT_FALSE(s.global_bundle_adjustment_requested);
  const bool off[] = {
      s.keyframes_disabled,        s.relocalization_accept_any, s.point_search_disabled,
      s.point_remeasure_disabled,  s.epnp_pose_reinit,          s.seed_simple_tracker,
      s.auto_target_scan_disabled, s.mapping_disabled,          s.relocalize_best_thumbnail,
      s.synchronous_target_scan,   s.mapper_tracker_mode,       s.synchronous_relocalization};
  for (bool flag : off) EXPECT_FALSE(flag);
  EXPECT_TRUE(s.unread_text.empty());
}

}  // namespace
