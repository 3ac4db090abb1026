/*
 * Finds a camera's pose in a known map by matching the frame's corner descriptors against an index
 * filled from keyframes. Adding a keyframe files descriptors tagged with point ids; relocalizing
 * turns matched ids into positions through the map's id table and passes point and ray pairs to
 * RANSAC. The table comes from the live map or from a snapshot read on the worker thread, and both
 * routes meet in relocalize_with. The index can name points the given map has removed or does not
 * know, so lookups check for both. index_mutex guards the index, deleted_points and
 * keyframe_computer.
 */
#include "slam/tracking/relocalizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>

#include <boost/make_shared.hpp>

#include "config/config.h"
#include "config/debug_settings.h"
#include "slam/map/map.h"
#include "slam/tracking/relocalizer_impl.h"
#include "vision/random.h"
#include "vision/ransac_pose.h"

namespace slam {

typedef Relocalizer::Impl Impl;

namespace {

// Grid over the frame that spreads the described corners.
const unsigned kGridColumns = 5;
const int kGridRows = 3;

// An integer key of the index's construction; a value outside [low, high] is
// replaced by the default, with a line on standard error naming the key.
int checked_key(const char* key, int default_value, int low, int high) {
  const int value = global_config.get_int(key, default_value);
  // Both bounds are inclusive: 64 tables pass, 65 falls back to 16. The check comes first because
  // the index constructor throws on values it cannot use.
  if (value >= low && value <= high) return value;
  std::cerr << key << ": " << value << " is outside " << low << ".." << high << ", using " << default_value
            << std::endl;
  return default_value;
}

// Clamps instead of wrapping. A footprint of exactly 2^32 bytes would otherwise become 0, the mark
// that means never culled, and should_cull would then ask for a cull on the next keyframe.
std::uint32_t saturated(std::size_t bytes) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(bytes, std::numeric_limits<std::uint32_t>::max()));
}

bool has_nan(const TooN::Vector<3>& v) { return std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]); }

}  // namespace

// Positions keep the order of map.points, so the indices in the id table copied beside them stay
// valid for point_positions.
Impl::MapSnapshot::MapSnapshot(const Map& map)
    : point_id_to_index(map.point_id_to_index),
      up_direction(map.keyframe_up_direction()),
      uses_gravity(map.relocalization_uses_gravity) {
  point_positions.reserve(map.points.size());
  for (const Point& point : map.points) point_positions.push_back(point.position);
}

// The probe radius needs no range check here because the index limits it to 0..3 itself. The
// worker starts in the body, once the index and the other members it uses are built.
Impl::Impl()
    : index(checked_key("slam.relocalizer.lsh.num_tables", kDefaultNumTables, 1, kMaxNumTables),
            checked_key("slam.relocalizer.lsh.table_key_bits", kDefaultKeyBits, 1, kMaxConfiguredKeyBits),
            global_config.get_int("slam.relocalizer.lsh.probe_radius", kDefaultProbeRadius)),
      culling_mark(0) {
  worker.start();
}

Impl::~Impl() { worker.stop(); }

std::size_t Impl::memory_usage() {
  boost::mutex::scoped_lock lock(index_mutex);
  return index.memory_usage() + sizeof(Impl);
}

// Rebuilds the shared scratch bits, so the caller must hold index_mutex until it has finished
// using them. The table {0, -1, 1} sets bit 1 only.
void Impl::mark_deleted_points(const std::vector<int>& point_id_to_index) {
  // Clearing first matters: resize alone would keep bits left over from an earlier table.
  deleted_points.clear();
  deleted_points.resize(point_id_to_index.size());
  for (std::size_t id = 0; id < point_id_to_index.size(); ++id)
    if (point_id_to_index[id] == -1) deleted_points.set(id);
}

