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
// The mapper knows nothing of this. A pointer to a private member may be
// named in an explicit instantiation of a template, where access is not
// checked; mapper_test_access.cpp instantiates one such template per field,
// and each instantiation stores its pointer in its field's tag before main
// runs.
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

namespace mapper_test_access {

// One tag per field: its type, as a pointer to a member of Mapper, and that
// pointer (set in mapper_test_access.cpp).
struct settings_tag {
  typedef Mapper::Settings Mapper::*Pointer;
  static Pointer pointer;
};
struct new_keyframe_overlap_threshold_tag {
  typedef std::atomic<double> Mapper::*Pointer;
  static Pointer pointer;
};
struct max_keyframe_queue_size_tag {
  typedef std::atomic<int> Mapper::*Pointer;
  static Pointer pointer;
};
struct stop_after_n_keyframes_tag {
  typedef std::atomic<int> Mapper::*Pointer;
  static Pointer pointer;
};
struct stereo_initializing_tag {
  typedef std::atomic<bool> Mapper::*Pointer;
  static Pointer pointer;
};
struct current_mode_tag {
  typedef std::atomic<int> Mapper::*Pointer;
  static Pointer pointer;
};
struct running_tag {
  typedef std::atomic<bool> Mapper::*Pointer;
  static Pointer pointer;
};
struct keyframe_added_tag {
  typedef std::atomic<bool> Mapper::*Pointer;
  static Pointer pointer;
};
struct last_frame_tag {
  typedef std::atomic<int> Mapper::*Pointer;
  static Pointer pointer;
};
struct tracker_mode_point_bound_tag {
  typedef std::atomic<int> Mapper::*Pointer;
  static Pointer pointer;
};
struct status_tag {
  typedef std::atomic<int> Mapper::*Pointer;
  static Pointer pointer;
};
struct local_ba_pending_tag {
  typedef bool Mapper::*Pointer;
  static Pointer pointer;
};
struct big_local_ba_pending_tag {
  typedef bool Mapper::*Pointer;
  static Pointer pointer;
};
struct global_ba_pending_tag {
  typedef bool Mapper::*Pointer;
  static Pointer pointer;
};
struct previous_keyframe_id_tag {
  typedef int Mapper::*Pointer;
  static Pointer pointer;
};
struct culling_start_tag {
  typedef int Mapper::*Pointer;
  static Pointer pointer;
};
struct culling_cursor_tag {
  typedef int Mapper::*Pointer;
  static Pointer pointer;
};
struct unadjusted_keyframes_tag {
  typedef std::set<int> Mapper::*Pointer;
  static Pointer pointer;
};
struct relocalizer_backlog_tag {
  typedef std::vector<int> Mapper::*Pointer;
  static Pointer pointer;
};
struct generator_tag {
  typedef boost::random::mt11213b Mapper::*Pointer;
  static Pointer pointer;
};
struct map_registry_tag {
  typedef std::vector<Mapper::RegisteredMap> Mapper::*Pointer;
  static Pointer pointer;
};
struct pyramid_registry_tag {
  typedef std::vector<boost::weak_ptr<SIFT::Pyramid> > Mapper::*Pointer;
  static Pointer pointer;
};
struct histogram_registry_tag {
  typedef std::vector<boost::weak_ptr<RelocalizerTemplate> > Mapper::*Pointer;
  static Pointer pointer;
};
struct thread_tag {
  typedef boost::thread Mapper::*Pointer;
  static Pointer pointer;
};
struct working_map_tag {
  typedef boost::shared_ptr<Map> Mapper::*Pointer;
  static Pointer pointer;
};
struct update_mutex_tag {
  typedef boost::mutex Mapper::*Pointer;
  static Pointer pointer;
};
struct outlier_queue_tag {
  typedef ReportQueue<OutlierReport> Mapper::*Pointer;
  static Pointer pointer;
};
struct normal_queue_tag {
  typedef ReportQueue<NormalReport> Mapper::*Pointer;
  static Pointer pointer;
};
struct observation_queue_tag {
  typedef ReportQueue<ObservationReport> Mapper::*Pointer;
  static Pointer pointer;
};
struct keyframe_queue_tag {
  typedef BlockingQueue<KeyframeQueueEntry> Mapper::*Pointer;
  static Pointer pointer;
};

}  // namespace mapper_test_access

class MapperTestAccess {
 public:
  explicit MapperTestAccess(Mapper& mapper)
      : settings(mapper.*mapper_test_access::settings_tag::pointer),
        new_keyframe_overlap_threshold(mapper.*mapper_test_access::new_keyframe_overlap_threshold_tag::pointer),
        max_keyframe_queue_size(mapper.*mapper_test_access::max_keyframe_queue_size_tag::pointer),
        stop_after_n_keyframes(mapper.*mapper_test_access::stop_after_n_keyframes_tag::pointer),
        stereo_initializing(mapper.*mapper_test_access::stereo_initializing_tag::pointer),
        current_mode(mapper.*mapper_test_access::current_mode_tag::pointer),
        running(mapper.*mapper_test_access::running_tag::pointer),
        keyframe_added(mapper.*mapper_test_access::keyframe_added_tag::pointer),
        last_frame(mapper.*mapper_test_access::last_frame_tag::pointer),
        tracker_mode_point_bound(mapper.*mapper_test_access::tracker_mode_point_bound_tag::pointer),
        status(mapper.*mapper_test_access::status_tag::pointer),
        local_ba_pending(mapper.*mapper_test_access::local_ba_pending_tag::pointer),
        big_local_ba_pending(mapper.*mapper_test_access::big_local_ba_pending_tag::pointer),
        global_ba_pending(mapper.*mapper_test_access::global_ba_pending_tag::pointer),
        previous_keyframe_id(mapper.*mapper_test_access::previous_keyframe_id_tag::pointer),
        culling_start(mapper.*mapper_test_access::culling_start_tag::pointer),
        culling_cursor(mapper.*mapper_test_access::culling_cursor_tag::pointer),
        unadjusted_keyframes(mapper.*mapper_test_access::unadjusted_keyframes_tag::pointer),
        relocalizer_backlog(mapper.*mapper_test_access::relocalizer_backlog_tag::pointer),
        generator(mapper.*mapper_test_access::generator_tag::pointer),
        map_registry(mapper.*mapper_test_access::map_registry_tag::pointer),
        pyramid_registry(mapper.*mapper_test_access::pyramid_registry_tag::pointer),
        histogram_registry(mapper.*mapper_test_access::histogram_registry_tag::pointer),
        thread(mapper.*mapper_test_access::thread_tag::pointer),
        working_map(mapper.*mapper_test_access::working_map_tag::pointer),
        update_mutex(mapper.*mapper_test_access::update_mutex_tag::pointer),
        outlier_queue(mapper.*mapper_test_access::outlier_queue_tag::pointer),
        normal_queue(mapper.*mapper_test_access::normal_queue_tag::pointer),
        observation_queue(mapper.*mapper_test_access::observation_queue_tag::pointer),
        keyframe_queue(mapper.*mapper_test_access::keyframe_queue_tag::pointer) {}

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
