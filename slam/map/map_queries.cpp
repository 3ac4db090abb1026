// Read-only queries and statistics of slam::Map.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "slam/map/map.h"
#include "vision/numeric.h"
#include "vision/pyramid.h"
#include "vision/triangulation.h"

namespace slam {
namespace {

// Answers nearest-keyframe, neighbour, spread, memory and text-dump questions about a map without
// changing it. The nearest searches give nearest_centre a count, a query centre and a lambda for
// the i-th centre, and get back an index. Point and camera ids are first turned into indices, and
// an unknown id yields null or an empty set. Both dumps write numbers that each end in a comma and
// leave it to close_dump to finish the list.
double distance_squared(const TooN::Vector<3>& a, const TooN::Vector<3>& b) {
  const TooN::Vector<3> d = a - b;
  return d * d;
}

// Bytes of a keyframe pyramid: its level images, half of each level's corner
// range (rounded down to a multiple of 4) and its two corner lists.
size_t pyramid_bytes(const SIFT::Pyramid& pyramid) {
  size_t bytes = 0;
  for (const SIFT::Pyramid::Level& level : pyramid.levels) {
    bytes += static_cast<size_t>(level.image.width) * level.image.height;
    const size_t corner_bytes = static_cast<size_t>(level.corners_end - level.corners_begin) *
                                sizeof(SIFT::DetectedCorner);
    // Halving comes before the rounding: 30 bytes of corners give 15, counted as 12.
    bytes += (corner_bytes / 2) & ~static_cast<size_t>(3);
  }
  bytes += (pyramid.corners.size() + pyramid.fast_corners.size()) * sizeof(SIFT::DetectedCorner);
  return bytes;
}

// Replaces the trailing comma of a dump by "]", or closes an empty one.
void close_dump(std::vector<char>& out) {
  // More than one character means an entry follows the opening bracket, so the last character is a
  // comma and can be overwritten. A lone bracket must be kept, giving "[]".
  if (out.size() > 1)
    out.back() = ']';
  else
    out.push_back(']');
}

}  // namespace

int Map::find_nearest_camera(const TooN::SE3<double>& pose, double min_axis_dot,
                             double* distance_out, bool include_virtual) const {
  const TooN::Vector<3> axis = optical_axis(pose);
  double best;
  const int result = nearest_centre(
      static_cast<int>(cameras.size()), camera_centre(pose), [this](int i) { return cameras[i].centre(); },
      [&](int i) {
        const Camera& camera = cameras[i];
        // The threshold is a cosine when the axes have unit length: 0.5 admits keyframes looking
        // up to 60 degrees away from the query.
        return (include_virtual || !camera.is_virtual) &&
               optical_axis(camera.pose) * axis >= min_axis_dot;
      },
      best);
  if (distance_out) *distance_out = best;
  return result;
}

int Map::find_nearest_removed_pose(const TooN::SE3<double>& pose, double* distance_out) const {
  double best;
  const int result = nearest_centre(static_cast<int>(removed_camera_poses.size()), camera_centre(pose),
                                    [this](int i) { return camera_centre(removed_camera_poses[i]); }, best);
  if (distance_out) *distance_out = best;
  return result;
}

const Measurement* Map::find_nearest_measurement(int point_id, const TooN::SE3<double>& pose) const {
  const int index = point_index(point_id);
  if (index < 0) return nullptr;
  const std::vector<MeasurementRef>& observations = points[index].observations;
  double best;
  const int nearest = nearest_centre(static_cast<int>(observations.size()), camera_centre(pose),
                                     [&](int k) { return camera_of(observations[k]).centre(); }, best);
  // The pointer refers to the object measurement() returns a reference to, not to a copy, so it
  // must not be kept beyond that object's life.
  return nearest >= 0 ? &measurement(observations[nearest]) : nullptr;
}

// Filters the keyframes by overlap first and ranks the survivors by distance, so fewer than
// `count` may come back. The set is ordered by id; the order of distance is lost.
std::set<int> Map::find_neighbour_cameras(int camera_id, unsigned int count,
                                          const std::set<int>& excluded,
                                          double min_overlap) const {
  std::set<int> result;
  const int reference_index = camera_index(camera_id);
  if (reference_index < 0) return result;
  const Camera& reference = cameras[reference_index];
  const TooN::Vector<3> reference_centre = reference.centre();
  std::vector<std::pair<int, double> > candidates;
  candidates.reserve(cameras.size());
  for (size_t i = 0; i < cameras.size(); ++i) {
    const Camera& camera = cameras[i];
    // The reference is skipped by its index, the excluded keyframes by their ids; the two must not
    // be mixed.
    if (static_cast<int>(i) == reference_index || excluded.count(camera.id)) continue;
    if (ray_angle_ok(camera.pose, reference.pose, camera.camera_model) < min_overlap) continue;
    candidates.push_back(std::make_pair(camera.id, distance_squared(camera.centre(), reference_centre)));
  }
  // Clamping keeps begin + kept within the list: with count 5 and 3 candidates, all 3 are taken.
  const size_t kept = std::min<size_t>(count, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + kept, candidates.end(),
                    &Map::closer_candidate);
  for (size_t i = 0; i < kept; ++i) result.insert(candidates[i].first);
  return result;
}

TooN::Vector<3> Map::point_centroid() const {
  TooN::Vector<3> sum = TooN::Zeros;
  // No points give the zero vector and avoid a division by zero. Points marked bad count like the
  // others.
  if (points.empty()) return sum;
  for (const Point& point : points) sum += point.position;
  return sum / static_cast<double>(points.size());
}

std::pair<double, double> Map::point_distance_stats() const {
  const TooN::Vector<3> centroid = point_centroid();
  vision::RunningStats stats;
  // The root is taken per point because the mean and deviation are those of distances, not of
  // squared distances.
  for (const Point& point : points) stats.add(std::sqrt(distance_squared(point.position, centroid)));
  return std::make_pair(stats.mean, stats.stddev());
}

// Counts vectors by capacity, so reserved but unused room is included. Keyframe pyramids are left
// out; memory_estimate can add them.
int Map::memory_usage() const {
  size_t bytes = 0;
  for (const Point& point : points) bytes += point.observations.capacity() * sizeof(MeasurementRef);
  bytes += points.capacity() * sizeof(Point);
  for (const Camera& camera : cameras) {
    bytes += camera.measurements.capacity() * sizeof(Measurement);
    bytes += camera.neighbour_list_cache.capacity() * sizeof(std::pair<int, int>);
    bytes += camera.neighbours.size() * 16;
  }
  bytes += cameras.capacity() * sizeof(Camera);
  bytes += (point_id_to_index.capacity() + camera_id_to_index.capacity()) * sizeof(int);
  // Twelve doubles are 96 bytes, the figure memory_estimate uses for each removed pose.
  bytes += removed_camera_poses.size() * 12 * sizeof(double);
  return static_cast<int>(bytes);
}

int Map::memory_estimate(bool include_images) const {
  size_t bytes = sizeof(Map);
  // Observations count by size here, not by capacity as in memory_usage, so the two totals differ
  // for the same map.
  for (const Point& point : points) bytes += sizeof(Point) + 8 * point.observations.size();
  for (const Camera& camera : cameras) {
    const size_t measurement_bytes = camera.measurements.capacity() * sizeof(Measurement);
    if (!include_images) {
      bytes += sizeof(Camera) + measurement_bytes;
      continue;
    }
    bytes += 936 + measurement_bytes;
    // A pyramid shared by several keyframes is counted once for each of them.
    if (camera.pyramid) bytes += pyramid_bytes(*camera.pyramid);
  }
  bytes += (point_id_to_index.size() + camera_id_to_index.size()) * sizeof(int);
  bytes += removed_camera_poses.size() * 96;
  return static_cast<int>(bytes);
}

void Map::dump_camera_poses(std::vector<char>& out, const TooN::SE3<double>& transform) const {
  out.clear();
  out.push_back('[');
  const TooN::SO3<double>& rotation = transform.get_rotation();
  for (const Camera& camera : cameras) {
    // Only the rotation of `transform` is applied, to the inverse of the keyframe's pose; its
    // translation is dropped.
    const std::vector<double> v = se3_to_row_major(TooN::SE3<double>(rotation, TooN::Vector<3>(TooN::Zeros)) * camera.pose.inverse());
    // With %g a number takes at most 13 characters, as in -1.23457e-308, so 16 of them with commas
    // need 224 and fit. Adding numbers or precision means resizing this.
    char buffer[256];
    const int n = std::snprintf(
        buffer, sizeof buffer, "%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,%g,", v[0], v[1], v[2],
        v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15]);
    // snprintf returns the length it wanted to write, which can exceed the buffer; the clamp stops
    // the copy before the terminating zero.
    out.insert(out.end(), buffer, buffer + std::min<int>(n, sizeof buffer - 1));
  }
  close_dump(out);
}

void Map::dump_point_positions(std::vector<char>& out, const TooN::Matrix<3, 3>& matrix) const {
  out.clear();
  out.push_back('[');
  for (const Point& point : points) {
    // The matrix acts about the map's origin and no translation is added. Entries follow the order
    // of `points`, bad ones included, and carry no ids.
    const TooN::Vector<3> p = matrix * point.position;
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%g,%g,%g,", p[0], p[1], p[2]);
    out.insert(out.end(), buffer, buffer + std::min<int>(n, sizeof buffer - 1));
  }
  close_dump(out);
}

std::vector<double> se3_to_row_major(const TooN::SE3<double>& pose) {
  const TooN::Matrix<3> R = pose.get_rotation().get_matrix();
  const TooN::Vector<3>& t = pose.get_translation();
  std::vector<double> v;
  v.reserve(16);
  // Each pass writes one row of [R | t], which puts the translation at indices 3, 7 and 11; the
  // row 0 0 0 1 completes the 16 values dump_camera_poses reads.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) v.push_back(R[i][j]);
    v.push_back(t[i]);
  }
  v.push_back(0);
  v.push_back(0);
  v.push_back(0);
  v.push_back(1);
  return v;
}

}  // namespace slam