// Describes the frame's corners, matches them under the lock, then estimates the pose without it.
// The id table and position_of must come from the same map state, since the first yields the
// indices that the second takes.
template <class PositionOf>
boost::optional<TooN::SE3<double> > Impl::relocalize_with(const std::vector<int>& point_id_to_index,
                                                          const PositionOf& position_of,
                                                          const TooN::Vector<3>& up_direction, bool uses_gravity,
                                                          SIFT::Pyramid& pyramid, const TooN::Vector<3>& gravity,
                                                          const vision::CameraModel& camera) {
  // The lower limit of 1 keeps the integer division in the weight from dividing by zero.
  const int falloff = std::max(1, global_config.get_int("slam.relocalizer.descriptor_falloff", 50));
  pyramid.detect_corners(SIFT::default_fast_thresholds, true);
  const int num_corners = global_config.get_int("slam.relocalizer.num_corners", 120);
  // Corners must be detected before this count. The lower limit of 0 stops a negative setting from
  // turning into a huge unsigned quota below; 120 corners over 15 cells give 8, and 100 give 6.
  const int n = std::max(0, std::min(num_corners, static_cast<int>(pyramid.corners.size())));
  std::vector<SIFT::DetectedCorner> sorted, selected;
  pyramid.bucketed_corners(sorted, selected, kGridColumns, kGridRows, static_cast<unsigned>(n) / 15, 1,
                           SIFT::default_fast_thresholds, true);
  std::vector<vision::PoseCorrespondence> correspondences;
  correspondences.reserve(2 * n);

  // The frame's descriptors need no lock: the computer is this call's own.
  vision::SURF::Computer<32> computer(boost::shared_ptr<SIFT::Pyramid>(&pyramid, [](SIFT::Pyramid*) {}));
  std::vector<Descriptor> descriptors;
  // Runs parallel to descriptors: a corner that cannot be described is skipped in both. The
  // pointers lead into selected, which must not change while they are in use.
  std::vector<const SIFT::DetectedCorner*> described;
  descriptors.reserve(selected.size());
  described.reserve(selected.size());
  for (const SIFT::DetectedCorner& corner : selected) {
    unsigned char bytes[32];
    if (!computer.compute(corner, bytes)) continue;
    descriptors.push_back(descriptor_from_bytes(bytes));
    described.push_back(&corner);
  }

  // With k at least 1, an empty answer (deleted = 0) can never look like one made up wholly of
  // removed points.
  const int k = std::max(1, global_config.get_int("slam.relocalizer.num_neighbors", 10));
  const int max_observations = global_config.get_int("slam.relocalizer.max_observations_per_feature", 1);
  const int threshold = global_config.get_int("slam.relocalizer.threshold", 65);
  {
    boost::mutex::scoped_lock lock(index_mutex);
    bool deleted_marked = false;
    for (std::size_t c = 0; c < descriptors.size(); ++c) {
      const SIFT::DetectedCorner& corner = *described[c];
      bool retried = false;
      for (;;) {
        // The pairs come in heap order: the first is the largest distance kept.
        const std::vector<Match> neighbours = index.query_knn(descriptors[c], k);
        int deleted = 0, accepted = 0;
        for (const Match& match : neighbours) {
          // The index is shared between copies of the map, so an id past the table belongs to a
          // point this map does not know. It is skipped without counting as deleted.
          if (match.second >= point_id_to_index.size()) continue;
          const int point_index = point_id_to_index[match.second];
          // Tested before the distance, so removed points count towards the retry however far they
          // are from the descriptor.
          if (point_index < 0) {
            ++deleted;
            continue;
          }
          // The limit is exclusive: at the default of 65, distance 64 is accepted and 65 is not.
          if (static_cast<int>(match.first) >= threshold) continue;
          vision::PoseCorrespondence correspondence;
          // Corners are stored in the coordinates of their own pyramid level; the camera model is
          // applied to level 0 coordinates.
          const double x = SIFT::level_coordinate(corner.x, corner.level, 0);
          const double y = SIFT::level_coordinate(corner.y, corner.level, 0);
          const TooN::Vector<2> m = camera.unproject(TooN::makeVector(x, y));
          correspondence.point = position_of(point_index);
          correspondence.ray = TooN::unit(TooN::makeVector(m[0], m[1], 1.0));
          // An integer quotient on purpose: the weight falls in steps of falloff.
          correspondence.weight = std::exp(-static_cast<double>(static_cast<int>(match.first) / falloff));
          // Equals 4 to the power of the level: 1, 4, 16 for levels 0, 1, 2. That is the square of
          // the 2^level pixel scale, so coarse corners get a wider tolerance.
          correspondence.threshold_scale = std::ldexp(1.0, 2 * corner.level);
          correspondences.push_back(correspondence);
          // The count rises before the test, so a setting of 0 or less still lets one match
          // through. Leaving here also rules out a retry, since a live neighbour keeps deleted
          // below k.
          if (++accepted >= max_observations) break;
        }
        // Every neighbour named a removed point: clear them out of the buckets
        // this descriptor probes and ask once more.
        if (retried || deleted != k) break;
        // The flags are built at most once per call and only when needed. They stay valid because
        // the lock is held across the whole loop.
        if (!deleted_marked) {
          mark_deleted_points(point_id_to_index);
          deleted_marked = true;
        }
        // Cleans only the buckets this descriptor probes, which are the ones the repeated query
        // reads. The retried flag limits this to one repeat per descriptor.
        index.remove(descriptors[c], deleted_points);
        retried = true;
      }
    }
  }

  // When the map's up direction is usable, three of the four values of the low two bits choose the
  // gravity solver. The fourth takes the plain one, so repeated attempts do not all depend on
  // gravity.
  const bool gravity_path = !has_nan(up_direction) && uses_gravity && (vision::random_int() & 3) != 0;
  TooN::SE3<double> pose;
  bool success = false;
  std::vector<bool> inliers;
  if (gravity_path) {
    if (correspondences.size() < 5) return boost::none;
    // The negated up direction is the map's down direction, given as the counterpart of the
    // frame's gravity reading.
    vision::ransac_pose_estimate_with_gravity(pose, correspondences, success, camera, inliers, gravity,
                                              -up_direction);
  } else {
    if (correspondences.size() < 6) return boost::none;
    vision::ransac_pose_estimate(pose, correspondences, success, camera, inliers);
  }
  if (!success) return boost::none;
  return pose;
}

