// The sparse SLAM map.
//
// slam::Map holds the keyframes (slam::Camera) and 3-D points (slam::Point) by
// value in vectors, with id tables that let other code name them by stable ids
// (ids are issued in increasing order and never reused; a removed record leaves
// −1 in its table entry), the poses of the last removed keyframes, the detected
// planes with the base reference frame, and the map's relocalizer.
//
// Invariants kept by every operation:
//   - points[point_id_to_index[p.id]] is p and cameras[camera_id_to_index[c.id]]
//     is c, with c.index its position; every record's owner is this map;
//   - every measurement of camera i carries i in its flag word, and the point it
//     names lists the observation (i, position of the measurement);
//   - neighbour tables are symmetric and count the points two keyframes share.
// Record formats bound the map: point ids stay below 65536 (16 bits in a
// measurement) and camera indices below 2047 (11 bits, 0x7ff meaning none);
// operations that would break either throw slam::MapException.
//
// A copy is deep except for the keyframes' pyramid and thumbnail handles and the
// relocalizer, which copies share. Derived values (up direction, planes, each
// keyframe's mean depth) are cached against `version`, which the map's users
// raise after they change it; no operation of the map raises it except scale,
// and only restart_version sets it back.
//
// Threading: the map has no lock. One thread at a time may change it and no
// thread may read or copy it meanwhile; the mapper changes a private working map
// and publishes copies, always held through boost::shared_ptr<slam::Map>.
#ifndef ORBWEAVE_SLAM_MAP_MAP_H
#define ORBWEAVE_SLAM_MAP_MAP_H

#include <deque>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "slam/map/camera.h"
#include "slam/map/map_plane.h"
#include "slam/map/point.h"
#include "vision/plane.h"

namespace slam {

class Relocalizer;

// Error of the map's checked operations; carries a static message.
class MapException : public std::exception {
 public:
  explicit MapException(const char* message) : message_(message) {}
  const char* what() const noexcept override { return message_; }

 private:
  const char* message_;
};

class Map {
 public:
  // Most poses kept in removed_camera_poses.
  static const size_t kRemovedPoseHistory = 10;
  // Point ids must fit the 16-bit id of a measurement.
  static const int kMaxPointIds = 65536;
  // Camera indices must fit the 11-bit index of a measurement (0x7ff is "none").
  static const int kMaxCameras = 0x7ff;

  // An empty map with its own relocalizer (which starts its worker thread) and the
  // next serial number of the process.
  Map();
  // A deep copy sharing the source's relocalizer and serial.
  Map(const Map& other);
  Map& operator=(const Map& other);
  ~Map();

  // ---- Lookups (unchecked: ids, indices and references must be live) ----
  Camera& camera(int camera_id) { return cameras[camera_id_to_index[camera_id]]; }
  const Camera& camera(int camera_id) const { return cameras[camera_id_to_index[camera_id]]; }
  Camera& camera_of(const MeasurementRef& ref) { return cameras[ref.camera_index]; }
  const Camera& camera_of(const MeasurementRef& ref) const { return cameras[ref.camera_index]; }
  Measurement& measurement(const MeasurementRef& ref) {
    return cameras[ref.camera_index].measurements[ref.measurement_index];
  }
  const Measurement& measurement(const MeasurementRef& ref) const {
    return cameras[ref.camera_index].measurements[ref.measurement_index];
  }
  // Index of a live point id, or −1 for ids that are negative, past the table or
  // retired.
  int point_index(int point_id) const;
  // Index of a live camera id, or −1 likewise.
  int camera_index(int camera_id) const;

  // ---- Checked lookups: throw MapException for an id that is not live ----
  TooN::SE3<double> camera_pose(int camera_id) const;
  TooN::Vector<3> point_position(int point_id) const;

  // ---- Editing ----
  // Appends a copy of the keyframe and issues it the next camera id (returned).
  // Throws MapException when the map already holds kMaxCameras keyframes.
  int add_camera(const Camera& camera);
  // Issues the next id to the camera stored at `index` (owner and index set).
  // Throws MapException when there is no camera at `index` or the index is past
  // what a measurement can hold.
  int register_camera(int index);
  // Removes a keyframe of this map: its observations leave their points, it
  // leaves the other keyframes' neighbour tables, its pose joins the history, its
  // id is retired, and the last keyframe moves into its slot, or the replacement
  // record (with a new id) takes the slot when given. The reference is invalid
  // afterwards.
  void remove_camera(Camera& camera, const Camera* replacement);
  // Appends a copy of the point under the given id (−1: the next free id) and
  // returns the id. Throws MapException for an id that is negative (other than
  // −1), in use, or beyond the 16-bit id range.
  int add_point(const Point& point, int id);
  // Merges `merged` into `staying` (midpoint position; a missing normal taken
  // over; observations of keyframes that do not see `staying` moved to it, with
  // the shared counts of the keyframes following) and marks `merged` bad.
  void merge_points(Point& staying, Point& merged);
  // Removes outlier measurements, marks points with fewer than two observations
  // bad (unless kept), removes their measurements and erases the bad points.
  void cleanup();
  // Erases the points marked bad (the last point moves into each gap).
  void erase_bad_points();
  // Camera::remove_bad_measurements on every keyframe in index order.
  void remove_bad_measurements();
  // The marking step of cleanup on its own.
  void mark_weak_points();
  // Scales every length of the map by `factor` (positions, translations,
  // measurement neighbours, planes, base reference frame, removed poses) and
  // raises `version`.
  void scale(double factor);
  // Called by editors around their edits; does nothing.
  void notify_changed() {}
  // Sets `version` back to 1, for a map that begins its life as a finished
  // whole (the stereo initialisation's), and drops every value cached against
  // an earlier version: a later version of the same number would take the
  // value for its own (a keyframe's mean depth from before a rescaling, say).
  void restart_version();

