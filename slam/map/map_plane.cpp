#include "slam/map/map_plane.h"

#include <cmath>
#include <cstdio>

#include "slam/map/camera.h"
#include "slam/map/map.h"
#include "slam/map/point.h"
#include "vision/numeric.h"
#include "vision/pose_matrix.h"

namespace slam {
namespace {

// Orientation bands relative to the downward direction, as |cos| of the angle
// between a plane's normal and it. Existing planes must stay within 9 degrees
// of horizontal or vertical, new planes must be within 6 degrees.
//
// The first plane may have any orientation: a board or a ramp that fills the
// view is the surface the user sees, however it slopes. But a first map's
// points carry depth errors along the viewing rays, and a slab tilted towards
// the camera through a table top, the things on it and the floor below can
// hold more of them than the table top does. The two differ in how their
// points lie within the inlier distance: one surface's points lie at their
// noise from its plane, a slab's spread across the whole distance. So when
// gravity is known, the best plane of all is the first plane if it lies
// outside the new planes' band and its points are one surface
// (kOneSurfaceShare of them within kOneSurfaceFraction of the inlier
// distance); otherwise the best plane in the band is, sought and refined
// within the band (which keeps a level or upright surface from tilting
// towards the points above or below it), and only a map without a plane in
// the band takes the best plane of all regardless. A first plane in the band
// keeps to the kept band when it is re-fitted.
const double kKeptHorizontalCos = 0.9876883405951378;  // cos 9°
const double kKeptVerticalCos = 0.15643446504023092;   // sin 9°
const double kNewHorizontalCos = 0.9945218953682733;   // cos 6°
const double kNewVerticalCos = 0.10452846326765344;    // sin 6°
const NormalBand kKeptBand{kKeptHorizontalCos, kKeptVerticalCos};
const NormalBand kNewBand{kNewHorizontalCos, kNewVerticalCos};
// On the first maps of a table walk, the tilted slab has 27-57 % of its
// points within a quarter of the inlier distance, a board that fills the view
// 94-99 %.
const double kOneSurfaceFraction = 0.25;
const double kOneSurfaceShare = 0.8;

// A reference axis closer than this |cos| to the normal is replaced by the next
// coordinate axis.
const double kMaxAxisNormalCos = 0.9;

TooN::Vector<3> normalised(const TooN::Vector<3>& v) { return v / std::sqrt(v * v); }

double abs_cos(const TooN::Vector<3>& a, const TooN::Vector<3>& b) {
  return std::fabs(normalised(a) * normalised(b));
}

}  // namespace

// ---------------------------------------------------------------- MapPlane

MapPlane::MapPlane()
    : plane(TooN::Zeros, TooN::Zeros),
      locked(false),
      removed(false),
      reference_axis(TooN::Zeros),
      frame() {}

void MapPlane::adopt_rotation(TooN::Matrix<3> rotation) {
  vision::orthonormalize_rotation(rotation);
  if (!vision::all_finite(rotation) || !std::isfinite(plane.point * plane.point)) return;
  frame = TooN::SE3<double>(TooN::SO3<double>(rotation), plane.point);
  plane.normal = rotation.T()[1];
  reference_axis = rotation.T()[0];
}

void MapPlane::update_frame() {
  const TooN::Vector<3>& n = plane.normal;
  const TooN::Vector<3> b = normalised(n ^ reference_axis);
  const TooN::Vector<3> x = normalised(b ^ n);
  TooN::Matrix<3> R;
  R.T()[0] = x;
  R.T()[1] = n;
  R.T()[2] = -b;
  adopt_rotation(R);
}

void MapPlane::set_pose(const TooN::SE3<double>& pose) {
  frame = pose;
  const TooN::Matrix<3> R = pose.get_rotation().get_matrix();
  plane.normal = R.T()[1];
  plane.point = pose.get_translation();
  reference_axis = R.T()[0];
}

void MapPlane::align_to_normal() {
  const TooN::Vector<3>& n = plane.normal;
  const TooN::Vector<3> w = normalised(reference_axis ^ n);
  TooN::Matrix<3> R;
  R.T()[0] = n ^ w;
  R.T()[1] = n;
  R.T()[2] = w;
  adopt_rotation(R);
}

// ------------------------------------------------------------- PlaneFinder

PlaneFinder::PlaneFinder(std::vector<MapPlane>* planes_,
                         std::vector<boost::optional<TooN::Vector<3> > >* plane_normals_,
                         std::vector<Point>* points_, std::vector<Camera>* cameras_,
                         std::vector<int>* point_id_to_index_)
    : min_kept_members(10),
      min_first_plane_points(20),
      min_next_plane_points(40),
      update_distance(0.05),
      search_distance(0.05),
      planes(planes_),
      plane_normals(plane_normals_),
      points(points_),
      cameras(cameras_),
      point_id_to_index(point_id_to_index_) {}

void PlaneFinder::Candidates::compact() {
  size_t i = 0;
  while (i < ids.size()) {
    if (!claimed[i]) {
      ++i;
      continue;
    }
    positions[i] = positions.back();
    ids[i] = ids.back();
    view_directions[i] = view_directions.back();
    claimed[i] = claimed.back();
    positions.pop_back();
    ids.pop_back();
    view_directions.pop_back();
    claimed.pop_back();
  }
}

void PlaneFinder::build_candidates(Candidates& candidates) const {
  std::vector<TooN::Vector<3> > centres;
  centres.reserve(cameras->size());
  for (const Camera& camera : *cameras) centres.push_back(camera.centre());

  const size_t n = points->size();
  candidates.positions.reserve(n);
  candidates.ids.reserve(n);
  candidates.view_directions.reserve(n);
  candidates.claimed.assign(n, 0);
  for (const Point& point : *points) {
    TooN::Vector<3> sum = TooN::Zeros;
    for (const MeasurementRef& ref : point.observations)
      sum += normalised(centres[ref.camera_index] - point.position);
    const double length = std::sqrt(sum * sum);
    // A point nobody observes has no view direction; it adds nothing to the
    // orientation sums.
    candidates.view_directions.push_back(length > 0 ? TooN::Vector<3>(sum / length)
                                                    : TooN::Vector<3>(TooN::Zeros));
    candidates.positions.push_back(point.position);
    candidates.ids.push_back(point.id);
  }
}

void PlaneFinder::set_in_plane(int id, int value) {
  if (id < 0) return;
  if (id >= static_cast<int>(in_plane.size())) in_plane.resize(id + 1, 0);
  in_plane[id] = value;
}

void PlaneFinder::claim_members(MapPlane& plane, Candidates& candidates, const std::vector<int>& indices) {
  plane.members.clear();
  plane.members.reserve(indices.size());
  for (int i : indices) {
    plane.members.push_back(candidates.ids[i]);
    set_in_plane(candidates.ids[i], 1);
    candidates.claimed[i] = 1;
  }
}

bool PlaneFinder::gather_members(MapPlane& plane, Candidates& candidates, std::vector<int>& collected) {
  collect_near(collected, candidates, plane.plane, update_distance, true);
  drop_distant_members(collected, candidates, plane.plane);
  if (static_cast<int>(collected.size()) < min_kept_members) return false;
  claim_members(plane, candidates, collected);
  return true;
}

void PlaneFinder::release_members(MapPlane& plane, Candidates& candidates, const std::vector<int>& indices) {
  for (int i : indices) {
    candidates.claimed[i] = 0;
    set_in_plane(candidates.ids[i], 0);
  }
  plane.members.clear();
}

void PlaneFinder::write_plane_normals(const MapPlane& plane) {
  for (int id : plane.members) {
    if (id < 0 || id >= static_cast<int>(point_id_to_index->size())) continue;
    const int index = (*point_id_to_index)[id];
    if (index >= 0 && index < static_cast<int>(plane_normals->size()))
      (*plane_normals)[index] = plane.plane.normal;
  }
}

void PlaneFinder::collect_near(std::vector<int>& indices, const Candidates& candidates,
                               const vision::Plane& plane, double distance,
                               bool unclaimed_only) const {
  indices.clear();
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (unclaimed_only && candidates.claimed[i]) continue;
    if (std::fabs(plane.signed_distance(candidates.positions[i])) < distance)
      indices.push_back(static_cast<int>(i));
  }
}

