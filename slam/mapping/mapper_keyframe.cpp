// Keyframe processing: one queued keyframe into the working map.
#include "slam/mapping/mapper.h"

namespace slam {

void Mapper::process_keyframe() {
  if (keyframe_queue_.size() == 0 || !working_map) return;
  Map& map = *working_map;

  // Room first, so that the keyframe being added is never culled with it.
  set_status(kStatusCleanupAndCulling);
  map.cleanup();
  cull_keyframes();

  set_status(kStatusAddingKeyframe);
  const KeyframeQueueEntry entry = keyframe_queue_.pop_front();
  register_keyframe_pyramid(entry.keyframe.pyramid);
  register_keyframe_histogram(entry.keyframe.thumbnail);
  const int id = map.add_camera(entry.keyframe);
  {
    Camera& keyframe = map.camera(id);
    for (const Measurement& measurement : entry.measurements) keyframe.add_measurement(measurement);
  }

  ++map.version;
  map.keyframe_added = true;
  unadjusted_keyframes.insert(id);

  // Adjustment: local above the threshold, global for a small map; at once, or
  // marked pending for the loop.
  int result = 1;
  if (count_above(map.cameras.size(), local_bundleadjustment_threshold)) {
    if (force_local_ba_after_new_keyframe) {
      result = local_bundle_adjust();
    } else {
      local_ba_pending = true;
    }
    if (should_run_big_local_bundleadjustment) big_local_ba_pending = true;
    if (should_run_global_bundleadjustment) global_ba_pending = true;
  } else if (force_local_ba_after_new_keyframe) {
    result = global_bundle_adjust();
  } else {
    global_ba_pending = true;
  }

  if (map.camera_index(id) >= 0) {
    // A keyframe whose immediate adjustment failed goes again, unless its
    // removal is refused (a fixed keyframe, or one a neighbour depends on); then
    // it stays like any other.
    const bool removed = force_local_ba_after_new_keyframe && result != 0 && map.camera(id).remove_from_map();
    if (removed) {
      unadjusted_keyframes.erase(id);
    } else {
      const size_t points = map.points.size();
      map.cleanup();
      if (map.points.size() != points) ++map.version;
      if (current_mode.load(std::memory_order_relaxed) == kModeNone) map.update_planes(last_frame.load());
      relocalizer_backlog.push_back(id);
    }
  }

  estimate_normals();
}

}  // namespace slam
