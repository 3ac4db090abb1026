// Relocalization of a lost camera against the map's keyframe descriptors.
//
// Every default-constructed slam::Map makes one relocalizer; copies of the map
// share it, so the mapper's working map, its published copies and the tracker's
// map all feed and query the same relocalizer. The relocalizer owns a worker
// thread, named "SingleTaskWorker", that runs one relocalization task at a time;
// construction starts it waiting for tasks and destruction (when the last holder
// lets go) stops and joins it.
//
// The public class is a facade over a shared implementation: copying it shares
// the state. It is used from several threads and does its own locking.
#ifndef ORBWEAVE_SLAM_TRACKING_RELOCALIZER_H
#define ORBWEAVE_SLAM_TRACKING_RELOCALIZER_H

#include <boost/shared_ptr.hpp>

namespace slam {

class Map;

class Relocalizer {
 public:
  // Starts the worker thread, which waits for tasks.
  Relocalizer();

  // Enters every keyframe of the map into the descriptor index. The index is not
  // built yet, so nothing is entered for now.
  void add_map(Map& map);

  struct Impl;

 private:
  boost::shared_ptr<Impl> impl_;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_TRACKING_RELOCALIZER_H