void PlaneFinder::refit_plane(MapPlane& plane, const Candidates& candidates,
                              const std::vector<int>& indices) {
  vision::Plane fitted;
  if (vision::Plane::fit(candidates.positions, &indices, fitted)) plane.plane.update_from(fitted);
}

void PlaneFinder::drop_distant_members(std::vector<int>& indices, const Candidates& candidates,
                                       const vision::Plane& plane) const {
  vision::RunningStats stats;
  for (int i : indices) {
    const TooN::Vector<3> d = candidates.positions[i] - plane.point;
    stats.add(d * d);
  }
  const double limit = stats.mean + 0.5 * stats.stddev();
  size_t kept = 0;
  for (int i : indices) {
    const TooN::Vector<3> d = candidates.positions[i] - plane.point;
    if (d * d <= limit) indices[kept++] = i;
  }
  indices.resize(kept);
}

void PlaneFinder::find_planes(const TooN::Vector<3>& direction, int) {
  Candidates candidates;
  build_candidates(candidates);
  in_plane.assign(point_id_to_index->size(), 0);
  plane_normals->assign(points->size(), boost::none);
  update_existing_planes(candidates, direction);
  std::vector<MapPlane> kept;
  kept.reserve(planes->size());
  for (MapPlane& plane : *planes)
    if (!plane.removed) kept.push_back(std::move(plane));
  planes->swap(kept);
  detect_new_planes(candidates, direction);
}