boost::optional<TooN::SE3<double> > Impl::relocalize(const Map& map, SIFT::Pyramid& pyramid,
                                                     const TooN::Vector<3>& gravity,
                                                     const vision::CameraModel& camera) {
  const auto position_of = [&map](int index) -> const TooN::Vector<3>& { return map.points[index].position; };
  return relocalize_with(map.point_id_to_index, position_of, map.keyframe_up_direction(),
                         map.relocalization_uses_gravity, pyramid, gravity, camera);
}

boost::optional<TooN::SE3<double> > Impl::relocalize(const MapSnapshot& map, SIFT::Pyramid& pyramid,
                                                     const TooN::Vector<3>& gravity,
                                                     const vision::CameraModel& camera) {
  const auto position_of = [&map](int index) -> const TooN::Vector<3>& { return map.point_positions[index]; };
  return relocalize_with(map.point_id_to_index, position_of, map.up_direction, map.uses_gravity, pyramid, gravity,
                         camera);
}

void Impl::relocalize_async(const boost::shared_ptr<const Map>& map, const boost::shared_ptr<SIFT::Pyramid>& pyramid,
                            const TooN::Vector<3>& gravity, const vision::CameraModel& camera) {
  // The empty result still goes through the worker, so a caller polling try_get_result gets an
  // answer.
  if (!map || !pyramid) {
    // Nothing to relocalize against: the request fails like any other.
    worker.set_task([] { return boost::optional<TooN::SE3<double> >(); });
    return;
  }
  // The task holds a copy of what it reads of the map and a plain pointer to
  // this implementation, which outlives it: the destructor joins the worker
  // first.
  const boost::shared_ptr<const MapSnapshot> snapshot = boost::make_shared<MapSnapshot>(*map);
  Impl* const self = this;
  // Gravity and camera arrive by reference and may be gone when the task runs, so the task
  // captures copies. The captured shared pointers keep the snapshot and pyramid alive.
  const TooN::Vector<3> frame_gravity = gravity;
  const vision::CameraModel frame_camera = camera;
  worker.set_task([self, snapshot, pyramid, frame_gravity, frame_camera] {
    return self->relocalize(*snapshot, *pyramid, frame_gravity, frame_camera);
  });
}

bool Impl::should_cull(std::size_t footprint, double factor) const {
  if (debug_settings.force_relocalizer_culling) return true;
  // With a mark of 0 the second test passes for any positive factor, so the floor alone decides.
  // With a mark of 2,000,000 and a factor of 1.25, culling starts above 2,500,000 bytes.
  return footprint > kCullingFloor && static_cast<double>(footprint) > factor * static_cast<double>(culling_mark);
}

