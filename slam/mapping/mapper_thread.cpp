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
  keyframe_added_ = true;
  const KeyframeQueueEntry entry(keyframe, measurements, matches);
  if (front) {
    keyframe_queue_.push_front(entry);
  } else {
    keyframe_queue_.push_back(entry);
  }
  ++keyframes_queued_;
  return true;
}

void Mapper::queue_point_id(int point_id) { outlier_queue_.push(OutlierReport{point_id}); }

void Mapper::queue_point_vector(int point_id, double x, double y, double z) {
  normal_queue_.push(NormalReport{point_id, x, y, z});
}

void Mapper::queue_observation(int point_id, float x, float y, int level, int frame) {
  last_frame_ = frame;
  observation_queue_.push(ObservationReport{point_id, x, y, level, frame});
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
  if (!working_map_) return;
  drain(outlier_queue_, *working_map_, [](Point& point, const OutlierReport&) { point.mark_bad_once(); });
}

void Mapper::apply_pending_point_vectors() {
  if (!working_map_) return;
  drain(normal_queue_, *working_map_, [](Point& point, const NormalReport& report) {
    point.normal = TooN::makeVector(report.x, report.y, report.z);
    point.reproject();
  });
}

void Mapper::apply_pending_observations() {
  if (!working_map_) return;
  drain(observation_queue_, *working_map_, [](Point& point, const ObservationReport& report) {
    point.reported_u = report.x;
    point.reported_v = report.y;
    point.reported_value = report.level;
    point.reported_frame = report.frame;
  });
}

void Mapper::apply_pending_reports() {
  boost::mutex::scoped_lock lock(update_mutex_);
  apply_pending_outliers();
  apply_pending_point_vectors();
  apply_pending_observations();
}

// ---- Publishing ----

void Mapper::publish_map() {
  if (!working_map_) return;
  Map& map = *working_map_;
  refresh_map(map);
  // The caches that readers of a published map use are filled here, for the
  // version it is published with, so that no reader writes them.
  map.up_direction();
  for (Camera& camera : map.cameras) camera.mean_depth();
  // The copy is taken before publication: once published, the frame thread may
  // write into the map's points.
  const boost::shared_ptr<Map> copy = boost::make_shared<Map>(map);
  const std::int64_t bytes = static_cast<std::int64_t>(map.memory_usage()) + 336;
  for (RegisteredMap& entry : map_registry_)
    if (entry.map.lock() == working_map_) entry.bytes = bytes;
  {
    boost::mutex::scoped_lock lock(publish_mutex_);
    published_map_ = working_map_;
    keyframes_published_ = keyframes_taken_;
  }
  published_.notify_all();
  working_map_ = copy;
  register_map(copy);
}

// ---- The loop ----

Mapper::Work Mapper::next_work() const {
  const std::size_t count = working_map_ ? working_map_->cameras.size() : 0;
  if (big_local_ba_pending_ && count_above(count, settings_.force_big_local_bundleadjust_threshold))
    return Work::kBigLocalAdjustment;
  if (debug_settings.global_bundle_adjustment_requested) return Work::kGlobalAdjustment;
  if (global_ba_pending_ && count_above(count, settings_.force_global_bundleadjust_threshold))
    return Work::kGlobalAdjustment;
  if (keyframe_queue_.size() > 0) return Work::kProcessKeyframe;
  if (local_ba_pending_) return Work::kLocalAdjustment;
  if (big_local_ba_pending_) return Work::kBigLocalAdjustment;
  if (!relocalizer_backlog_.empty()) return Work::kRelocalizerBacklog;
  if (global_ba_pending_) return Work::kGlobalAdjustment;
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
      const int id = relocalizer_backlog_.back();
      relocalizer_backlog_.pop_back();
      working_map_->relocalizer->add_keyframe(*working_map_, id);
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
  while (running_) {
    set_status(kStatusTurnStart);
    apply_pending_reports();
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
  if (!running_ || !working_map_) return;
  update_mode();
  const int version = working_map_->version;
  apply_pending_outliers();
  apply_pending_point_vectors();
  apply_pending_observations();
  if (static_cast<int>(unadjusted_keyframes_.size()) >= settings_.max_unadjusted_keyframes) local_bundle_adjust();
  const std::size_t count = working_map_->cameras.size();
  if (big_local_ba_pending_ && count_above(count, settings_.force_big_local_bundleadjust_threshold))
    big_local_bundle_adjust();
  if (global_ba_pending_ && count_above(working_map_->cameras.size(), settings_.force_global_bundleadjust_threshold))
    global_bundle_adjust();
  if (keyframe_queue_.size() > 0) process_keyframe();
  if (local_ba_pending_) local_bundle_adjust();
  if (big_local_ba_pending_) big_local_bundle_adjust();
  if (global_ba_pending_) global_bundle_adjust();
  if (working_map_->version > version) publish_map();
}

}  // namespace slam