void PlaneFinder::update_existing_planes(Candidates& candidates, const TooN::Vector<3>& down) {
  std::vector<int> old_members;
  std::vector<int>& collected = indices_;
  const TooN::Vector<3> down_unit = normalised(down);
  const bool gravity_known = vision::all_finite(down_unit);
  for (size_t k = 0; k < planes->size(); ++k) {
    MapPlane& plane = (*planes)[k];
    // The first plane's geometry before this pass: what it keeps when its
    // re-fit leaves the band.
    const vision::Plane first_geometry = plane.plane;
    const TooN::SE3<double> first_frame = plane.frame;
    const TooN::Vector<3> first_axis = plane.reference_axis;
    // Until the compaction below, candidate i is point i.
    old_members.clear();
    for (int id : plane.members) {
      if (id < 0 || id >= static_cast<int>(point_id_to_index->size())) continue;
      const int index = (*point_id_to_index)[id];
      if (index >= 0) old_members.push_back(index);
    }
    refit_plane(plane, candidates, old_members);
    if (plane.locked) continue;

    if (!gather_members(plane, candidates, collected)) {
      // The plane claimed nothing in this pass; its former members are either
      // free already or claimed by an earlier plane, which keeps them.
      plane.removed = true;
      continue;
    }
    refit_plane(plane, candidates, collected);
    plane.update_frame();

    if (k == 0 && gravity_known && kKeptBand.admits(first_geometry.normal, down_unit) &&
        !kKeptBand.admits(plane.plane.normal, down_unit)) {
      // The re-fit is not taken, and the members gathered around it give way
      // to those around the plane kept, from which the next pass re-fits.
      release_members(plane, candidates, collected);
      plane.plane = first_geometry;
      plane.frame = first_frame;
      plane.reference_axis = first_axis;
      if (!gather_members(plane, candidates, collected)) {
        plane.removed = true;
        continue;
      }
    }
    if (k > 0) {
      const double c = abs_cos(down, plane.plane.normal);
      if (!(c > kKeptHorizontalCos || c < kKeptVerticalCos)) {
        // Release exactly what this plane has just claimed.
        plane.removed = true;
        release_members(plane, candidates, collected);
        continue;
      }
    }
    write_plane_normals(plane);
  }
  candidates.compact();
}

bool PlaneFinder::estimate_plane(const Candidates& candidates, const TooN::Vector<3>& down, int required,
                                 const NormalBand* band, vision::Plane& plane, std::vector<int>& collected) const {
  const PlaneEstimate estimate(candidates.positions, -down, search_distance, static_cast<unsigned int>(required),
                               band);
  if (!estimate.valid) return false;
  collect_near(collected, candidates, estimate.plane, search_distance, false);
  drop_distant_members(collected, candidates, estimate.plane);
  plane = estimate.plane;
  return static_cast<int>(collected.size()) >= required;
}

bool PlaneFinder::is_one_surface(const Candidates& candidates, const std::vector<int>& indices,
                                 const vision::Plane& plane) const {
  size_t close = 0;
  for (int i : indices)
    if (std::fabs(plane.signed_distance(candidates.positions[i])) < kOneSurfaceFraction * search_distance) ++close;
  return static_cast<double>(close) >= kOneSurfaceShare * static_cast<double>(indices.size());
}

bool PlaneFinder::estimate_first_plane(const Candidates& candidates, const TooN::Vector<3>& down, int required,
                                       vision::Plane& plane, std::vector<int>& collected) const {
  vision::Plane best;
  std::vector<int> best_collected;
  const bool found = estimate_plane(candidates, down, required, nullptr, best, best_collected);
  if (found && !kNewBand.admits(best.normal, down) && is_one_surface(candidates, best_collected, best)) {
    plane = best;
    collected.swap(best_collected);
    return true;
  }
  if (estimate_plane(candidates, down, required, &kNewBand, plane, collected)) return true;
  if (!found) return false;
  plane = best;
  collected.swap(best_collected);
  return true;
}