void Impl::add_keyframe(Map& map, int keyframe_id, bool skip_culling) {
  boost::mutex::scoped_lock lock(index_mutex);
  if (!skip_culling) {
    // Asks the index directly: Impl::memory_usage would lock index_mutex again and deadlock.
    const std::size_t footprint = index.memory_usage();
    if (should_cull(footprint, global_config.get_double("slam.relocalizer.force_culling_factor", 1.25))) {
      // Cleared here so that one debug request causes one cull.
      debug_settings.force_relocalizer_culling = false;
      mark_deleted_points(map.point_id_to_index);
      // This full rebuild also drops ids beyond the flags, unlike the per-descriptor removal, so
      // the map passed in must know every point worth keeping.
      index.remove(deleted_points);
      culling_mark = saturated(index.memory_usage());
    }
  }
  const int block_distance = global_config.get_int("slam.relocalizer.block_distance", 65);
  const int max_features_per_point = global_config.get_int("slam.relocalizer.max_features_per_point", -1);
  const int keyframe_index = map.camera_index(keyframe_id);
  if (keyframe_index < 0) return;
  Camera& keyframe = map.cameras[keyframe_index];
  if (!keyframe.pyramid) return;
  keyframe_computer.set_pyramid(keyframe.pyramid);
  for (Measurement& measurement : keyframe.measurements) {
    // A negative limit, the default, turns this check off; 0 admits nothing. With 2, a point is
    // skipped once two of its observations carry the flag, including flags set earlier in this
    // loop.
    if (max_features_per_point >= 0) {
      const int point_index = map.point_index(measurement.point_id);
      if (point_index < 0) continue;
      int entered = 0;
      for (const MeasurementRef& ref : map.points[point_index].observations)
        if (map.measurement(ref).flags & Measurement::kInRelocalizer) ++entered;
      if (entered >= max_features_per_point) continue;
    }
    const SIFT::DetectedCorner corner(measurement.image_position[0], measurement.image_position[1],
                                      measurement.level(), 0);
    unsigned char bytes[32];
    if (!keyframe_computer.compute(corner, bytes)) continue;
    const Descriptor descriptor = descriptor_from_bytes(bytes);
    bool blocked = false;
    // Only descriptors of the same point block an entry; a similar one from another point does
    // not. Entries inserted earlier in this loop are seen as well.
    for (const Match& match : index.query_radius(descriptor, block_distance))
      if (match.second == measurement.point_id) blocked = true;
    if (blocked) continue;
    index.insert(descriptor, measurement.point_id);
    // Set only after the insertion, because the per-point limit above counts these flags.
    measurement.flags |= Measurement::kInRelocalizer;
  }
  // The keyframe may leave the map; its pyramid is not kept alive here.
  keyframe_computer.set_pyramid(boost::shared_ptr<SIFT::Pyramid>());
}

void Impl::add_map(Map& map) {
  // add_keyframe takes the lock itself, so it must not be held around this loop. Culling is
  // skipped, and the mark is set once from the final size.
  for (std::size_t i = 0; i < map.cameras.size(); ++i) add_keyframe(map, map.cameras[i].id, true);
  boost::mutex::scoped_lock lock(index_mutex);
  culling_mark = saturated(index.memory_usage());
}

Relocalizer::Relocalizer() : impl_(boost::make_shared<Impl>()) {}

std::size_t Relocalizer::memory_usage() const { return impl_->memory_usage(); }

boost::optional<TooN::SE3<double> > Relocalizer::relocalize(const Map& map, SIFT::Pyramid& pyramid,
                                                            const TooN::Vector<3>& gravity,
                                                            const vision::CameraModel& camera) {
  return impl_->relocalize(map, pyramid, gravity, camera);
}

void Relocalizer::relocalize_async(const boost::shared_ptr<const Map>& map,
                                   const boost::shared_ptr<SIFT::Pyramid>& pyramid, const TooN::Vector<3>& gravity,
                                   const vision::CameraModel& camera) {
  impl_->relocalize_async(map, pyramid, gravity, camera);
}

bool Relocalizer::try_get_result(boost::optional<TooN::SE3<double> >& out) { return impl_->try_get_result(out); }

void Relocalizer::cancel() { impl_->cancel(); }

// Passing false makes this the route on which the index may be culled before the keyframe is
// entered.
void Relocalizer::add_keyframe(Map& map, int keyframe_id) { impl_->add_keyframe(map, keyframe_id, false); }

void Relocalizer::add_map(Map& map) { impl_->add_map(map); }

}  // namespace slam
