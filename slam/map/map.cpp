/*
 * Keeps points, keyframes and the observations linking them consistent while the map is edited.
 * Ids resolve through two tables to positions in the vectors, and an erased record's gap is filled
 * by the last one, so each move must be matched by a table update. A measurement names its point
 * by id, while an observation names its keyframe by index. Merging and marking only flag points as
 * bad; cleanup then drops their measurements before it erases them. Values derived from the
 * geometry are cached against the version number.
 */
#include "slam/map/map.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <boost/make_shared.hpp>

#include "slam/tracking/relocalizer.h"
#include "vision/pose_matrix.h"

namespace slam {
namespace {

// Serial numbers of default-constructed maps; maps are made on several threads.
std::atomic<int> next_serial(0);

}  // namespace

Map::Map() {
  relocalizer = boost::make_shared<Relocalizer>();
  serial = next_serial.fetch_add(1);
}

Map::Map(const Map& other) { *this = other; }

Map& Map::operator=(const Map& other) {
  if (this == &other) return *this;
  // The cached up direction is not copied. Versions start at 1, so -1 matches none of them and the
  // first request in the copy computes it afresh.
  up_direction_version = -1;
  serial = other.serial;
  version = other.version;
  keyframe_added = other.keyframe_added;
  points = other.points;
  // The copied records are pointed at this map, so that none of them leads back to the source.
  for (Point& point : points) point.owner = this;
  cameras = other.cameras;
  for (Camera& camera : cameras) camera.owner = this;
  planes_version = other.planes_version;
  planes = other.planes;
  plane_normals = other.plane_normals;
  point_id_to_index = other.point_id_to_index;
  camera_id_to_index = other.camera_id_to_index;
  removed_camera_poses = other.removed_camera_poses;
  relocalizer = other.relocalizer;
  base_reference_frame = other.base_reference_frame;
  tracking_uses_up_direction = other.tracking_uses_up_direction;
  relocalization_uses_gravity = other.relocalization_uses_gravity;
  return *this;
}

Map::~Map() {}

int Map::point_index(int point_id) const {
  if (point_id < 0 || point_id >= static_cast<int>(point_id_to_index.size())) return -1;
  return point_id_to_index[point_id];
}

int Map::camera_index(int camera_id) const {
  if (camera_id < 0 || camera_id >= static_cast<int>(camera_id_to_index.size())) return -1;
  return camera_id_to_index[camera_id];
}

TooN::SE3<double> Map::camera_pose(int camera_id) const {
  const int index = camera_index(camera_id);
  if (index < 0) throw MapException("Camera no longer exist in the map");
  return cameras[index].pose;
}

TooN::Vector<3> Map::point_position(int point_id) const {
  const int index = point_index(point_id);
  if (index < 0) throw MapException("Point no longer exist in the map");
  return points[index].position;
}

int Map::add_camera(const Camera& camera) {
  // Tested before the append, so a refused keyframe leaves the map unchanged. With a limit of 2047
  // the highest index is 2046.
  if (cameras.size() >= static_cast<size_t>(kMaxCameras))
    throw MapException("Map::add_camera: the map holds the most keyframes a measurement can index");
  cameras.push_back(camera);
  return register_camera(static_cast<int>(cameras.size()) - 1);
}

int Map::register_camera(int index) {
  if (index < 0 || index >= static_cast<int>(cameras.size()))
    throw MapException("Map::register_camera: no keyframe at that index");
  if (index >= kMaxCameras)
    throw MapException("Map::add_camera: the map holds the most keyframes a measurement can index");
  Camera& camera = cameras[index];
  camera.owner = this;
  camera.set_index(index, false);
  // The table grows by one entry per registration and the id is that entry's position, so a
  // retired camera id is not issued again.
  camera_id_to_index.push_back(index);
  camera.id = static_cast<int>(camera_id_to_index.size()) - 1;
  return camera.id;
}

void Map::remove_camera(Camera& camera, const Camera* replacement) {
  camera.clear_measurements();

  if (removed_camera_poses.size() >= kRemovedPoseHistory) removed_camera_poses.pop_front();
  removed_camera_poses.push_back(camera.pose);

  // Keep one fixed keyframe as the gauge of the map.
  if (camera.fixed) {
    // When the keyframe leaving is the only fixed one, the role passes to the first keyframe, or
    // to the second when the first is the one leaving. A sole keyframe has no successor.
    bool other_fixed = false;
    for (const Camera& other : cameras)
      if (&other != &camera && other.fixed) other_fixed = true;
    if (!other_fixed) {
      if (camera.index != 0 && !cameras.empty())
        cameras[0].fixed = true;
      else if (cameras.size() > 1)
        cameras[1].fixed = true;
    }
  }

  // The reference points into the vector, so its id and index must be read before the slot is
  // overwritten below.
  camera_id_to_index[camera.id] = -1;
  const int slot = camera.index;
  if (replacement) {
    cameras[slot] = *replacement;
    register_camera(slot);
    // register_camera issued the id; the slot's table entry is the new one.
    return;
  }
  const int last = static_cast<int>(cameras.size()) - 1;
  if (slot != last) {
    cameras[slot] = std::move(cameras[last]);
    // The moved keyframe keeps its id and changes only its position.
    camera_id_to_index[cameras[slot].id] = slot;
    cameras[slot].set_index(slot, true);
  }
  cameras.pop_back();
}

int Map::add_point(const Point& point, int id) {
  const int table_size = static_cast<int>(point_id_to_index.size());
  // With -1 the id is the table's length, so gaps and retired ids are passed over. An explicit id
  // may lie beyond the end: with 3 entries, id 5 fills entries 3 and 4 with -1 and leaves 6
  // entries.
  if (id == -1) id = table_size;
  if (id < 0) throw MapException("Map::add_point: negative point id");
  if (id >= kMaxPointIds)
    throw MapException("Map::add_point: point id beyond the 16-bit range of a measurement");
  if (id < table_size && point_id_to_index[id] != -1)
    throw MapException("Map::add_point: point id already in use");
  points.push_back(point);
  points.back().owner = this;
  while (id >= static_cast<int>(point_id_to_index.size())) point_id_to_index.push_back(-1);
  point_id_to_index[id] = static_cast<int>(points.size()) - 1;
  points.back().id = id;
  return id;
}

void Map::merge_points(Point& staying, Point& merged) {
  if (&staying == &merged) return;
  staying.position = 0.5 * (staying.position + merged.position);
  if (!staying.normal && merged.normal) staying.normal = merged.normal;

  const auto by_camera = [](const MeasurementRef& a, const MeasurementRef& b) {
    return a.camera_index < b.camera_index;
  };
  std::sort(staying.observations.begin(), staying.observations.end(), by_camera);
  std::sort(merged.observations.begin(), merged.observations.end(), by_camera);

  // Positions in merged's list of the observations by cameras that do not see
  // `staying` (both lists sorted by camera index).
  std::vector<size_t> moving;
  // Both lists are sorted, so one forward pass suffices. If staying is seen by cameras 1 and 3 and
  // merged by 1, 2 and 4, the positions collected are 1 and 2, for cameras 2 and 4.
  size_t s = 0;
  for (size_t m = 0; m < merged.observations.size(); ++m) {
    const int camera = merged.observations[m].camera_index;
    while (s < staying.observations.size() && staying.observations[s].camera_index < camera) ++s;
    if (s == staying.observations.size() || staying.observations[s].camera_index != camera)
      moving.push_back(m);
  }

  // Going backwards keeps the earlier positions valid, because each removal fills its gap from the
  // end of the list. The observation leaves merged before the counts change and joins staying
  // after, so a keyframe is not counted against itself. In the example above, cameras 2 and 4 lose
  // one shared point when 4 moves and regain it when 2 follows.
  for (size_t k = moving.size(); k-- > 0;) {
    const MeasurementRef ref = merged.observations[moving[k]];
    measurement(ref).point_id = static_cast<uint16_t>(staying.id);
    merged.observations[moving[k]] = merged.observations.back();
    merged.observations.pop_back();
    // The keyframe stops sharing `merged` with its remaining observers and starts
    // sharing `staying` with the keyframes that see it, as adding the
    // measurement to `staying` afresh would count it.
    Camera& camera = camera_of(ref);
    for (const MeasurementRef& other : merged.observations)
      camera.change_shared_count(camera_of(other), -1);
    for (const MeasurementRef& other : staying.observations)
      camera.change_shared_count(camera_of(other), 1);
    staying.add_observation(ref);
    if (merged.observations.empty()) merged.mark_bad_once();
  }
  merged.mark_bad_once();
}

void Map::remove_bad_measurements() {
  for (Camera& camera : cameras) camera.remove_bad_measurements();
}

void Map::mark_weak_points() {
  for (Point& point : points) {
    // A kept point is passed over here however few observations it has.
    if (point.keep) continue;
    if (point.observations.size() < 2 || point.bad) {
      point.mark_bad_once();
      if (point.observations.size() == 1) measurement(point.observations[0]).set_outlier();
    }
  }
}

// The order matters: the first removal lowers the observation counts that the marking reads, and
// the second takes away the measurements of points just marked. Erasing comes last because it
// retires ids that measurements may still name.
void Map::cleanup() {
  remove_bad_measurements();
  mark_weak_points();
  remove_bad_measurements();
  erase_bad_points();
}

void Map::erase_bad_points() {
  size_t i = 0;
  while (i < points.size()) {
    if (!points[i].bad) {
      ++i;
      continue;
    }
    point_id_to_index[points[i].id] = -1;
    if (i + 1 == points.size()) {
      points.pop_back();
      break;
    }
    // The index stays where it is, so the point moved in is tested next and may be bad itself. The
    // last point is handled above, which avoids moving it onto itself.
    points[i] = std::move(points.back());
    points.pop_back();
    point_id_to_index[points[i].id] = static_cast<int>(i);
  }
}

void Map::scale(double factor) {
  for (Point& point : points) point.position *= factor;
  const float f = static_cast<float>(factor);
  for (Camera& camera : cameras) {
    // Scaling the centre c = −Rᵀt by the factor scales t by it too.
    camera.pose.get_translation() *= factor;
    for (Measurement& m : camera.measurements) {
      m.right_neighbour *= f;
      m.down_neighbour *= f;
    }
  }
  for (MapPlane& plane : planes) {
    plane.plane.point *= factor;
    plane.frame.get_translation() *= factor;
  }
  base_reference_frame.get_translation() *= factor;
  for (TooN::SE3<double>& pose : removed_camera_poses) pose.get_translation() *= factor;
  // Points and translations grow together, so image projections stay the same but depths do not;
  // the new version makes depths cached under the old one stale.
  ++version;
}

void Map::restart_version() {
  version = 1;
  up_direction_version = -1;
  // Zero lies below the restarted version, so the next plane update does not return early.
  planes_version = 0;
  for (Camera& camera : cameras) camera.mean_depth_version = -1;
}

const TooN::Vector<3>& Map::up_direction() {
  // An edit that leaves the version alone still gets the earlier direction.
  if (up_direction_version == version) return up_direction_cache;
  up_direction_cache = keyframe_up_direction();
  up_direction_version = version;
  return up_direction_cache;
}

TooN::Vector<3> Map::keyframe_up_direction() const {
  if (cameras.empty()) return TooN::Ones * std::numeric_limits<double>::quiet_NaN();
  TooN::Vector<3> sum = TooN::Zeros;
  // The inverse rotation takes gravity from the camera's axes to the world's, and subtracting it
  // turns down into up: with no rotation, (0, 9.8, 0) gives (0, -1, 0) after normalising.
  for (const Camera& camera : cameras) sum -= camera.pose.get_rotation().inverse() * camera.gravity_acceleration;
  return sum / std::sqrt(sum * sum);
}

// A frame with non-finite values is ignored and the former one stays in force.
void Map::adopt_base_reference_frame(const TooN::SE3<double>& frame) {
  if (vision::is_finite(frame)) base_reference_frame = frame;
}

}  // namespace slam