void PlaneFinder::detect_new_planes(Candidates& candidates, const TooN::Vector<3>& down) {
  int required = planes->empty() ? min_first_plane_points : min_next_plane_points;
  std::vector<int>& collected = indices_;
  const TooN::Vector<3> down_unit = normalised(down);
  const bool gravity_known = vision::all_finite(down_unit);
  while (static_cast<int>(candidates.size()) > required) {
    // The first plane is chosen among the best plane of all and the best
    // plane in the band (see the top of the file); a later one is judged
    // after it is found, and a tilted one ends the search.
    vision::Plane found;
    const bool found_any = planes->empty() && gravity_known
                               ? estimate_first_plane(candidates, down_unit, required, found, collected)
                               : estimate_plane(candidates, down, required, nullptr, found, collected);
    if (!found_any) return;

    // Point the normal towards the keyframes that see the plane.
    TooN::Vector<3> view_sum = TooN::Zeros;
    for (int i : collected) view_sum += candidates.view_directions[i];
    TooN::Vector<3> normal = found.normal;
    if (normal * view_sum < 0) normal = -normal;

    required = min_next_plane_points;

    planes->push_back(MapPlane());
    MapPlane& plane = planes->back();
    plane.plane = vision::Plane(found.point, normal);
    claim_members(plane, candidates, collected);
    candidates.compact();

    // Without gravity (keyframes of a host without motion sensors) the
    // downward direction is not a number and the chain starts at (1, 0, 0).
    TooN::Vector<3> axis = down_unit;
    if (!(std::fabs(axis * normal) <= kMaxAxisNormalCos)) axis = TooN::makeVector(1.0, 0.0, 0.0);
    if (std::fabs(axis * normal) > kMaxAxisNormalCos) axis = TooN::makeVector(0.0, 0.0, 1.0);
    if (std::fabs(axis * normal) > kMaxAxisNormalCos) axis = TooN::makeVector(0.0, 1.0, 0.0);
    plane.reference_axis = axis;
    plane.update_frame();

    if (planes->size() >= 2) {
      const double c = abs_cos(down, plane.plane.normal);
      if (!(c < kNewVerticalCos || c > kNewHorizontalCos)) {
        for (int id : plane.members) set_in_plane(id, 0);
        planes->pop_back();
        return;
      }
    }
    write_plane_normals(plane);
  }
}

void PlaneFinder::clear() {
  planes->clear();
  in_plane.clear();
}

void PlaneFinder::add_plane_from_hint(const vision::Plane& hint,
                                      const TooN::Vector<3>& reference_axis, double distance,
                                      bool lock) {
  MapPlane plane;
  plane.locked = lock;
  plane.plane = hint;
  for (const Point& point : *points) {
    const int id = point.id;
    const bool flagged = id >= 0 && id < static_cast<int>(in_plane.size()) && in_plane[id];
    if (flagged || !(std::fabs(hint.signed_distance(point.position)) <= distance)) continue;
    plane.members.push_back(id);
    set_in_plane(id, 1);
  }
  plane.reference_axis = reference_axis;
  plane.align_to_normal();
  planes->push_back(std::move(plane));
}

void PlaneFinder::reset_to_frame(const TooN::SE3<double>& frame) {
  clear();
  MapPlane plane;
  plane.locked = true;
  plane.set_pose(frame);
  planes->push_back(std::move(plane));
}

// ------------------------------------------------------ Map plane operations

boost::optional<vision::Plane> Map::dominant_plane() const {
  if (planes.empty()) return boost::none;
  return planes.front().plane;
}

boost::optional<TooN::SE3<double> > Map::plane_frame() const {
  if (planes.empty()) return boost::none;
  return planes.front().frame;
}

boost::optional<MapPlane> Map::first_plane() const {
  if (planes.empty()) return boost::none;
  return planes.front();
}

void Map::update_planes(int frame_number) {
  if (planes_version >= version) return;
  planes_version = version;
  if (cameras.empty() || points.empty()) {
    std::printf("Map::update_planes: map has no cameras/points!\n");
    planes.clear();
    return;
  }
  plane_finder.find_planes(-up_direction(), frame_number);
  if (!planes.empty()) adopt_base_reference_frame(planes.front().frame);
}

void Map::clear_planes() {
  plane_finder.clear();
  planes_version = 0;
}

void Map::reset_planes_to_frame() { plane_finder.reset_to_frame(base_reference_frame); }

void Map::detect_planes_from(const vision::Plane& hint, const TooN::Vector<3>& reference_axis,
                             double distance, bool lock) {
  plane_finder.add_plane_from_hint(hint, reference_axis, distance, lock);
  if (planes.size() == 1) adopt_base_reference_frame(planes.front().frame);
}

}  // namespace slam