  // The normalised sum over the keyframes of −(Rᵀ·g), cached per version;
  // not-a-number components for a map without keyframes.
  const TooN::Vector<3>& up_direction();
  // The same value computed afresh, leaving the cache alone (for readers on
  // other threads).
  TooN::Vector<3> keyframe_up_direction() const;

  // ---- Queries (map_queries.cpp) ----
  // Index of the keyframe nearest (by centre) to the pose among those whose
  // optical axis has a dot product of at least `min_axis_dot` with the pose's,
  // skipping virtual keyframes unless asked; −1 when none. The squared distance
  // (the largest finite double when none) goes to `distance_squared` if given.
  int find_nearest_camera(const TooN::SE3<double>& pose, double min_axis_dot,
                          double* distance_squared, bool include_virtual) const;
  // Index into removed_camera_poses of the pose nearest to `pose`, or −1.
  int find_nearest_removed_pose(const TooN::SE3<double>& pose, double* distance_squared) const;
  // The point's measurement in its observing keyframe nearest to the pose; null
  // for a point without observations (or an id that is not live).
  const Measurement* find_nearest_measurement(int point_id, const TooN::SE3<double>& pose) const;
  // Ids of the up to `count` keyframes nearest (by centre) to the given keyframe
  // whose view overlap with it (ray_angle_ok) is at least `min_overlap`, leaving
  // out the given keyframe and the excluded ids.
  std::set<int> find_neighbour_cameras(int camera_id, unsigned int count,
                                       const std::set<int>& excluded, double min_overlap) const;
  // Mean and population standard deviation of the points' distances from their
  // centroid.
  std::pair<double, double> point_distance_stats() const;
  // Mean point position; zero without points.
  TooN::Vector<3> point_centroid() const;
  // Bytes held by points, keyframes, id tables and history (capacities only).
  int memory_usage() const;
  // Bytes of the map, optionally with the keyframes' images and corner lists.
  int memory_estimate(bool include_images) const;
  // "[" + 16 values per keyframe (rotation of `transform` times the keyframe's
  // camera-to-world pose, row major) + "]", values formatted with %g.
  void dump_camera_poses(std::vector<char>& out, const TooN::SE3<double>& transform) const;
  // "[" + x,y,z of matrix·position per point + "]".
  void dump_point_positions(std::vector<char>& out, const TooN::Matrix<3, 3>& matrix) const;
  // Candidate order of find_neighbour_cameras: smaller squared distance first.
  static bool closer_candidate(const std::pair<int, double>& a, const std::pair<int, double>& b) {
    return a.second < b.second;
  }

  // ---- Planes (map_plane.cpp) ----
  bool has_planes() const { return !planes.empty(); }
  boost::optional<vision::Plane> dominant_plane() const;
  boost::optional<TooN::SE3<double> > plane_frame() const;
  boost::optional<MapPlane> first_plane() const;
  // Re-detects the planes along the map's downward direction when the map changed
  // since the last detection; the first plane's frame becomes the base reference
  // frame. A map without keyframes or points loses its planes (with a message on
  // standard output).
  void update_planes(int frame_number);
  void clear_planes();
  // One locked plane with the base reference frame replaces all planes.
  void reset_planes_to_frame();
  // Appends the plane of the hint (see PlaneFinder::add_plane_from_hint); when it
  // is the only plane, its frame becomes the base reference frame.
  void detect_planes_from(const vision::Plane& hint, const TooN::Vector<3>& reference_axis,
                          double distance, bool lock);

  int serial;  // set by both constructors
  int version = 1;
  bool keyframe_added = false;
  std::vector<Point> points;
  std::vector<Camera> cameras;
  std::vector<MapPlane> planes;
  std::vector<boost::optional<TooN::Vector<3> > > plane_normals;
  std::vector<int> point_id_to_index;
  std::vector<int> camera_id_to_index;
  std::deque<TooN::SE3<double> > removed_camera_poses;
  boost::shared_ptr<Relocalizer> relocalizer;
  TooN::Vector<3> up_direction_cache = TooN::Zeros;
  int up_direction_version = -1;
  bool tracking_uses_up_direction = false;
  bool relocalization_uses_gravity = false;
  TooN::SE3<double> base_reference_frame;
  int planes_version = 0;
  // Bound to this map's own containers, also in copies.
  PlaneFinder plane_finder{&planes, &plane_normals, &points, &cameras, &point_id_to_index};

 private:
  // Adopts a frame as the base reference frame unless it holds non-finite values.
  void adopt_base_reference_frame(const TooN::SE3<double>& frame);
};

// The pose as 16 row-major values of its 4x4 matrix [R t; 0 0 0 1].
std::vector<double> se3_to_row_major(const TooN::SE3<double>& pose);

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAP_MAP_H
