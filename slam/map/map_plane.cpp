#include "slam/map/map_plane.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "slam/map/camera.h"
#include "slam/map/map.h"
#include "slam/map/point.h"
#include "vision/numeric.h"
#include "vision/pose_matrix.h"
#include "vision/random.h"

namespace slam {
namespace {

// Orientation bands relative to the downward direction, as |cos| of the angle
// between a plane's normal and it. Existing planes must stay within 9 degrees
// of horizontal or vertical, new planes must be within 6 degrees. A tilted
// first plane follows its points when it is re-fitted. A level or upright one
// whose re-fit would leave the kept band gives way to the first plane found
// afresh, which is weighed against gravity's bands (the tilted surface it was
// cut through, or the level or upright surface the re-fit was pulled off),
// and keeps its orientation only when nothing is found afresh
// (PlaneFinder::gather_first_members).
//
// The first plane is the reference of the world frame, so it must be a surface
// the user sees. It is judged on each point's own uncertainty rather than on
// a distance in the map's unit: a first map's point lies off its surface by
// its depth error along its viewing ray (the pixel noise over the angle its
// observers' rays span) and by its much smaller error across the ray, so its
// standard deviation along a normal n is
//   sigma(n)² = sigma_ray²·(r·n)² + sigma_across²·(1 − (r·n)²),
//   sigma_across = depth·kPixelNoise/f,  sigma_ray = sigma_across/sin(parallax),
// with r its viewing direction and f its observers' focal length in pixels.
// A point supports a plane by 1 − e²/k² when its distance is e < k =
// kInlierSigmas of its deviations, nothing beyond. Since kPixelNoise may
// overstate a point's noise, a found plane is fitted again on the points
// within kTightSpreads times the spread of their deviations (1.4826 times
// their median: a surface's points lie at their noise, a slab's spread across
// the window), and its point is their mean weighted by their deviations. The
// choice between a tilted plane and a level or upright one is in
// PlaneFinder::estimate_first_plane (map_plane.h); a tilted plane wins with
// kTiltedLead times the support of the band's best plane (each point counted
// for the nearer of the two) and a spread at most kSpreadRatio times its
// spread (plus kMinSpread); a band plane spreading more than kSpreadRatio
// times as wide as a tilted plane of most support is a slab through it and
// the surface beside it. A plane of most support that lies in the band is
// taken over the band's best plane when it holds more support at no wider
// spread: the band's searches start from exactly level or upright planes,
// which cut through a surface sloping a few degrees and its neighbour alike.
// Within the band, an upright
// plane wins over the level one with more support and a spread at most
// kUprightSpreadRatio times the level plane's (plus kMinSpread): an upright
// plane facing the cameras lies along the rays' large depth errors, so the
// points of a whole slab of depth (a floor seen at a grazing angle, a desk
// and the things on it) fall within a few of their deviations of it and
// spread across the window, where a surface's points lie at their noise.
// On every later pass the first plane is settled again in the same way from
// where it stands, its members the points within their own noise of it; a
// plane found afresh takes over when its points spread less, but a surface
// (points within their noise) yields only to one among its own points or of
// more support, never to a lesser surface elsewhere such as a far wall; with
// gravity known, one within the level band whose points spread wider than
// kSlabSpread of their deviations is held exactly level, on the level plane
// of most support among them (a young map's slab, whose slope its points
// cannot tell), until they settle onto a surface.
const double kPixelNoise = 1.0;  // pixels
const double kInlierSigmas = 3.0;
const double kTiltedLead = 1.25;
const double kSpreadRatio = 2.5;
const double kUprightSpreadRatio = 1.5;
const double kTightSpreads = 1.5;
const double kMinSpread = 0.05;
// A first plane whose points' robust spread about it exceeds this many of
// their deviations is a slab rather than a surface (MapPlane::is_slab; the
// check of a new map waits while its first plane is one).
const double kSlabSpread = 1.0;
// False for a spread that is not a number.
bool spreads_as_slab(double spread) { return spread > kSlabSpread; }
// A parallax below this (radians) counts as this: such a point's depth is
// hardly measured.
const double kMinParallax = 0.005;
// A first plane's members lie within this many times their median distance
// from their centroid: distant points that happen to lie near the infinite
// plane are dropped, a surface's own points (a uniform disc or square reaches
// 1.4 to 1.6 times the median) are not.
const double kFirstMemberReach = 2.5;
const int kFirstPlaneSamples = 500;
const int kFirstPlaneRefinements = 5;
const double kKeptHorizontalCos = 0.9876883405951378;  // cos 9°
const double kKeptVerticalCos = 0.15643446504023092;   // sin 9°
const double kNewHorizontalCos = 0.9945218953682733;   // cos 6°
const double kNewVerticalCos = 0.10452846326765344;    // sin 6°
const NormalBand kKeptBand{kKeptHorizontalCos, kKeptVerticalCos};
const NormalBand kNewBand{kNewHorizontalCos, kNewVerticalCos};
// The level and the upright halves of the new planes' band (a |cos| is never
// above 1 nor below 0).
const NormalBand kNewLevelBand{kNewHorizontalCos, -1.0};
const NormalBand kNewUprightBand{2.0, kNewVerticalCos};

// A reference axis closer than this |cos| to the normal is replaced by the next
// coordinate axis.
const double kMaxAxisNormalCos = 0.9;

TooN::Vector<3> normalised(const TooN::Vector<3>& v) { return v / std::sqrt(v * v); }

// 1.4826 times the median of the deviations (the standard deviation of
// normally distributed ones), at least kMinSpread; kInlierSigmas for none.
double robust_spread(std::vector<double> deviations) {
  if (deviations.empty()) return kInlierSigmas;
  std::nth_element(deviations.begin(), deviations.begin() + deviations.size() / 2, deviations.end());
  return std::max(1.4826 * deviations[deviations.size() / 2], kMinSpread);
}

double abs_cos(const TooN::Vector<3>& a, const TooN::Vector<3>& b) {
  return std::fabs(normalised(a) * normalised(b));
}

}  // namespace

// ---------------------------------------------------------------- MapPlane

MapPlane::MapPlane()
    : plane(TooN::Zeros, TooN::Zeros),
      locked(false),
      removed(false),
      spread(std::numeric_limits<double>::quiet_NaN()),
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

bool MapPlane::is_slab() const { return spreads_as_slab(spread); }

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
    sigma_across[i] = sigma_across.back();
    sigma_ray[i] = sigma_ray.back();
    claimed[i] = claimed.back();
    positions.pop_back();
    ids.pop_back();
    view_directions.pop_back();
    sigma_across.pop_back();
    sigma_ray.pop_back();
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
  candidates.sigma_across.reserve(n);
  candidates.sigma_ray.reserve(n);
  candidates.claimed.assign(n, 0);
  const double infinite = std::numeric_limits<double>::infinity();
  for (const Point& point : *points) {
    TooN::Vector<3> sum = TooN::Zeros;
    double depth_sum = 0, focal_sum = 0;
    for (const MeasurementRef& ref : point.observations) {
      const TooN::Vector<3> to_centre = centres[ref.camera_index] - point.position;
      const double depth = std::sqrt(to_centre * to_centre);
      sum += to_centre / depth;
      depth_sum += depth;
      focal_sum += (*cameras)[ref.camera_index].camera_model.fx;
    }
    const double length = std::sqrt(sum * sum);
    // A point nobody observes has no view direction; it adds nothing to the
    // orientation sums, and its deviations are infinite.
    const bool observed = length > 0 && std::isfinite(length);
    const TooN::Vector<3> view = observed ? TooN::Vector<3>(sum / length) : TooN::Vector<3>(TooN::Zeros);
    double across = infinite, along = infinite;
    if (observed && focal_sum > 0) {
      // The observers' rays span about twice the largest angle between one
      // of them and the view direction.
      double min_cos = 1;
      for (const MeasurementRef& ref : point.observations)
        min_cos = std::min(min_cos, normalised(centres[ref.camera_index] - point.position) * view);
      const double parallax = std::max(2 * std::acos(std::max(-1.0, std::min(1.0, min_cos))), kMinParallax);
      const double count = static_cast<double>(point.observations.size());
      across = (depth_sum / count) * kPixelNoise / (focal_sum / count);
      along = across / std::max(std::sin(std::min(parallax, M_PI / 2)), std::sin(kMinParallax));
      if (!std::isfinite(across) || !std::isfinite(along) || !(across > 0)) across = along = infinite;
    }
    candidates.view_directions.push_back(view);
    candidates.sigma_across.push_back(across);
    candidates.sigma_ray.push_back(along);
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

bool PlaneFinder::gather_first_members(MapPlane& plane, Candidates& candidates, const TooN::Vector<3>& down,
                                       const vision::Plane& held, std::vector<int>& collected, bool& found_afresh) {
  found_afresh = false;
  std::vector<int> pool;
  pool.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i)
    if (!candidates.claimed[i]) pool.push_back(static_cast<int>(i));
  FirstPlaneFit fit;
  settle_first_plane(candidates, pool, TooN::Zeros, FirstPlaneBand::kAny, min_kept_members, plane.plane, fit);
  // A young map's points may lie within their noise of a slab through two
  // surfaces (the desk and a board sloping gently up from it), which settles
  // where it stands pass after pass while the points, adjusted, come to tell
  // the surfaces apart. The first plane as the points choose it now, settled
  // the same way, takes over when its points spread less: a surface's lie at
  // their noise, a slab's across it.
  vision::Plane found;
  std::vector<int> found_members;
  double found_spread = 0;
  // A level or upright plane whose settle leaves the kept band was pulled
  // off it by the points of a surface it cuts through (a board sloping from
  // the floor that a young map held as one level slab) or by a slab tilted
  // towards the cameras: the plane found now, which is weighed against
  // gravity's bands, decides between the two. Without gravity (`down` not a
  // number) no plane is in the band.
  const bool leaves_band =
      fit.found && kKeptBand.admits(held.normal, down) && !kKeptBand.admits(fit.plane.normal, down);
  if (estimate_first_plane(candidates, down, min_kept_members, found, found_members, found_spread)) {
    FirstPlaneFit refound;
    settle_first_plane(candidates, pool, TooN::Zeros, FirstPlaneBand::kAny, min_kept_members, found, refound);
    // A settled plane whose points lie within their noise is a surface: it
    // gives way to a tighter plane only when that is a surface among its own
    // points (most of the tighter plane's members are members it would
    // claim: the board or the desk a young map's slab settles onto) or one
    // of more support. A lesser surface elsewhere in the map does not take
    // it over: a room's wall metres away, a few dozen points whose
    // deviations, far along their rays, overstate their noise so that they
    // spread less about their plane than any nearer surface's points do.
    bool may_take_over = refound.spread < fit.spread;
    if (may_take_over && fit.found && !leaves_band && !spreads_as_slab(fit.spread) &&
        !(refound.support > fit.support)) {
      std::vector<int> own = fit.inliers;
      trim_first_members(candidates, own);
      std::sort(own.begin(), own.end());
      size_t shared = 0;
      for (int i : refound.inliers) shared += std::binary_search(own.begin(), own.end(), i) ? 1 : 0;
      may_take_over = 2 * shared > refound.inliers.size();
    }
    if (refound.found && (!fit.found || leaves_band || may_take_over)) {
      fit = std::move(refound);
      found_afresh = true;
    }
  }
  // A plane near level whose points spread wider than their noise about it
  // is a young map's slab (the desk, a board lying on it, the tops of the
  // things on it): its points cannot tell its slope, and gravity can. It is
  // held level on the level plane of most support among the slab's points
  // (the layer most of them lie in), until they settle onto a surface.
  if (fit.found && spreads_as_slab(fit.spread) && kNewLevelBand.admits(fit.plane.normal, down)) {
    std::vector<int> slab;
    first_plane_support(candidates, pool, fit.plane, &slab, nullptr);
    FirstPlaneFit level;
    fit_first_plane(candidates, slab, down, FirstPlaneBand::kExactLevel, min_kept_members, level);
    if (level.found)
      settle_first_plane(candidates, pool, down, FirstPlaneBand::kExactLevel, min_kept_members, level.plane, level);
    if (level.found) fit = std::move(level);
  }
  collected.swap(fit.inliers);
  trim_first_members(candidates, collected);
  if (static_cast<int>(collected.size()) < min_kept_members) return false;
  plane.plane.update_from(fit.plane);
  plane.spread = fit.spread;
  // update_from keeps the side the normal pointed to, which says nothing when
  // the plane found afresh lies across the one it replaces (a wall taking over
  // from a level slab): the normal faces the keyframes that see the plane.
  plane.plane.normal = candidates.facing_observers(plane.plane.normal, collected);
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

    // The first plane gathers the points within their own noise of it and
    // is fitted on them (a fixed distance in the map's unit would gather the
    // edge of a neighbouring surface, a board rising from the desk, and lean
    // the world frame towards it); later planes those within
    // `update_distance`.
    bool found_afresh = false;
    const bool gathered =
        k == 0 ? gather_first_members(plane, candidates, down_unit, first_geometry, collected, found_afresh)
               : gather_members(plane, candidates, collected);
    if (!gathered) {
      // The plane claimed nothing in this pass; its former members are either
      // free already or claimed by an earlier plane, which keeps them.
      plane.removed = true;
      continue;
    }
    if (k > 0) refit_plane(plane, candidates, collected);
    plane.update_frame();

    // A level or upright first plane whose re-fit leaves the kept band has
    // given way to the plane found afresh, which has been weighed against the
    // band's own (estimate_first_plane) and is taken as it is; with nothing
    // found afresh it keeps its orientation.
    if (k == 0 && !found_afresh && gravity_known && kKeptBand.admits(first_geometry.normal, down_unit) &&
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

double PlaneFinder::first_plane_support(const Candidates& candidates, const std::vector<int>& pool,
                                        const vision::Plane& plane, std::vector<int>* inliers,
                                        std::vector<double>* deviations) const {
  if (inliers) inliers->clear();
  if (deviations) deviations->clear();
  const double k2 = kInlierSigmas * kInlierSigmas;
  double support = 0;
  for (int i : pool) {
    const double e2 = candidates.squared_deviation(static_cast<size_t>(i), plane);
    if (!(e2 < k2)) continue;
    support += 1 - e2 / k2;
    if (inliers) inliers->push_back(i);
    if (deviations) deviations->push_back(std::sqrt(e2));
  }
  return support;
}

bool PlaneFinder::fit_within(const Candidates& candidates, const std::vector<int>& indices, FirstPlaneBand band,
                             const TooN::Vector<3>& down, const vision::Plane& current, vision::Plane& fitted) const {
  if (!vision::Plane::fit(candidates.positions, &indices, fitted)) return false;
  if (band == FirstPlaneBand::kAny) return true;
  if (band != FirstPlaneBand::kExactLevel &&
      (band == FirstPlaneBand::kLevel ? kNewLevelBand : kNewUprightBand).admits(fitted.normal, down))
    return true;
  // Out of the band: the current normal through the points' centroid.
  fitted = vision::Plane(fitted.point, current.normal);
  return true;
}

void PlaneFinder::fit_first_plane(const Candidates& candidates, const std::vector<int>& pool,
                                  const TooN::Vector<3>& down, FirstPlaneBand band, int required,
                                  FirstPlaneFit& fit) const {
  fit.found = false;
  fit.support = 0;
  fit.inliers.clear();
  const size_t n = pool.size();
  if (n < 3) return;
  vision::Plane best;
  double best_support = 0;
  // The level and the upright searches share the samples of one search.
  const int samples = band == FirstPlaneBand::kAny ? kFirstPlaneSamples : kFirstPlaneSamples / 2;
  for (int iteration = 0; iteration < samples; ++iteration) {
    const TooN::Vector<3>& p0 = candidates.positions[pool[static_cast<size_t>(vision::random_int()) % n]];
    TooN::Vector<3> normal;
    if (band == FirstPlaneBand::kLevel || band == FirstPlaneBand::kExactLevel) {
      // A level plane through one point.
      normal = down;
    } else {
      const TooN::Vector<3>& p1 = candidates.positions[pool[static_cast<size_t>(vision::random_int()) % n]];
      const TooN::Vector<3> step = p1 - p0;
      if (band == FirstPlaneBand::kUpright) {
        // An upright plane through two points.
        normal = step ^ down;
      } else {
        const TooN::Vector<3>& p2 = candidates.positions[pool[static_cast<size_t>(vision::random_int()) % n]];
        normal = step ^ (p2 - p0);
      }
      const double length_squared = normal * normal;
      // Coincident or collinear samples (relative to their spread) propose nothing.
      if (!(length_squared > 1e-12 * (step * step) * (step * step)) || !(length_squared > 0)) continue;
      normal /= std::sqrt(length_squared);
    }
    const vision::Plane hypothesis(p0, normal);
    const double support = first_plane_support(candidates, pool, hypothesis, nullptr, nullptr);
    if (support > best_support) {
      best_support = support;
      best = hypothesis;
    }
  }
  if (!(best_support > 0)) return;

  // Least-squares refinement over the inliers while it gains support; within
  // the band when the search is.
  std::vector<int> inliers;
  first_plane_support(candidates, pool, best, &inliers, nullptr);
  for (int round = 0; round < kFirstPlaneRefinements; ++round) {
    vision::Plane fitted;
    if (!fit_within(candidates, inliers, band, down, best, fitted)) break;
    std::vector<int> fitted_inliers;
    const double support = first_plane_support(candidates, pool, fitted, &fitted_inliers, nullptr);
    if (!(support > best_support)) break;
    best_support = support;
    best = fitted;
    inliers.swap(fitted_inliers);
  }
  settle_first_plane(candidates, pool, down, band, required, best, fit);
}

void PlaneFinder::settle_first_plane(const Candidates& candidates, const std::vector<int>& pool,
                                     const TooN::Vector<3>& down, FirstPlaneBand band, int required,
                                     vision::Plane best, FirstPlaneFit& fit) const {
  fit.found = false;
  std::vector<int> inliers;
  // The points' own deviations may overstate their noise (a long baseline,
  // a fine corner), which lets the window of kInlierSigmas hold points of a
  // neighbouring surface near the plane's edge. The plane is fitted again on
  // the points within kTightSpreads robust spreads of their deviations
  // (1.4826 times the median, never below kMinSpread), a few times over.
  std::vector<double> deviations;
  std::vector<int> tight;
  for (int round = 0; round < kFirstPlaneRefinements; ++round) {
    first_plane_support(candidates, pool, best, &inliers, &deviations);
    const double limit = kTightSpreads * robust_spread(deviations);
    tight.clear();
    for (size_t k = 0; k < inliers.size(); ++k)
      if (deviations[k] <= limit) tight.push_back(inliers[k]);
    // Too few points left for a plane of the window: the window was a slab's.
    if (2 * tight.size() < inliers.size() || static_cast<int>(tight.size()) < required) break;
    vision::Plane fitted;
    if (!fit_within(candidates, tight, band, down, best, fitted)) break;
    best = fitted;
  }
  // The plane's point: the mean of the window's points weighted by their
  // deviations along the normal (the precise near points count most).
  first_plane_support(candidates, pool, best, &inliers, &deviations);
  {
    const double limit = kTightSpreads * robust_spread(deviations);
    double weights = 0, offset = 0;
    for (size_t k = 0; k < inliers.size(); ++k) {
      if (deviations[k] > limit) continue;
      const int i = inliers[k];
      const double w = 1 / candidates.variance_along(static_cast<size_t>(i), best.normal);
      weights += w;
      offset += w * best.signed_distance(candidates.positions[i]);
    }
    if (weights > 0 && std::isfinite(offset / weights)) best.point += (offset / weights) * best.normal;
  }
  fit.plane = best;
  fit.support = first_plane_support(candidates, pool, best, &inliers, &deviations);
  fit.spread = robust_spread(deviations);
  const double limit = kTightSpreads * fit.spread;
  fit.inliers.clear();
  for (size_t k = 0; k < inliers.size(); ++k)
    if (deviations[k] <= limit) fit.inliers.push_back(inliers[k]);
  fit.found = static_cast<int>(fit.inliers.size()) >= required;
}

void PlaneFinder::trim_first_members(const Candidates& candidates, std::vector<int>& indices) const {
  if (indices.empty()) return;
  TooN::Vector<3> centroid = TooN::Zeros;
  for (int i : indices) centroid += candidates.positions[i];
  centroid /= static_cast<double>(indices.size());
  std::vector<double> reach;
  reach.reserve(indices.size());
  for (int i : indices) {
    const TooN::Vector<3> d = candidates.positions[i] - centroid;
    reach.push_back(d * d);
  }
  std::vector<double> sorted = reach;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double limit = kFirstMemberReach * kFirstMemberReach * sorted[sorted.size() / 2];
  size_t kept = 0;
  for (size_t k = 0; k < indices.size(); ++k)
    if (reach[k] <= limit) indices[kept++] = indices[k];
  indices.resize(kept);
}

void PlaneFinder::fit_band_plane(const Candidates& candidates, const std::vector<int>& pool,
                                 const TooN::Vector<3>& down, int required, FirstPlaneFit& fit) const {
  FirstPlaneFit upright;
  fit_first_plane(candidates, pool, down, FirstPlaneBand::kLevel, required, fit);
  fit_first_plane(candidates, pool, down, FirstPlaneBand::kUpright, required, upright);
  // An upright plane facing the cameras may be a slab of depth seen along
  // the points' depth errors (see the top of the file).
  if (upright.found && (!fit.found || (upright.support > fit.support &&
                                       upright.spread <= kUprightSpreadRatio * fit.spread + kMinSpread)))
    fit = std::move(upright);
}

bool PlaneFinder::tilted_leads(const Candidates& candidates, const std::vector<int>& pool, const FirstPlaneFit& tilted,
                               const FirstPlaneFit& band) const {
  // Each point supports the one of the two planes it lies nearer to, in its
  // own deviations: the points along the edge where the surfaces meet, and
  // those of one surface near the other's plane beyond its edge, lie within
  // their noise of both, and counted for both they would lend the tilted
  // plane the level surface's support (or the other way round) by the draw.
  const double k2 = kInlierSigmas * kInlierSigmas;
  double tilted_support = 0, band_support = 0;
  for (int i : pool) {
    const double e_tilted = candidates.squared_deviation(static_cast<size_t>(i), tilted.plane);
    const double e_band = candidates.squared_deviation(static_cast<size_t>(i), band.plane);
    if (e_tilted < e_band) {
      if (e_tilted < k2) tilted_support += 1 - e_tilted / k2;
    } else if (e_band < k2) {
      band_support += 1 - e_band / k2;
    }
  }
  return tilted_support >= kTiltedLead * band_support && tilted.spread <= kSpreadRatio * band.spread + kMinSpread;
}

bool PlaneFinder::estimate_first_plane(const Candidates& candidates, const TooN::Vector<3>& down, int required,
                                       vision::Plane& plane, std::vector<int>& collected, double& spread) const {
  std::vector<int> pool(candidates.size());
  for (size_t i = 0; i < pool.size(); ++i) pool[i] = static_cast<int>(i);
  FirstPlaneFit best, level, beside;
  fit_first_plane(candidates, pool, down, FirstPlaneBand::kAny, required, best);
  const bool gravity = vision::all_finite(down);
  if (gravity) fit_band_plane(candidates, pool, down, required, level);
  if (!best.found && !level.found) return false;
  const FirstPlaneFit* chosen = &best;
  const bool in_band = gravity && (!best.found || kNewBand.admits(best.plane.normal, down));
  if (in_band) {
    // Level or upright: the band's best plane, which the band holds to it,
    // unless the plane of most support holds more at no wider spread. The
    // band's searches start from exactly level or upright planes, and on a
    // surface sloping a few degrees (a board on the desk, inside the band)
    // such a plane cuts through the surface and its neighbour alike: what
    // they settle on is then a slab through both, where the search of all
    // orientations found the surface itself.
    if (level.found && !(best.found && best.support > level.support && best.spread <= level.spread))
      chosen = &level;
  } else if (gravity && level.found && !tilted_leads(candidates, pool, best, level)) {
    // A strip cut through the tilted surface shares most of its points
    // with it and holds less than half as many; a slab through it and the
    // surface beside it (a board sloping gently up from the desk) spreads
    // far wider than the tilted surface's points. Either way the band's
    // surface is sought off the tilted one.
    std::vector<char> in_best(candidates.size(), 0);
    for (int i : best.inliers) in_best[i] = 1;
    size_t shared = 0;
    for (int i : level.inliers) shared += in_best[i];
    const bool strip = 2 * shared > level.inliers.size() && 2 * level.inliers.size() < best.inliers.size();
    const bool slab = level.spread > kSpreadRatio * best.spread + kMinSpread;
    if (!strip && !slab) {
      chosen = &level;
    } else {
      std::vector<int> rest;
      for (int i : pool)
        if (!in_best[i]) rest.push_back(i);
      fit_band_plane(candidates, rest, down, required, beside);
      if (strip) {
        if (beside.found) chosen = &beside;
      } else if (beside.found && !tilted_leads(candidates, pool, best, beside)) {
        chosen = &beside;
      }
    }
  }
  if (chosen == &best && level.found && !in_band) {
    // Where the tilted surface meets the level one (a board on a desk), the
    // points near the edge lie within their noise of both and would lean the
    // plane towards the other: the tilted plane is fitted again without the
    // level plane's points.
    std::vector<char> in_level(candidates.size(), 0);
    for (int i : level.inliers) in_level[i] = 1;
    std::vector<int> own;
    for (int i : best.inliers)
      if (!in_level[i]) own.push_back(i);
    vision::Plane fitted;
    if (2 * own.size() >= best.inliers.size() && static_cast<int>(own.size()) >= required &&
        fit_within(candidates, own, FirstPlaneBand::kAny, down, best.plane, fitted)) {
      best.plane.update_from(fitted);
      best.inliers.swap(own);
    }
  }
  plane = chosen->plane;
  spread = chosen->spread;
  collected = chosen->inliers;
  trim_first_members(candidates, collected);
  return static_cast<int>(collected.size()) >= required;
}

void PlaneFinder::detect_new_planes(Candidates& candidates, const TooN::Vector<3>& down) {
  int required = planes->empty() ? min_first_plane_points : min_next_plane_points;
  std::vector<int>& collected = indices_;
  const TooN::Vector<3> down_unit = normalised(down);
  while (static_cast<int>(candidates.size()) > required) {
    // The first plane is chosen on its points' own deviations (see the top
    // of the file); a later one is judged after it is found, and a tilted
    // one ends the search.
    vision::Plane found;
    const bool first = planes->empty();
    double spread = std::numeric_limits<double>::quiet_NaN();
    const bool found_any = first ? estimate_first_plane(candidates, down_unit, required, found, collected, spread)
                                 : estimate_plane(candidates, down, required, nullptr, found, collected);
    if (!found_any) return;

    // Point the normal towards the keyframes that see the plane.
    const TooN::Vector<3> normal = candidates.facing_observers(found.normal, collected);

    required = min_next_plane_points;

    planes->push_back(MapPlane());
    MapPlane& plane = planes->back();
    plane.plane = vision::Plane(found.point, normal);
    plane.spread = spread;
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
