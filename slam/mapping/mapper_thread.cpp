// The mapper's loop, its queues and publishing.
#include <cstddef>

#include <boost/make_shared.hpp>

#include "config/debug_settings.h"
#include "config/thread_name.h"
#include "slam/mapping/mapper.h"
#include "slam/tracking/relocalizer.h"

namespace slam {

// ---- Work in ----

bool Mapper::add_keyframe(const Camera& keyframe, const std::vector<Measurement>& measurements,
                          const std::vector<CornerMatch>& matches, bool front) {
  if (debug_settings.mapping_disabled) return false;
  keyframe_added = true;
  const KeyframeQueueEntry entry(keyframe, measurements, matches);
  if (front) {
    keyframe_queue_.push_front(entry);
  } else {
    keyframe_queue_.push_back(entry);
  }
  return true;
}

void Mapper::queue_point_id(int point_id) { outlier_queue.push(OutlierReport{point_id}); }

void Mapper::queue_point_vector(int point_id, double x, double y, double z) {
  normal_queue.push(NormalReport{point_id, x, y, z});
}

void Mapper::queue_observation(int point_id, float x, float y, int level, int frame) {
  last_frame = frame;
  observation_queue.push(ObservationReport{point_id, x, y, level, frame});
}

// ---- Applying the reports ----

namespace {

// Pops the queue's reports one at a time (its lock held for one report only)
// and applies each to the map's point of that id, when the map holds it.
template <class Report, class Apply>
void drain(ReportQueue<Report>& queue, Map& map, Apply apply) {
  Report report = Report();
  while (queue.pop(report)) {
    const int index = map.point_index(report.point_id);
    if (index >= 0) apply(map.points[index], report);
  }
}

}  // namespace

void Mapper::apply_pending_outliers() {
  if (!working_map) return;
  drain(outlier_queue, *working_map, [](Point& point, const OutlierReport&) { point.mark_bad_once(); });
}

void Mapper::apply_pending_point_vectors() {
  if (!working_map) return;
  drain(normal_queue, *working_map, [](Point& point, const NormalReport& report) {
    point.normal = TooN::makeVector(report.x, report.y, report.z);
    point.reproject();
  });
}

void Mapper::apply_pending_observations() {
  if (!working_map) return;
  drain(observation_queue, *working_map, [](Point& point, const ObservationReport& report) {
    point.reported_u = report.x;
    point.reported_v = report.y;
    point.reported_value = report.level;
    point.reported_frame = report.frame;
  });
}

// ---- Publishing ----

void Mapper::publish_map() {
  if (!working_map) return;
  Map& map = *working_map;
  refresh_map(map);
  // The caches that readers of a published map use are filled here, for the
  // version it is published with, so that no reader writes them.
  map.up_direction();
  for (Camera& camera : map.cameras) camera.mean_depth();
  // The copy is taken before publication: once published, the frame thread may
  // write into the map's points.
  const boost::shared_ptr<Map> copy = boost::make_shared<Map>(map);
  const std::int64_t bytes = static_cast<std::int64_t>(map.memory_usage()) + 336;
  for (RegisteredMap& entry : map_registry)
    if (entry.map.lock() == working_map) entry.bytes = bytes;
  {
    boost::mutex::scoped_lock lock(publish_mutex);
    published_map = working_map;
  }
  working_map = copy;
  register_map(copy);
}

// ---- The loop ----

Mapper::Work Mapper::next_work() const {
  const std::size_t count = working_map ? working_map->cameras.size() : 0;
  if (big_local_ba_pending && count_above(count, force_big_local_bundleadjust_threshold))
    return Work::kBigLocalAdjustment;
  if (debug_settings.global_bundle_adjustment_requested) return Work::kGlobalAdjustment;
  if (global_ba_pending && count_above(count, force_global_bundleadjust_threshold)) return Work::kGlobalAdjustment;
  if (keyframe_queue_.size() > 0) return Work::kProcessKeyframe;
  if (local_ba_pending) return Work::kLocalAdjustment;
  if (big_local_ba_pending) return Work::kBigLocalAdjustment;
  if (!relocalizer_backlog.empty()) return Work::kRelocalizerBacklog;
  if (global_ba_pending) return Work::kGlobalAdjustment;
  return Work::kWait;
}

void Mapper::do_work(Work work) {
  switch (work) {
    case Work::kBigLocalAdjustment:
      big_local_bundle_adjust();
      break;
    case Work::kGlobalAdjustment:
      global_bundle_adjust();
      break;
    case Work::kProcessKeyframe:
      process_keyframe();
      break;
    case Work::kLocalAdjustment:
      local_bundle_adjust();
      break;
    case Work::kRelocalizerBacklog: {
      set_status(kStatusRelocalizer);
      const int id = relocalizer_backlog.back();
      relocalizer_backlog.pop_back();
      working_map->relocalizer->add_keyframe(*working_map, id);
      break;
    }
    case Work::kWait:
      break;
  }
}

void Mapper::run() {
  set_thread_name("MapperProcessQueue");
  // The loop would lower itself to the lowest real-time round-robin priority;
  // on Linux that ranks above every normal thread, the frame thread included,
  // so it keeps the normal policy here.
  while (running) {
    set_status(kStatusTurnStart);
    {
      boost::mutex::scoped_lock lock(update_mutex);
      apply_pending_outliers();
      apply_pending_point_vectors();
      apply_pending_observations();
    }
    publish_map();
    update_mode();
    const Work work = next_work();
    if (work == Work::kWait) {
      set_status(kStatusWaiting);
      keyframe_queue_.wait();
    } else {
      do_work(work);
    }
  }
}

void Mapper::run_once() {
  if (!running || !working_map) return;
  update_mode();
  const int version = working_map->version;
  apply_pending_outliers();
  apply_pending_point_vectors();
  apply_pending_observations();
  if (static_cast<int>(unadjusted_keyframes.size()) >= max_unadjusted_keyframes) local_bundle_adjust();
  const std::size_t count = working_map->cameras.size();
  if (big_local_ba_pending && count_above(count, force_big_local_bundleadjust_threshold)) big_local_bundle_adjust();
  if (global_ba_pending && count_above(working_map->cameras.size(), force_global_bundleadjust_threshold))
    global_bundle_adjust();
  if (keyframe_queue_.size() > 0) process_keyframe();
  if (local_ba_pending) local_bundle_adjust();
  if (big_local_ba_pending) big_local_bundle_adjust();
  if (global_ba_pending) global_bundle_adjust();
  if (working_map->version > version) publish_map();
}

}  // namespace slam
