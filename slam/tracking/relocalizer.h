// Relocalization of a lost camera against the map's keyframe descriptors.
//
// The relocalizer keeps an index of 256-bit rotated binary descriptors of the
// keyframes' measurements, each tagged with the id of the map point it
// describes (slam/tracking/relocalizer_impl.h). To relocalize a frame it
// describes up to slam.relocalizer.num_corners corners spread over the frame
// (a 5 x 3 grid), matches each against its nearest indexed descriptors, and
// estimates the pose from the 2-D/3-D matches by preemptive RANSAC, aided by
// gravity when the map allows it (Map::relocalization_uses_gravity).
//
// Ownership: every default-constructed slam::Map makes one relocalizer; copies
// of the map share it, so the mapper's working map, its published copies and
// the tracker's map all feed and query the same index. The public class is a
// facade over a shared implementation: copying it shares the state.
//
// Threads and their calls:
//   - frame thread: relocalize (runs on the caller), relocalize_async,
//     try_get_result, cancel;
//   - the worker thread, named "SingleTaskWorker": the relocalizations handed
//     over by relocalize_async, one at a time;
//   - mapper thread: add_keyframe, memory_usage;
//   - map loading: add_map.
// The index mutex serialises the index (add_keyframe, add_map, memory_usage and
// the matching step of a relocalization); pose estimation runs outside it.
// Neither path writes the map it is given except add_keyframe and add_map,
// which mark the measurements they enter (Measurement::kInRelocalizer), so
// they need the caller to own that map. Relocalization computes the map's up
// direction from the keyframes itself and leaves the map's cache alone.
//
// Lifetime: construction starts the worker; destruction (when the last holder
// lets go) stops and joins it before the index is freed: a waiting request is
// dropped, a running one finishes first. A request holds no reference to the
// map or to the relocalizer, so the relocalizer is never destroyed on its own
// worker thread.
#ifndef ORBWEAVE_SLAM_TRACKING_RELOCALIZER_H
#define ORBWEAVE_SLAM_TRACKING_RELOCALIZER_H

#include <cstddef>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "vision/camera_model.h"

namespace SIFT {
class Pyramid;
}

namespace slam {

class Map;

class Relocalizer {
 public:
  // An empty index from the keys slam.relocalizer.lsh.num_tables (default 16,
  // 1..64), slam.relocalizer.lsh.table_key_bits (default 16, 1..24) and
  // slam.relocalizer.lsh.probe_radius (default 1); a value out of range is
  // replaced by 16 with a line on standard error. Starts the worker thread.
  Relocalizer();

  // Bytes of the index (LshIndex::memory_usage) plus the implementation record.
  std::size_t memory_usage() const;

  // The camera pose (world to camera) of the frame, or none. Detects the
  // frame's corners when needed (which writes to the pyramid). gravity: the
  // frame's gravity reading in camera coordinates, unit length. Reads the map
  // in place (point-id table, point positions, keyframe gravity), so the map
  // must not change meanwhile. Keys read per call: slam.relocalizer.num_corners
  // (120), .num_neighbors (10, below 1 acts as 1), .max_observations_per_feature
  // (1), .threshold (65), .descriptor_falloff (50, below 1 acts as 1).
  boost::optional<TooN::SE3<double> > relocalize(const Map& map, SIFT::Pyramid& pyramid,
                                                 const TooN::Vector<3>& gravity,
                                                 const vision::CameraModel& camera);

  // Hands the same relocalization to the worker; a request still waiting is
  // replaced. What relocalization reads of the map is copied now, on the
  // calling thread; the request keeps the pyramid (which the worker may write
  // when it detects its corners, so the caller must not use it again) and
  // nothing of the map. A null map or pyramid gives an empty result.
  void relocalize_async(const boost::shared_ptr<const Map>& map, const boost::shared_ptr<SIFT::Pyramid>& pyramid,
                        const TooN::Vector<3>& gravity, const vision::CameraModel& camera);

  // True when a finished asynchronous relocalization was waiting: `out` gets
  // its result (empty when it failed) and the result is consumed. False leaves
  // `out` untouched.
  bool try_get_result(boost::optional<TooN::SE3<double> >& out);

  // Drops a waiting request and an unread result; a relocalization still
  // running delivers nothing (unless another request follows before it ends).
  void cancel();

  // Enters the descriptors of the keyframe's measurements (skipping those whose
  // point already has an indexed descriptor within slam.relocalizer.block_distance,
  // default 65) and marks them entered. Before that, culls the index of removed
  // points when it has grown past 1 MiB and past
  // slam.relocalizer.force_culling_factor (1.25) times its size after the last
  // culling. An id that names no keyframe of the map does nothing.
  void add_keyframe(Map& map, int keyframe_id);

  // Enters every keyframe of the map, without culling, then records the index
  // size as the culling mark. Holds for any map that load_map accepts.
  void add_map(Map& map);

  struct Impl;

 private:
  // Tests and benchmarks that must see inside reach the implementation
  // through this class (tools/scene/impl_access.h).
  friend class RelocalizerTestAccess;

  boost::shared_ptr<Impl> impl_;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_TRACKING_RELOCALIZER_H
