// White-box access to a mapper's fields, for tests only.
//
// slam::Mapper keeps its fields protected: other components go through its
// operations and readers. Tests that set up a state directly (a pending
// adjustment, a culling cursor, a working map of their own) or look at one the
// readers do not show take the fields from here, by reference:
//
//   slam::MapperTestAccess access(mapper);
//   access.local_ba_pending = true;
//   access.settings.keyframe_culling_threshold = 3;
//
// The same thread rules hold as for the mapper's own code: a test touches the
// mapper-thread fields only while no loop or stereo worker runs, or holding
// the lock that guards them.
#ifndef ORBWEAVE_TESTS_SUPPORT_MAPPER_TEST_ACCESS_H
#define ORBWEAVE_TESTS_SUPPORT_MAPPER_TEST_ACCESS_H

#include <atomic>
#include <set>
#include <vector>

#include <boost/random/mersenne_twister.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "slam/mapping/mapper.h"

namespace slam {

class MapperTestAccess {
 public:
  explicit MapperTestAccess(Mapper& mapper)
      : settings(mapper.*&Fields::settings_),
        new_keyframe_overlap_threshold(mapper.*&Fields::new_keyframe_overlap_threshold_),
        max_keyframe_queue_size(mapper.*&Fields::max_keyframe_queue_size_),
        stop_after_n_keyframes(mapper.*&Fields::stop_after_n_keyframes_),
        stereo_initializing(mapper.*&Fields::stereo_initializing_),
        current_mode(mapper.*&Fields::current_mode_),
        running(mapper.*&Fields::running_),
        keyframe_added(mapper.*&Fields::keyframe_added_),
        last_frame(mapper.*&Fields::last_frame_),
        tracker_mode_point_bound(mapper.*&Fields::tracker_mode_point_bound_),
        status(mapper.*&Fields::status_),
        local_ba_pending(mapper.*&Fields::local_ba_pending_),
        big_local_ba_pending(mapper.*&Fields::big_local_ba_pending_),
        global_ba_pending(mapper.*&Fields::global_ba_pending_),
        previous_keyframe_id(mapper.*&Fields::previous_keyframe_id_),
        culling_start(mapper.*&Fields::culling_start_),
        culling_cursor(mapper.*&Fields::culling_cursor_),
        unadjusted_keyframes(mapper.*&Fields::unadjusted_keyframes_),
        relocalizer_backlog(mapper.*&Fields::relocalizer_backlog_),
        generator(mapper.*&Fields::generator_),
        map_registry(mapper.*&Fields::map_registry_),
        pyramid_registry(mapper.*&Fields::pyramid_registry_),
        histogram_registry(mapper.*&Fields::histogram_registry_),
        thread(mapper.*&Fields::thread_),
        working_map(mapper.*&Fields::working_map_),
        update_mutex(mapper.*&Fields::update_mutex_),
        outlier_queue(mapper.*&Fields::outlier_queue_),
        normal_queue(mapper.*&Fields::normal_queue_),
        observation_queue(mapper.*&Fields::observation_queue_),
        keyframe_queue(mapper.*&Fields::keyframe_queue_) {}

  Mapper::Settings& settings;
  std::atomic<double>& new_keyframe_overlap_threshold;
  std::atomic<int>& max_keyframe_queue_size;
  std::atomic<int>& stop_after_n_keyframes;
  std::atomic<bool>& stereo_initializing;
  std::atomic<int>& current_mode;
  std::atomic<bool>& running;
  std::atomic<bool>& keyframe_added;
  std::atomic<int>& last_frame;
  std::atomic<int>& tracker_mode_point_bound;
  std::atomic<int>& status;
  bool& local_ba_pending;
  bool& big_local_ba_pending;
  bool& global_ba_pending;
  int& previous_keyframe_id;
  int& culling_start;
  int& culling_cursor;
  std::set<int>& unadjusted_keyframes;
  std::vector<int>& relocalizer_backlog;
  boost::random::mt11213b& generator;
  std::vector<Mapper::RegisteredMap>& map_registry;
  std::vector<boost::weak_ptr<SIFT::Pyramid> >& pyramid_registry;
  std::vector<boost::weak_ptr<RelocalizerTemplate> >& histogram_registry;
  boost::thread& thread;
  boost::shared_ptr<Map>& working_map;
  boost::mutex& update_mutex;
  ReportQueue<OutlierReport>& outlier_queue;
  ReportQueue<NormalReport>& normal_queue;
  ReportQueue<ObservationReport>& observation_queue;
  BlockingQueue<KeyframeQueueEntry>& keyframe_queue;

 private:
  // A class derived from the mapper may name its protected fields; made
  // public here, &Fields::x_ is a pointer to a member of Mapper that applies
  // to any mapper. It is never constructed.
  struct Fields : Mapper {
    using Mapper::settings_;
    using Mapper::new_keyframe_overlap_threshold_;
    using Mapper::max_keyframe_queue_size_;
    using Mapper::stop_after_n_keyframes_;
    using Mapper::stereo_initializing_;
    using Mapper::current_mode_;
    using Mapper::running_;
    using Mapper::keyframe_added_;
    using Mapper::last_frame_;
    using Mapper::tracker_mode_point_bound_;
    using Mapper::status_;
    using Mapper::local_ba_pending_;
    using Mapper::big_local_ba_pending_;
    using Mapper::global_ba_pending_;
    using Mapper::previous_keyframe_id_;
    using Mapper::culling_start_;
    using Mapper::culling_cursor_;
    using Mapper::unadjusted_keyframes_;
    using Mapper::relocalizer_backlog_;
    using Mapper::generator_;
    using Mapper::map_registry_;
    using Mapper::pyramid_registry_;
    using Mapper::histogram_registry_;
    using Mapper::thread_;
    using Mapper::working_map_;
    using Mapper::update_mutex_;
    using Mapper::outlier_queue_;
    using Mapper::normal_queue_;
    using Mapper::observation_queue_;
    using Mapper::keyframe_queue_;
  };
};

}  // namespace slam

#endif  // ORBWEAVE_TESTS_SUPPORT_MAPPER_TEST_ACCESS_H
