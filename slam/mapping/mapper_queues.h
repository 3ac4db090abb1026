// What travels from the tracker to the mapper: new keyframes and point reports.
//
// slam::KeyframeQueueEntry is one proposed keyframe: a copy of the keyframe
// record (pose, camera model, pyramid and thumbnail handles, gravity, time
// stamp; no id until the mapper adds it to its map), the tracker's measurements
// of map points in that frame, and the corner pairs matched against the previous
// keyframe for triangulation. Entries wait in the mapper's
// slam::BlockingQueue<KeyframeQueueEntry>.
//
// The three reports correct single map points of the mapper's working map:
//   OutlierReport      the tracker found the point to be an outlier;
//   NormalReport       the tracker adopted another normal for the point;
//   ObservationReport  where (level coordinates), on which level and in which
//                      frame the tracker last found the point.
// Each kind waits in its own slam::ReportQueue until the mapper's next turn.
//
// Threads: the frame thread makes and pushes these records, the mapper thread
// pops them; a queue entry shares its pyramid and thumbnail, which nobody
// changes once the keyframe is proposed.
#ifndef ORBWEAVE_SLAM_MAPPING_MAPPER_QUEUES_H
#define ORBWEAVE_SLAM_MAPPING_MAPPER_QUEUES_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

#include "slam/map/camera.h"
#include "slam/map/map.h"
#include "slam/map/point.h"
#include "vision/detected_corner.h"

namespace slam {

typedef std::pair<SIFT::DetectedCorner, SIFT::DetectedCorner> CornerMatch;

struct KeyframeQueueEntry {
  KeyframeQueueEntry(const Camera& keyframe_, const std::vector<Measurement>& measurements_,
                     const std::vector<CornerMatch>& matches_)
      : keyframe(keyframe_), measurements(measurements_), matches(matches_) {}

  Camera keyframe;
  std::vector<Measurement> measurements;
  std::vector<CornerMatch> matches;
};

struct OutlierReport {
  int point_id;
};

struct NormalReport {
  int point_id;
  double x, y, z;
};

struct ObservationReport {
  int point_id;
  float x, y;  // on `level`
  int level;
  int frame;
};

// A FIFO of reports that holds at most one pending report per point: a report
// for a point that already has one waiting replaces it in place. Each report
// sets its point's fields (or marks it bad) independently of the others, so
// draining the queue gives the map the state it would reach by applying every
// report in arrival order, and the queue never holds more than one report per
// point id however long the mapper leaves it alone. Ids that no map point can
// have (negative, or not below Map::kMaxPointIds) are dropped at once.
//
// Threads: push and pop take the queue's mutex for one report; any thread may
// call them.
template <class Report>
class ReportQueue : public boost::noncopyable {
 public:
  ReportQueue() : head_(0) {}

  void push(const Report& report) {
    const int id = report.point_id;
    if (id < 0 || id >= Map::kMaxPointIds) return;
    boost::mutex::scoped_lock lock(mutex_);
    if (static_cast<std::size_t>(id) < sequence_.size()) {
      // Sequence numbers wrap; the distance from the head stays exact while
      // fewer than 2^32 reports wait, and the queue holds at most one per id.
      const std::uint32_t position = sequence_[id] - head_;
      if (position < reports_.size() && reports_[position].point_id == id) {
        reports_[position] = report;
        return;
      }
    } else {
      sequence_.resize(static_cast<std::size_t>(id) + 1, 0);
    }
    sequence_[id] = head_ + static_cast<std::uint32_t>(reports_.size());
    reports_.push_back(report);
  }

  // Moves the front report into `report`; false (nothing changed) when empty.
  bool pop(Report& report) {
    boost::mutex::scoped_lock lock(mutex_);
    if (reports_.empty()) return false;
    report = reports_.front();
    reports_.pop_front();
    ++head_;
    return true;
  }

  std::size_t size() const {
    boost::mutex::scoped_lock lock(mutex_);
    return reports_.size();
  }

 private:
  mutable boost::mutex mutex_;
  std::deque<Report> reports_;
  // Per point id, the sequence number its last pushed report got; only
  // meaningful while that report is still in the queue (checked on use).
  std::vector<std::uint32_t> sequence_;
  std::uint32_t head_;  // sequence number of the front report
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAPPING_MAPPER_QUEUES_H
