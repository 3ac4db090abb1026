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
// plane, which the world frame sits on, is chosen by estimate_first_plane on
// each point's own uncertainty, not on a distance in the map's unit, and is
// settled again on the points within their own noise of it on every pass, or
// found again where that gives a tighter plane on its own points or one of
// more support (gather_first_members); it may have any orientation. It is
// used only by the thread that owns its map at the time; nothing is locked.
#ifndef ORBWEAVE_SLAM_MAP_MAP_PLANE_H
#define ORBWEAVE_SLAM_MAP_MAP_PLANE_H

#include <limits>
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
  // Whether `spread` says its points lie across a slab rather than at their
  // noise about a surface (more than one of their deviations); false for a
  // spread that is not a number.
  bool is_slab() const;

  vision::Plane plane;
  std::vector<int> members;
  bool locked;
  bool removed;
  // For the first plane, the robust spread of its points' distances from it
  // in their own deviations when it was last settled: a surface's points lie
  // at their noise (about 1 or less), a slab's spread across the window. Not a
  // number for the other planes and for planes not found on the points.
  double spread;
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
    // The point's standard deviations across and along its view direction:
    // its depth times the pixel noise over its observers' focal length, and
    // that over the sine of the parallax of their rays; infinite for a point
    // without observations.
    std::vector<double> sigma_across;
    std::vector<double> sigma_ray;
    std::vector<char> claimed;

    size_t size() const { return ids.size(); }
    // The normal, or its opposite, whichever faces the keyframes that see
    // the indexed candidates.
    TooN::Vector<3> facing_observers(const TooN::Vector<3>& normal, const std::vector<int>& indices) const {
      TooN::Vector<3> view_sum = TooN::Zeros;
      for (int i : indices) view_sum += view_directions[static_cast<size_t>(i)];
      return normal * view_sum < 0 ? TooN::Vector<3>(-normal) : normal;
    }
    // The variance of candidate i's position along the unit `normal`.
    double variance_along(size_t i, const TooN::Vector<3>& normal) const {
      const double c = view_directions[i] * normal;
      return sigma_ray[i] * sigma_ray[i] * c * c + sigma_across[i] * sigma_across[i] * (1 - c * c);
    }
    // The squared distance of candidate i from the plane in its deviations
    // along the plane's normal; infinite for a point without deviations.
    double squared_deviation(size_t i, const vision::Plane& plane) const {
      const double variance = variance_along(i, plane.normal);
      if (!(variance < std::numeric_limits<double>::infinity())) return std::numeric_limits<double>::infinity();
      const double d = plane.signed_distance(positions[i]);
      return d * d / variance;
    }
    // Removes the claimed entries: each is replaced by the last entry.
    void compact();
  };

  void build_candidates(Candidates& candidates) const;
  // The plane slam::PlaneEstimate finds among the candidates (in the band
  // around `down` when one is given) with at least `required` of them within
  // `search_distance` after drop_distant_members; those go to `collected`.
  bool estimate_plane(const Candidates& candidates, const TooN::Vector<3>& down, int required,
                      const NormalBand* band, vision::Plane& plane, std::vector<int>& collected) const;
  // A plane found on the points' own deviations: its support (each point
  // within kInlierSigmas of its deviations along the normal adds 1 − e²/k²,
  // e its distance in deviations) and those points, the inliers.
  struct FirstPlaneFit {
    vision::Plane plane;
    double support = 0;
    // 1.4826 times the median deviation of the support's points: a surface's
    // points lie at their noise, a slab's spread across the window.
    double spread = 0;
    std::vector<int> inliers;
    bool found = false;
  };
  // The first plane of a map; `down` is the unit downward direction, not a
  // number when gravity is unknown. The plane of most support over all the
  // candidates (planes through three of them, refined); with gravity, also
  // the band's plane (fit_band_plane: level planes through one candidate,
  // upright ones through two, refined within their half of the band):
  //  - without gravity, the plane of most support;
  //  - the band's plane when the plane of most support lies in the band,
  //    unless that plane holds more support at no wider spread, when it is
  //    taken itself: the band's searches start from exactly level or upright
  //    planes, and on a surface sloping a few degrees (a board on the desk,
  //    inside the band) they may settle on a slab through it and the desk;
  //  - the tilted plane of most support when its support is at least 1.25
  //    times the band plane's (each point counted for the nearer of the two)
  //    and the spread of its points' deviations at most 2.5 times the band
  //    plane's (plus 0.05): a surface, not a slab, that holds clearly more of
  //    the points. The support ratio decides between a sloped surface and a
  //    level or upright one: below 1.25 the level or upright surface is taken
  //    from every start moment, so a near tie goes to it; only ratios close
  //    to 1.25 follow the noise;
  //  - otherwise the band's plane, unless it is a strip cut through the
  //    tilted plane (more than half its inliers are the tilted plane's, and it
  //    has fewer than half as many), when the band's best plane among the
  //    candidates off the tilted plane is taken, or without one the tilted
  //    plane; or unless it is a slab through the tilted plane and the surface
  //    beside it (its spread more than 2.5 times the tilted plane's, plus
  //    0.05: a board sloping gently up from the desk), when the band's best
  //    plane off the tilted plane is weighed against the tilted plane as
  //    above, and without one the tilted plane is taken.
  // A tilted plane taken beside a level one is fitted again without the
  // level plane's points (those near the edge where the two meet). The
  // members are the chosen plane's inliers within 2.5 times their median
  // distance from their centroid; false when fewer than `required` remain.
  // `spread` receives the chosen plane's spread.
  bool estimate_first_plane(const Candidates& candidates, const TooN::Vector<3>& down, int required,
                            vision::Plane& plane, std::vector<int>& collected, double& spread) const;
  // Whether a tilted plane is taken over a level or upright one: at least
  // 1.25 times its support, and the spread of its points' deviations at most
  // 2.5 times its spread (plus 0.05). The supports are taken over the pool
  // with each point counted for the plane it lies nearer to in its own
  // deviations, so that the points within their noise of both (along the
  // edge where a board meets the desk) do not count twice.
  bool tilted_leads(const Candidates& candidates, const std::vector<int>& pool, const FirstPlaneFit& tilted,
                    const FirstPlaneFit& band) const;
  // The support of the plane among the pool's candidates; fills the inliers
  // and their distances in deviations when asked.
  double first_plane_support(const Candidates& candidates, const std::vector<int>& pool,
                             const vision::Plane& plane, std::vector<int>* inliers,
                             std::vector<double>* deviations) const;
  // The orientations a first-plane search tries: any, or level or upright
  // within the new planes' band around `down`, or exactly level.
  enum class FirstPlaneBand { kAny, kLevel, kUpright, kExactLevel };
  // The plane of most support among the pool's candidates of the band's
  // orientations; fit.found false when there is none with at least
  // `required` inliers.
  void fit_first_plane(const Candidates& candidates, const std::vector<int>& pool, const TooN::Vector<3>& down,
                       FirstPlaneBand band, int required, FirstPlaneFit& fit) const;
  // From the plane `best`: fitted again on the pool's candidates within
  // kTightSpreads robust spreads of their deviations, a few times over (within
  // the band), its point their mean weighted by their deviations; `fit` holds
  // the plane, its support, the spread and the inliers within the tight limit.
  void settle_first_plane(const Candidates& candidates, const std::vector<int>& pool, const TooN::Vector<3>& down,
                          FirstPlaneBand band, int required, vision::Plane best, FirstPlaneFit& fit) const;
  // The band's plane: the level plane of most support, or the upright one
  // when it holds more support and the spread of its points' deviations is
  // at most 1.5 times the level plane's (plus 0.05), or when there is no
  // level plane: an upright plane facing the cameras holds, within a few of
  // its points' deviations along their rays, a slab of depth whose points
  // spread across the window rather than lying at their noise.
  void fit_band_plane(const Candidates& candidates, const std::vector<int>& pool, const TooN::Vector<3>& down,
                      int required, FirstPlaneFit& fit) const;
  // The least-squares plane of the indexed candidates; when its normal leaves
  // the band (always for kExactLevel), the current plane's normal through
  // their centroid. False when the fit fails.
  bool fit_within(const Candidates& candidates, const std::vector<int>& indices, FirstPlaneBand band,
                  const TooN::Vector<3>& down, const vision::Plane& current, vision::Plane& fitted) const;
  // Drops the indices farther from the indexed candidates' centroid than 2.5
  // times their median distance from it.
  void trim_first_members(const Candidates& candidates, std::vector<int>& indices) const;
  // The indexed candidates become the plane's members, flagged in `in_plane`
  // and claimed; release_members undoes that and leaves no members.
  void claim_members(MapPlane& plane, Candidates& candidates, const std::vector<int>& indices);
  void release_members(MapPlane& plane, Candidates& candidates, const std::vector<int>& indices);
  // An existing plane's members afresh: the unclaimed candidates within
  // `update_distance` of it, after drop_distant_members, go to `collected`
  // and are claimed; false, claiming nothing, when fewer than
  // `min_kept_members` remain.
  bool gather_members(MapPlane& plane, Candidates& candidates, std::vector<int>& collected);
  // The first plane settled afresh as when it was found (settle_first_plane
  // from where it stands, over the unclaimed candidates), or the plane
  // estimate_first_plane finds now (`down` as there), settled the same way,
  // when its points spread less (a slab left by a young map gives way to the
  // surface), unless the settled plane's points lie within their own noise
  // and the plane found now is a lesser surface elsewhere (no more support,
  // and at most half of its members among those the settled plane would
  // claim: a far wall whose deviations overstate its points' noise), or when
  // the plane `held` before this pass was level or upright and the settle
  // leaves the kept band (a level plane cut through a sloping
  // board gives way to the board, and one pulled towards a slab to the level
  // surface the search prefers). With gravity known, a plane within the level
  // band whose points spread more than their own noise about it (a slab) is
  // held exactly level: the level plane of most support among the slab's
  // points, settled over the candidates without leaving level. Its members
  // are the points within their own noise of it (the settled inliers), within
  // 2.5 times their median distance from their centroid; those go to
  // `collected` and are claimed, and `found_afresh` tells whether the plane
  // found now took over. The normal faces the keyframes that see the members.
  // False, claiming nothing and leaving the plane, when fewer than
  // `min_kept_members` remain.
  bool gather_first_members(MapPlane& plane, Candidates& candidates, const TooN::Vector<3>& down,
                            const vision::Plane& held, std::vector<int>& collected, bool& found_afresh);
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
