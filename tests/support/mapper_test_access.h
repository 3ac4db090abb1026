// White-box access to a mapper's fields, for tests only.
//
// slam::Mapper keeps its fields private: other components go through its
// operations and readers. Tests that set up a state directly (a pending
// adjustment, a culling cursor, a working map of their own) or look at one the
// readers do not show take the fields from here, by reference:
//
//   slam::MapperTestAccess access(mapper);
//   access.local_ba_pending = true;
//   access.settings.keyframe_culling_threshold = 3;
//
// The mapper declares this class its friend.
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
      : settings(mapper.settings_),
        new_keyframe_overlap_threshold(mapper.new_keyframe_overlap_threshold_),
        max_keyframe_queue_size(mapper.max_keyframe_queue_size_),
        stop_after_n_keyframes(mapper.stop_after_n_keyframes_),
        stereo_initializing(mapper.stereo_initializing_),
        current_mode(mapper.current_mode_),
        running(mapper.running_),
        keyframe_added(mapper.keyframe_added_),
        last_frame(mapper.last_frame_),
        tracker_mode_point_bound(mapper.tracker_mode_point_bound_),
        status(mapper.status_),
        local_ba_pending(mapper.local_ba_pending_),
        big_local_ba_pending(mapper.big_local_ba_pending_),
        global_ba_pending(mapper.global_ba_pending_),
        previous_keyframe_id(mapper.previous_keyframe_id_),
        culling_start(mapper.culling_start_),
        culling_cursor(mapper.culling_cursor_),
        unadjusted_keyframes(mapper.unadjusted_keyframes_),
        relocalizer_backlog(mapper.relocalizer_backlog_),
        generator(mapper.generator_),
        map_registry(mapper.map_registry_),
        pyramid_registry(mapper.pyramid_registry_),
        histogram_registry(mapper.histogram_registry_),
        thread(mapper.thread_),
        working_map(mapper.working_map_),
        update_mutex(mapper.update_mutex_),
        outlier_queue(mapper.outlier_queue_),
        normal_queue(mapper.normal_queue_),
        observation_queue(mapper.observation_queue_),
        keyframe_queue(mapper.keyframe_queue_) {}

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
};

}  // namespace slam

#endif  // ORBWEAVE_TESTS_SUPPORT_MAPPER_TEST_ACCESS_H
