// Diagnostic switches that move the tracker, relocalizer, mapper and frame
// analyzer off their normal paths. Nothing in the kit sets them: they stay at the
// values below, except three one-shot requests that their readers clear after use.
//
// The frame thread, the mapper thread and the relocalizer worker read the block
// without a lock, so every field is atomic. Relaxed ordering suffices because no
// other data is published through these fields.
#ifndef ORBWEAVE_CONFIG_DEBUG_SETTINGS_H
#define ORBWEAVE_CONFIG_DEBUG_SETTINGS_H

#include <atomic>
#include <cstdint>
#include <string>

namespace slam {

// An atomic value that reads and writes with relaxed ordering and otherwise
// looks like a plain value: `if (flag) { ...; flag = false; }`.
template <typename T>
class RelaxedAtomic {
 public:
  constexpr RelaxedAtomic() : value_(T()) {}
  constexpr RelaxedAtomic(T value) : value_(value) {}  // NOLINT: implicit by design
  RelaxedAtomic(const RelaxedAtomic&) = delete;
  RelaxedAtomic& operator=(const RelaxedAtomic&) = delete;

  operator T() const { return value_.load(std::memory_order_relaxed); }
  RelaxedAtomic& operator=(T value) {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }

 private:
  std::atomic<T> value_;
};

struct DebugSettings {
  typedef RelaxedAtomic<bool> Flag;

  // The tracker always keeps the map point with this id among its candidates;
  // -1 for none.
  RelaxedAtomic<std::int32_t> debug_point_id{-1};
  Flag unread_flags_a[13];
  // One-shot: the next tracked frame becomes a keyframe queued at the front of
  // the mapper's queue; the tracker clears it.
  Flag force_keyframe;
  Flag unread_flags_b[4];
  // The tracker makes no keyframes.
  Flag keyframes_disabled;
  Flag unread_flags_c[2];
  // The thumbnail relocalization ignores retry times and accepts the best alignment.
  Flag relocalization_accept_any;
  // The mapper skips its epipolar search for new points.
  Flag point_search_disabled;
  Flag unread_flag_d;
  // The tracker skips its random re-measurement of tracked points.
  Flag point_remeasure_disabled;
  // After a re-initialisation the tracker takes its pose prior from EPnP over all
  // matches.
  Flag epnp_pose_reinit;
  // The tracker re-seeds its small patch tracker at each new keyframe.
  Flag seed_simple_tracker;
  Flag unread_flag_e;
  // The idle state never starts target scanning by itself.
  Flag auto_target_scan_disabled;
  // A detected image target is tracked by the homography tracker.
  Flag homography_target_tracking;
  // The mapper starts no thread and queues no keyframes.
  Flag mapping_disabled;
  // The thumbnail relocalization takes the best keyframe of all and accepts it.
  Flag relocalize_best_thumbnail;
  Flag unread_flag_f;
  // A detected image target is tracked through a planar map (the normal path).
  Flag planar_map_target_tracking{true};
  // The frame analyzer waits for each target scan to finish.
  Flag synchronous_target_scan;
  Flag unread_flag_g;
  // Never touched after initialisation.
  const std::string unread_text;
  Flag unread_flag_h;
  // While tracking a map the frame analyzer requests the mapper's tracker mode.
  Flag mapper_tracker_mode;
  // One-shot: the relocalizer culls its index at the next keyframe and clears it.
  Flag force_relocalizer_culling;
  // Relocalization runs on the frame thread instead of the relocalizer's worker.
  Flag synchronous_relocalization;
  // One-shot: the mapper loop runs a global bundle adjustment, which clears it.
  Flag global_bundle_adjustment_requested;
};

// The one instance, read directly by the components above. Built before main()
// and never destroyed, since worker threads may read it while the process exits.
extern DebugSettings& debug_settings;

}  // namespace slam

#endif  // ORBWEAVE_CONFIG_DEBUG_SETTINGS_H
