// The background map builder.
//
// slam::Mapper owns a working map that only it edits. This mapper runs no
// thread and keeps no queues: it holds a working map for keyframe culling, which
// is what map loading needs of it (a short-lived mapper that is given the loaded
// map and never started). Its culling has no rules yet and removes nothing.
//
// Threading: one thread at a time calls a mapper; it is not copyable. The patch
// search settings that read_config writes are shared by every mapper.
#ifndef ORBWEAVE_SLAM_MAPPING_MAPPER_H
#define ORBWEAVE_SLAM_MAPPING_MAPPER_H

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "slam/map/map.h"

namespace slam {

class Mapper : public boost::noncopyable {
 public:
  // An idle mapper without a map, its configuration read (read_config); no
  // thread starts.
  Mapper();
  virtual ~Mapper();

  // Reads the mapper's configuration from the global store, which includes the
  // process-wide settings of the map-point patch search
  // (PatchSearch::read_settings).
  void read_config();

  // Adopts `map` itself, not a copy, as the working map; a null map changes
  // nothing. `refresh_planes` asks for further map updates before adoption and
  // `start` for publishing the map and starting the thread; this mapper has
  // neither, so with both false (as map loading passes them) the call is
  // complete.
  void set_map(const boost::shared_ptr<Map>& map, bool refresh_planes, bool start);

  // Removes zero or more keyframes of the working map (each through
  // Camera::remove_from_map); `force` culls even below the keyframe limit. A
  // call that removes nothing leaves the keyframe count as it was; this mapper
  // removes nothing.
  void cull_keyframes(bool force);

  boost::shared_ptr<Map> working_map;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAPPING_MAPPER_H
