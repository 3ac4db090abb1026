/*
 * Maintains the links between a keyframe, the map points it measures and the keyframes that see
 * the same points. A measurement of a live point is mirrored by an observation on that point,
 * which refers back by camera index and by position in measurements, so adding, removing or moving
 * either has to update both sides. Shared counts are keyed by camera id and held in both
 * keyframes' tables; changing one marks the sorted neighbour list stale until it is next
 * requested. The lookups go through owner, so the camera must belong to a map before most of these
 * methods are called.
 */
#include "slam/map/camera.h"

#include <algorithm>

#include <boost/make_shared.hpp>

#include "slam/map/map.h"

namespace slam {
namespace {

// Adds `delta` to camera's count for `other_id`, dropping an entry that reaches 0.
void add_to_count(Camera& camera, int other_id, int delta) {
  // insert returns the existing entry or a new one at 0, so both cases share one path. A count of
  // 1 with delta -1 is erased, which lets remove_from_map use the table's size as the number of
  // real neighbours.
  std::map<int, int>::iterator entry = camera.neighbours.insert(std::make_pair(other_id, 0)).first;
  entry->second += delta;
  if (entry->second == 0) camera.neighbours.erase(entry);
  camera.neighbour_list_valid = false;
}

}  // namespace

Camera::Camera(const TooN::SE3<double>& pose_, const vision::CameraModel& camera_model_,
               const boost::shared_ptr<SIFT::Pyramid>& pyramid_, bool fixed_,
               const TooN::Vector<3>& gravity_acceleration_, double time_stamp_)
    : pyramid(pyramid_),
      pose(pose_),
      camera_model(camera_model_),
      fixed(fixed_),
      id(-1),
      adjusted_free(false),
      adjusted_held(false),
      points_searched(false),
      time_stamp(time_stamp_),
      extra_1(-1),
      extra_2(-1),
      owner(nullptr),
      gravity_acceleration(gravity_acceleration_),
      mean_depth_version(-1),
      mean_depth_cache(0),
      score_value(0),
      is_virtual(false),
      index(Measurement::kNoIndex),
      neighbour_list_valid(false) {
  // A pyramid, when given, must reach at least level kThumbnailLevel, since that level is read
  // without a check.
  if (pyramid)
    thumbnail = boost::make_shared<RelocalizerTemplate>(pyramid->levels[kThumbnailLevel].image,
                                                        kThumbnailSigma);
}

TooN::Vector<3> Camera::centre() const { return camera_centre(pose); }

void Camera::change_shared_count(Camera& other, int delta) {
  add_to_count(*this, other.id, delta);
  add_to_count(other, id, delta);
}

// The result is reused until the owner's version changes, so an edit to poses or points shows up
// here only once that version has moved on.
double Camera::mean_depth() {
  if (mean_depth_version == owner->version) return mean_depth_cache;
  const TooN::Matrix<3> R = pose.get_rotation().get_matrix();
  const double tz = pose.get_translation()[2];
  double sum = 0;
  int count = 0;
  for (const Measurement& m : measurements) {
    const int point = owner->point_index(m.point_id);
    if (point < 0) continue;
    // Depth is the z coordinate in the camera frame, so only the rotation's third row and tz are
    // needed. With no rotation and tz = 2, a point at z = 3 has depth 5.
    sum += R[2] * owner->points[point].position + tz;
    ++count;
  }
  // No measurements: 0/0, a not-a-number that is cached like any other value.
  mean_depth_cache = sum / static_cast<double>(count);
  mean_depth_version = owner->version;
  return mean_depth_cache;
}

void Camera::collect_point_ids(std::vector<int>& ids) const {
  for (const Measurement& m : measurements) ids.push_back(m.point_id);
}

void Camera::rebuild_neighbour_list() {
  neighbour_list_cache.assign(neighbours.begin(), neighbours.end());
  // std::sort is not stable, so neighbours with equal counts come in no guaranteed order.
  std::sort(neighbour_list_cache.begin(), neighbour_list_cache.end(),
            [](const std::pair<int, int>& a, const std::pair<int, int>& b) {
              return a.second > b.second;
            });
}

// The reference points at the cache itself, so its contents change when a later call rebuilds the
// list.
const std::vector<std::pair<int, int> >& Camera::neighbour_list() {
  if (!neighbour_list_valid) rebuild_neighbour_list();
  neighbour_list_valid = true;
  return neighbour_list_cache;
}

int Camera::add_measurement(const Measurement& measurement) {
  // At most 65536 measurements puts the last position at 65535, the largest value the uint16_t
  // cast below can hold. All checks come before the first change, so a refusal leaves nothing half
  // done.
  if (!owner || measurements.size() >= static_cast<size_t>(kMaxMeasurements)) return -1;
  const int point_index = owner->point_index(measurement.point_id);
  if (point_index < 0) return -1;
  measurements.push_back(measurement);
  measurements.back().set_camera_index(index);
  const int result = static_cast<int>(measurements.size()) - 1;
  Point& point = owner->points[point_index];
  // The counts are raised before this camera's own observation is added; in the other order the
  // camera would become its own neighbour.
  for (const MeasurementRef& ref : point.observations)
    change_shared_count(owner->cameras[ref.camera_index], 1);
  point.add_observation(MeasurementRef(static_cast<uint16_t>(index), static_cast<uint16_t>(result)));
  return result;
}

void Camera::remove_bad_measurements() {
  owner->notify_changed();
  size_t i = 0;
  while (i < measurements.size()) {
    const Measurement& m = measurements[i];
    if (!m.is_outlier()) {
      ++i;
      continue;
    }
    const int point_index = owner->point_index(m.point_id);
    if (point_index >= 0) {
      Point& point = owner->points[point_index];
      const size_t before = point.observations.size();
      point.remove_observation(m.camera_index());
      // Counts drop only if an observation really went away; otherwise the tables would fall below
      // the number of points actually shared.
      if (point.observations.size() < before)
        for (const MeasurementRef& ref : point.observations)
          change_shared_count(owner->cameras[ref.camera_index], -1);
    }
    // The last measurement fills the gap and its point is told the new position. With five
    // measurements and an outlier at 1, measurement 4 moves to 1; i stays at 1 so that the moved
    // one is tested as well.
    const size_t last = measurements.size() - 1;
    if (i != last) {
      measurements[i] = measurements[last];
      const Measurement& moved = measurements[i];
      const int moved_point = owner->point_index(moved.point_id);
      if (moved_point >= 0)
        owner->points[moved_point].replace_measurement_index(moved.camera_index(),
                                                             static_cast<int>(i));
    }
    measurements.pop_back();
  }
  owner->notify_changed();
}

// The other cameras lose their whole entry for this one instead of a count at a time, since no
// shared point remains. This camera's own neighbours table is left as it was.
void Camera::clear_measurements() {
  for (const Measurement& m : measurements) {
    const int point_index = owner->point_index(m.point_id);
    if (point_index < 0) continue;
    Point& point = owner->points[point_index];
    point.remove_observation(index);
    for (const MeasurementRef& ref : point.observations) {
      Camera& other = owner->cameras[ref.camera_index];
      if (other.neighbours.erase(id) > 0) other.neighbour_list_valid = false;
    }
  }
  measurements.clear();
}

void Camera::set_index(int new_index, bool rewrite) {
  // Observations still carry the old index and are found by it, so it has to be saved before being
  // overwritten. Without rewrite, the flag words and observations are left for the caller to bring
  // into line.
  const int old_index = index;
  index = new_index;
  if (!rewrite) return;
  for (Measurement& m : measurements) {
    m.set_camera_index(new_index);
    const int point_index = owner->point_index(m.point_id);
    if (point_index >= 0) owner->points[point_index].replace_camera_index(old_index, new_index);
  }
}

void Camera::update_score(const std::vector<TooN::Vector<3, float> >& camera_centres) {
  float sum = 0;
  for (const Measurement& m : measurements) {
    if (m.is_outlier()) continue;
    const int point_index = owner->point_index(m.point_id);
    if (point_index < 0) continue;
    const Point& point = owner->points[point_index];
    if (point.excluded || point.bad) continue;
    sum += point.observation_weight(index, camera_centres);
  }
  // Stored only once the sum is complete; a camera with no qualifying measurement scores 0.
  score_value = sum;
}

void Camera::reproject_measurements() {
  // Inverted once, since all the measurements share this pose. A measurement whose point has left
  // the map keeps its old values.
  const TooN::SE3<double> inverse_pose = pose.inverse();
  for (Measurement& m : measurements) {
    const int point_index = owner->point_index(m.point_id);
    if (point_index < 0) continue;
    project_measurement(m, inverse_pose, pose, owner->points[point_index], camera_model);
  }
}

bool Camera::remove_from_map() {
  if (fixed) return false;
  for (const std::pair<const int, int>& entry : neighbours) {
    const int neighbour = owner->camera_index(entry.first);
    // Counts are symmetric, so a neighbour with a single entry has only this camera. In a chain
    // A-B-C, B cannot be removed because A would be isolated, while A can because B still has C.
    if (neighbour >= 0 && owner->cameras[neighbour].neighbours.size() == 1) return false;
  }
  owner->remove_camera(*this, nullptr);
  return true;
}

}  // namespace slam
