// The background map builder.
//
// slam::Mapper owns a working map that only it edits. This mapper runs no
// thread and keeps no queues: it holds a working map for keyframe culling, which
// is what map loading needs of it (a short-lived mapper that is given the loaded
// map and never started). Its culling has no rules yet and removes nothing.
//
// For bundle adjustment it chooses what a local adjustment works on (the window
// keyframes, their points and the fixed keyframes around them) from the working
// map's covisibility, drawing from the mapper's own random generator.
//
// Threading: one thread at a time calls a mapper; it is not copyable. The patch
// search settings that read_config writes are shared by every mapper.
#ifndef ORBWEAVE_SLAM_MAPPING_MAPPER_H
#define ORBWEAVE_SLAM_MAPPING_MAPPER_H

#include <set>

#include <boost/noncopyable.hpp>
#include <boost/random/mersenne_twister.hpp>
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

  // ---- Bundle-adjustment window (read the working map, change nothing in it) ----

  // Fills `window` (emptied first) with the ids of up to `window_size` keyframes
  // around `centre`, a keyframe of the working map. Starting from the centre's
  // neighbours, the set grows by the neighbours of its members until it holds
  // `window_size` ids or stops growing; fixed keyframes are then left out. A set
  // still holding `window_size` or more ids gives the centre plus window_size − 1
  // of them drawn at random (a partial Fisher-Yates shuffle on `generator`), the
  // centre included even when it is fixed; a smaller set is the window as it
  // stands, which holds the centre only when a neighbour list reached it. A centre
  // without neighbours, or a size of 0, gives an empty window. Ids the map no
  // longer holds are skipped.
  void select_window_keyframes(Camera& centre, unsigned int window_size, std::set<int>& window);

  // The ids of the points of every measurement of the window keyframes, whatever
  // their flags.
  std::set<int> collect_window_points(const std::set<int>& window) const;

  // Fills `fixed` (emptied first) with the ids of the up to `count` keyframes
  // outside the window that observe the most window points, the ones that hold the
  // window in place. A count of 0 or less gives none; among keyframes with equal
  // counts the lower id is taken first.
  void select_fixed_keyframes(const std::set<int>& window, const std::set<int>& window_points, int count,
                              std::set<int>& fixed) const;

  boost::shared_ptr<Map> working_map;

  // The mapper's random stream (boost's default seed, 5489).
  boost::random::mt11213b generator;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAPPING_MAPPER_H
