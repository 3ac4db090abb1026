// Bundle-adjustment scheduling: the entry points, the driver that turns the
// working map into a problem for an adjuster, and the write-back of its results.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "config/debug_settings.h"
#include "slam/mapping/mapper.h"

namespace slam {

// ---- Entry points ----

int Mapper::run_adjustment(int status_code, int window_size, int num_fixed, bool abortable, bool random_centre) {
  // A full barrier, then the status.
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not model fences (GCC warns about them); a
  // sequentially consistent exchange orders the same accesses for it.
  status_.exchange(status_code, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
  set_status(status_code);
#endif
  if (!working_map_) return 1;
  return global_config.get_bool("slam.bundleadjust_focus", false)
             ? bundle_adjust_with_focal(window_size, num_fixed, abortable, random_centre)
             : bundle_adjust(window_size, num_fixed, abortable, random_centre);
}

int Mapper::global_bundle_adjust() {
  const std::size_t count = working_map_ ? working_map_->cameras.size() : 0;
  // A new keyframe of a small map is adjusted globally at once and must not be
  // cut short; neither must a requested adjustment.
  const bool must_finish = settings_.force_local_ba_after_new_keyframe &&
                           count_above(count, settings_.force_global_bundleadjust_threshold) &&
                           !count_above(count, settings_.local_bundleadjustment_threshold) &&
                           !debug_settings.global_bundle_adjustment_requested;
  const int result = run_adjustment(kStatusGlobalAdjustment, -1, -1, !must_finish, false);
  if (result == 0 || result == 2) local_ba_pending_ = big_local_ba_pending_ = false;
  global_ba_pending_ = false;
  if (global_config.get_bool("slam.merge_points_on_global", true)) merge_points();
  debug_settings.global_bundle_adjustment_requested = false;
  return result;
}

int Mapper::big_local_bundle_adjust() {
  const std::size_t count = working_map_ ? working_map_->cameras.size() : 0;
  const bool abortable =
      count < static_cast<std::size_t>(static_cast<unsigned int>(settings_.force_big_local_bundleadjust_threshold));
  const int result = run_adjustment(kStatusBigLocalAdjustment, settings_.num_keyframes_big_local_bundleadjust,
                                    settings_.num_fix_keyframes_big_local_bundleadjust, abortable, true);
  if (result == 0 || result == 2) local_ba_pending_ = false;
  big_local_ba_pending_ = false;
  if (global_config.get_bool("slam.merge_points_on_big_local", false)) merge_points();
  return result;
}

int Mapper::local_bundle_adjust() {
  const bool abortable = !settings_.force_local_ba_after_new_keyframe;
  const int result = run_adjustment(kStatusLocalAdjustment, settings_.num_keyframes_local_bundleadjust,
                                    settings_.num_fix_keyframes_local_bundleadjust, abortable, false);
  local_ba_pending_ = false;
  if (global_config.get_bool("slam.merge_points_on_local", false)) merge_points();
  return result;
}

// ---- The driver ----

int Mapper::bundle_adjust(int window_size, int num_fixed, bool abortable, bool random_centre) {
  return drive_adjustment<bundleadjuster::BundleAdjuster>(window_size, num_fixed, abortable, random_centre);
}

int Mapper::bundle_adjust_with_focal(int window_size, int num_fixed, bool abortable, bool random_centre) {
  return drive_adjustment<bundleadjuster::FocalBundleAdjuster>(window_size, num_fixed, abortable, random_centre);
}

template <class Adjuster>
int Mapper::drive_adjustment(int window_size, int num_fixed, bool abortable, bool random_centre) {
  keyframe_added_ = false;
  // stop() clears running before it sets keyframe_added: a stop of the loop
  // that came before the line above still aborts this adjustment.
  if (loop_started_ && !running_) keyframe_added_ = true;
  if (!working_map_) return 1;
  Map& map = *working_map_;
  try {
    Adjuster adjuster(settings_.measurement_culling_threshold);
    const int count = static_cast<int>(map.cameras.size());
    const bool global = window_size < 1 || window_size >= count;
    const bool tracker_mode = current_mode_.load(std::memory_order_relaxed) == kModeTracker;
    const int point_bound = tracker_mode_point_bound_.load(std::memory_order_relaxed);

    std::set<int> window;
    int centre = count - 1;  // index of the newest keyframe
    bool drawn = false;
    if (global) {
      for (const Camera& camera : map.cameras) window.insert(camera.id);
    } else {
      if (random_centre) {
        // Each free keyframe is drawn with probability proportional to
        // 1/(stamp + 10000): those adjusted long ago, or never (stamp −1), first.
        double sum = 0;
        for (int i = 0; i < count; ++i) {
          if (map.cameras[i].fixed) continue;
          const double weight = 1.0 / (map.cameras[i].extra_2 + 10000.0);
          sum += weight;
          const double u = std::rand() / 2147483647.0 * sum;
          if (u <= weight) {
            centre = i;
            drawn = true;
          }
        }
      }
      select_window_keyframes(map.cameras[centre], static_cast<unsigned int>(window_size), window);
    }
    if (window.empty()) return 1;
    if (global || drawn)
      for (int id : window) map.camera(id).extra_2 = last_frame_.load();

    // An image target's points are where the target says they are: an
    // adjustment fits the keyframes (and the points found since) to them. Left
    // free, they follow the target image's own view of the print, which a
    // photograph taken off the print's axis makes a view no camera has, and
    // carry the keyframes, and the camera on the target, with them.
    std::vector<std::uint8_t> window_counts;
    if (global) {
      for (const Point& point : map.points)
        adjuster.add_point(point.position, point.id,
                           point.marks[2] != 0 || point.keep || (tracker_mode && point.id < point_bound));
    } else {
      const int centre_id = map.cameras[centre].id;
      const std::set<int> points = collect_window_points(window);
      window_counts.assign(map.points.size(), 0);
      count_point_observations(window, window_counts);
      const bool only_more = global_config.get_bool("slam.mapper.only_ba_points_if_more_observations", true);
      for (int id : points) {
        const int index = map.point_index(id);
        if (index < 0) continue;
        const Point& point = map.points[index];
        const int seen = window_counts[index];
        // Points that one window keyframe sees, or that an earlier window saw
        // from more keyframes, only hold the keyframes.
        const bool fixed = point.marks[2] != 0 || point.keep || seen < 2 || (only_more && point.marks[3] > seen) ||
                           (tracker_mode && id < point_bound);
        adjuster.add_point(point.position, id, fixed);
      }
      std::set<int> fixed_keyframes;
      select_fixed_keyframes(window, points, num_fixed, fixed_keyframes);
      if (fixed_keyframes.empty()) {
        const std::vector<std::pair<int, int> >& neighbours = map.camera(centre_id).neighbour_list();
        if (!neighbours.empty()) {
          window.erase(neighbours.front().first);
          fixed_keyframes.insert(neighbours.front().first);
        }
      }
      add_window_to_adjuster(adjuster, fixed_keyframes, true);
    }
    add_window_to_adjuster(adjuster, window, false);

    // The stereo initialisation's runs end early only when the mapper stops.
    const std::atomic<bool>* abort =
        in_stereo_initialization_ ? &initialization_stopped_ : (abortable ? &keyframe_added_ : nullptr);
    const int result = abort ? adjuster.run(abort) : adjuster.run();
    if (result == 0 || result == 2) write_back(adjuster, window_counts, std::is_same<Adjuster, bundleadjuster::FocalBundleAdjuster>::value);
    return result;
  } catch (const bundleadjuster::BundleAdjusterException&) {
    return 1;
  }
}

// ---- Write-back ----

void Mapper::apply_adjustment(const bundleadjuster::BundleAdjuster& adjuster,
                              const std::vector<std::uint8_t>& window_counts) {
  write_back(adjuster, window_counts, false);
}

void Mapper::apply_focal_adjustment(const bundleadjuster::FocalBundleAdjuster& adjuster,
                                    const std::vector<std::uint8_t>& window_counts) {
  write_back(adjuster, window_counts, true);
}

template <class Adjuster>
void Mapper::write_back(const Adjuster& adjuster, const std::vector<std::uint8_t>& window_counts, bool adjust_models) {
  Map& map = *working_map_;
  const int mode = current_mode_.load(std::memory_order_relaxed);
  std::set<int> excluded = adjuster.collect_flagged_cameras();
  if (mode == kModeOneKeyframe) excluded.clear();

  for (const std::pair<int, int>& removed : adjuster.results()) {
    if (mode == kModeContinuous && removed.first == 0) continue;
    const int point = map.point_index(removed.second);
    const int camera = map.camera_index(removed.first);
    if (point < 0 || camera < 0) continue;
    for (const MeasurementRef& ref : map.points[point].observations) {
      if (ref.camera_index != camera) continue;
      if (!map.cameras[camera].is_virtual) map.measurement(ref).set_outlier();
      break;
    }
  }

  for (Point& point : map.points)
    if (adjuster.has_point(point.id)) point.position = adjuster.get_point(point.id).position;
  if (window_counts.size() == map.points.size()) {
    for (size_t i = 0; i < map.points.size(); ++i)
      map.points[i].marks[3] = std::max(map.points[i].marks[3], window_counts[i]);
  }

  // Removing an excluded keyframe moves the last one into its slot: walk the ids
  // of the keyframes in the problem, not the slots.
  std::vector<int> adjusted_ids;
  for (const Camera& camera : map.cameras)
    if (adjuster.has_camera(camera.id)) adjusted_ids.push_back(camera.id);
  for (int id : adjusted_ids) {
    if (map.camera_index(id) < 0) continue;
    unadjusted_keyframes_.erase(id);
    if (mode == kModeContinuous && id == 0) continue;
    Camera& camera = map.camera(id);
    if (excluded.count(id)) {
      camera.remove_from_map();
      continue;
    }
    camera.pose = adjuster.get_camera(id).pose;
    if (adjust_models) camera.camera_model = adjuster.get_camera_model(id);
  }

  for (Camera& camera : map.cameras) camera.reproject_measurements();
  map.keyframe_added = false;
  ++map.version;
  map.notify_changed();
}

}  // namespace slam
