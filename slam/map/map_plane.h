// The planes of a map and the detector that maintains them.
//
// slam::MapPlane is one plane of the scene: a geometric plane (point and unit
// normal), the ids of its member points, and its frame, an SE3 whose rotation has
// the columns x = reference axis (in the plane), y = normal, z = x × y and whose
// translation is the plane point. The first plane of a map is the reference plane
// of the whole system: its frame becomes the map's base reference frame.
//
// slam::PlaneFinder belongs to one slam::Map and works on that map's own
// containers (bound by pointer at construction). find_planes re-evaluates the
// existing planes (refit, re-collect members within `update_distance`, drop planes
// that lost support or drifted out of the horizontal/vertical bands) and then
// searches the unclaimed points for new ones with slam::PlaneEstimate. The first
// plane may have any orientation, but when gravity is known a tilted plane is
// taken first only if its points are one surface (see map_plane.cpp). It is used
// only by the thread that owns its map at the time; nothing is locked.
#ifndef ORBWEAVE_SLAM_MAP_MAP_PLANE_H
#define ORBWEAVE_SLAM_MAP_MAP_PLANE_H

#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/optional.hpp>

#include "vision/plane.h"

namespace slam {

class Camera;
class Point;

class MapPlane {
 public:
  // No members, both flags clear, identity rotation, zero translation; the
  // point, normal and axis are filled in by the creator.
  MapPlane();

  // Frame from the normal n and the reference axis a:
  //   b = normalise(n × a), x = normalise(b × n), R = [x | n | −b],
  // cleaned by vision::orthonormalize_rotation; then normal = R·e_y and
  // reference_axis = R·e_x. A rotation that comes out not-a-number is not
  // adopted: the frame, normal and axis stay as they were.
  void update_frame();
  // Takes the frame over: normal = R·e_y, point = t, reference_axis = R·e_x.
  void set_pose(const TooN::SE3<double>& pose);
  // As update_frame, with w = normalise(a × n), x = n × w, R = [x | n | w].
  void align_to_normal();

  vision::Plane plane;
  std::vector<int> members;
  bool locked;
  bool removed;
  TooN::Vector<3> reference_axis;
  TooN::SE3<double> frame;

 private:
  // Cleans R and adopts it with the plane point as the frame, unless it is
  // not a rotation.
  void adopt_rotation(TooN::Matrix<3> rotation);
};

class PlaneFinder {
 public:
  PlaneFinder(std::vector<MapPlane>* planes,
              std::vector<boost::optional<TooN::Vector<3> > >* plane_normals,
              std::vector<Point>* points, std::vector<Camera>* cameras,
              std::vector<int>* point_id_to_index);

  // Re-evaluates the existing planes and searches for new ones; `direction` is
  // the map's downward direction. The frame number is accepted and not used.
  void find_planes(const TooN::Vector<3>& direction, int frame_number);
  // Removes all planes and empties `in_plane`.
  void clear();
  // Appends a plane (locked when `lock` is set) with the hint's point and normal
  // and, as members, every point not in another plane within `distance` of it
  // (inclusive); its frame comes from align_to_normal with `reference_axis`.
  void add_plane_from_hint(const vision::Plane& hint, const TooN::Vector<3>& reference_axis,
                           double distance, bool lock);
  // Replaces all planes by one locked plane without members with that frame.
  void reset_to_frame(const TooN::SE3<double>& frame);

  int min_kept_members;
  int min_first_plane_points;
  int min_next_plane_points;
  double update_distance;
  double search_distance;
  std::vector<MapPlane>* planes;
  std::vector<boost::optional<TooN::Vector<3> > >* plane_normals;
  std::vector<Point>* points;
  std::vector<Camera>* cameras;
  std::vector<int>* point_id_to_index;
  // Indexed by point id: 1 for a member of some plane.
  std::vector<int> in_plane;

 private:
  // The work list of one find_planes call: one entry per unclaimed point.
  struct Candidates {
    std::vector<TooN::Vector<3> > positions;
    std::vector<int> ids;
    // Unit sum of the unit vectors from the point to its observers' centres;
    // zero for a point without observations.
    std::vector<TooN::Vector<3> > view_directions;
    std::vector<char> claimed;

    size_t size() const { return ids.size(); }
    // Removes the claimed entries: each is replaced by the last entry.
    void compact();
  };

  void build_candidates(Candidates& candidates) const;
  // The plane slam::PlaneEstimate finds among the candidates (in the band
  // around `down` when one is given) with at least `required` of them within
  // `search_distance` after drop_distant_members; those go to `collected`.
  bool estimate_plane(const Candidates& candidates, const TooN::Vector<3>& down, int required,
                      const NormalBand* band, vision::Plane& plane, std::vector<int>& collected) const;
  // The first plane of a map whose downward direction (unit) is known: the
  // best plane of all when it lies in the new planes' band or its points are
  // one surface, else the best plane in the band, else the best of all.
  bool estimate_first_plane(const Candidates& candidates, const TooN::Vector<3>& down, int required,
                            vision::Plane& plane, std::vector<int>& collected) const;
  // Whether the indexed candidates lie at their noise from the plane, as the
  // points of one surface do, rather than spread across the inlier distance.
  bool is_one_surface(const Candidates& candidates, const std::vector<int>& indices,
                      const vision::Plane& plane) const;
  // The indexed candidates become the plane's members, flagged in `in_plane`
  // and claimed; release_members undoes that and leaves no members.
  void claim_members(MapPlane& plane, Candidates& candidates, const std::vector<int>& indices);
  void release_members(MapPlane& plane, Candidates& candidates, const std::vector<int>& indices);
  // An existing plane's members afresh: the unclaimed candidates within
  // `update_distance` of it, after drop_distant_members, go to `collected`
  // and are claimed; false, claiming nothing, when fewer than
  // `min_kept_members` remain.
  bool gather_members(MapPlane& plane, Candidates& candidates, std::vector<int>& collected);
  void update_existing_planes(Candidates& candidates, const TooN::Vector<3>& down);
  void detect_new_planes(Candidates& candidates, const TooN::Vector<3>& down);
  // Least-squares refit of the plane over the candidates; an empty list or a
  // failed fit leaves the plane unchanged.
  void refit_plane(MapPlane& plane, const Candidates& candidates,
                   const std::vector<int>& indices);
  // Keeps the indices whose squared distance s_i to the plane point satisfies
  // s_i <= mean + 0.5·stddev, trimming the far ends of the plane's extent.
  void drop_distant_members(std::vector<int>& indices, const Candidates& candidates,
                            const vision::Plane& plane) const;
  // Indices of the candidates strictly within `distance` of the plane (skipping
  // claimed ones when `unclaimed_only`).
  void collect_near(std::vector<int>& indices, const Candidates& candidates,
                    const vision::Plane& plane, double distance, bool unclaimed_only) const;
  void write_plane_normals(const MapPlane& plane);
  void set_in_plane(int id, int value);

  // Scratch reused across calls.
  std::vector<int> indices_;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAP_MAP_PLANE_H
