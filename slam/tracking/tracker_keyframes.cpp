// The tracker's mapper side: adopting published maps, the keyframe decision,
// new keyframes with the simple-tracker seeding, and the normal re-test.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "config/config.h"
#include "config/debug_settings.h"
#include "slam/map/patch_search.h"
#include "slam/mapping/mapper.h"
#include "slam/tracking/tracker_impl.h"
#include "vision/numeric.h"
#include "vision/triangulation.h"

namespace slam {

namespace {

// Good frames in a row before a keyframe may be proposed.
const int kMinGoodFrames = 10;
// Factor on rms_xy·rms_z: far from every keyframe (kFarFromKeyframes), and
// moved more than the noise allows (kMovedBeyondNoise).
const float kFarFactor = 32768;
const float kMovedFactor = 4;
// Squared distance each pending keyframe adds to the movement limit of
// kMovedBeyondNoise.
const double kPendingDistance = 0.003;
// Keyframes span little: 100·d above the largest squared spread
// (kKeyframesSpanLittle).
const double kSpanFactor = 100;
// Pose variance above which a low-overlap follow-up keyframe is worth it.
const double kFollowUpVariance = 5e-6;
// Normal re-test: roughly one candidate in 32 is re-tested; the alternative is
// adopted when it scores below 85 % of the best; a normal turned further than
// this from the camera is no longer searched.
const int kRetestMask = 31;
const double kNormalAdoptionRatio = 0.85;
// For unit vectors this is the cosine of about 8 degrees, so an alternative closer than that to
// the current normal counts as the same one and is not tried.
const double kSameNormalDot = 0.99;
// For unit vectors the normal must lean back toward the camera by at least about 10 degrees (sin
// 10.4° ≈ 0.18) past perpendicular to the optical axis.
const double kMaxNormalAxisDot = -0.18;
// The simple tracker's coarse mask cells and its corner budgets.
const int kSeedingFineCell = 2;

}  // namespace

// ---- Map adoption ----

void Tracker::Impl::adopt_published_map(Mapper& mapper) {
  const boost::shared_ptr<Map> published = mapper.get_map();
  if (!published) return;
  // With no map yet, the lowest int lets the first published version pass the comparison below.
  const int previous_version = map ? map->version : std::numeric_limits<int>::min();
  map = published;
  // The pointer is replaced even when the version is not newer, but the closest keyframe and the
  // pending poses are then left as they are.
  if (map->version <= previous_version) return;
  // The keyframe is remembered by id because camera indices can differ between maps. The lookup
  // votes with the last search's found candidates, so it runs only when the id is unset or gone.
  if (closest_keyframe_id == -1 || map->camera_index(closest_keyframe_id) < 0) {
    look_up_closest_keyframe();
  }
  pending_keyframe_poses.clear();
}

// ---- Keyframe decision ----

int Tracker::Impl::nearest_pending_keyframe(const TooN::SE3<double>& pose, double& distance_squared) const {
  return nearest_centre(static_cast<int>(pending_keyframe_poses.size()), camera_centre(pose),
                        [this](int k) { return camera_centre(pending_keyframe_poses[k]); }, distance_squared);
}

// Runs in three stages whose order matters: gates that refuse outright, squared-distance tests,
// then view overlap. Each exit goes through decide, so keyframe_reason describes the latest
// answer. The call also changes low_overlap_pending, so it is not a pure query.
bool Tracker::Impl::needs_new_keyframe(const Map& tracked, const Mapper& mapper, const TooN::SE3<double>& current,
                                       const vision::CameraModel& camera) {
  typedef KeyframeReason Reason;
  const auto decide = [this](Reason reason, bool yes) {
    keyframe_reason = reason;
    return yes;
  };
  // Forcing comes before the gates, so it overrides the disabled switch, the frame limits, a full
  // queue and the keyframe budget.
  if (debug_settings.force_keyframe) return decide(Reason::kForced, true);
  if (debug_settings.keyframes_disabled || !map_expansion) return decide(Reason::kKeyframesDisabled, false);
  // The limit itself is still too soon: with the last keyframe at frame 100 and a limit of 20,
  // frame 120 is refused and 121 passes.
  if (static_cast<double>(frame_count) <= static_cast<double>(last_keyframe_frame) + keyframe_temporal_limit)
    return decide(Reason::kTooSoon, false);
  if (num_good_frames < kMinGoodFrames) return decide(Reason::kTooFewGoodFrames, false);
  if (mapper.keyframe_queue().size() >= mapper.max_keyframe_queue_size()) return decide(Reason::kQueueFull, false);
  const int mode = mapper.requested_mode();
  const size_t keyframes = tracked.cameras.size();
  if (mode == Mapper::kModeContinuous) {
    const unsigned int budget = static_cast<unsigned int>(mapper.stop_after_n_keyframes());
    // Pending keyframes count too, or the tracker would overshoot while the mapper catches up: 5
    // in the map and 3 pending exhaust a budget of 8. A negative setting, cast to unsigned,
    // becomes a huge budget.
    if (pending_keyframe_poses.size() + keyframes >= budget) return decide(Reason::kKeyframeBudgetReached, false);
  } else if (mode == Mapper::kModeOneKeyframe && keyframes >= 2) {
    return decide(Reason::kOneKeyframeMapFull, false);
  }

  double d_map = 0, d_pending = 0, d_removed = 0;
  const int i_map = tracked.find_nearest_camera(current, 0.7, &d_map, true);
  const int i_pending = nearest_pending_keyframe(current, d_pending);
  const int i_removed = tracked.find_nearest_removed_pose(current, &d_removed);
  // Squared distance to the nearest camera of any kind. Pending and removed poses take part so
  // that a place already covered, or already given up, does not attract another keyframe.
  const double d = std::min(d_map, std::min(d_pending, d_removed));
  const float s1 = position_smoother.rms_xy, s2 = position_smoother.rms_z;
  const bool queue_empty = mapper.keyframe_queue().size() == 0;

  // The product of two rms lengths is a squared length, so it compares directly with d. With rms
  // values of 0.001 and 0.002 the limit is 0.0655, a distance of 0.256; kMovedFactor would give
  // only about 0.0028.
  if (static_cast<double>(s1 * s2 * kFarFactor) < d && queue_empty) return decide(Reason::kFarFromKeyframes, true);
  if (queue_empty && mode == Mapper::kModeContinuous) {
    if (keyframes < 2) return decide(Reason::kKeyframesSpanLittle, true);
    // Spread is measured from the first camera, not between each pair. If the farthest camera is 2
    // away, spread is 4 and d must exceed 0.04: a move of 0.2, a tenth of that reach.
    const TooN::Vector<3> first = tracked.cameras[0].centre();
    double spread = 0;
    for (size_t k = 1; k < keyframes; ++k) {
      const TooN::Vector<3> e = tracked.cameras[k].centre() - first;
      spread = std::max(spread, e * e);
    }
    if (kSpanFactor * d > spread) return decide(Reason::kKeyframesSpanLittle, true);
  }
  // This test does not wait for an empty queue; the growing limit slows it instead. With no
  // pending keyframe d must exceed 0.003 (a distance of about 0.055), with two pending 0.009
  // (about 0.095).
  if (static_cast<double>(s1 * s2 * kMovedFactor) < d &&
      kPendingDistance * static_cast<double>(pending_keyframe_poses.size() + 1) < d) {
    low_overlap_pending = true;
    return decide(Reason::kMovedBeyondNoise, true);
  }
  // The best overlap of the nearest cameras counts, so one well-overlapping view is enough to
  // refuse. If none exists, overlap stays 0.
  double overlap = 0;
  if (i_map >= 0) overlap = std::max(overlap, ray_angle_ok(current, tracked.cameras[i_map].pose, camera));
  if (i_pending >= 0) overlap = std::max(overlap, ray_angle_ok(current, pending_keyframe_poses[i_pending], camera));
  if (i_removed >= 0)
    overlap = std::max(overlap, ray_angle_ok(current, tracked.removed_camera_poses[i_removed], camera));
  if (overlap < mapper.new_keyframe_overlap_threshold()) {
    low_overlap_pending = true;
    return decide(Reason::kLowOverlap, true);
  }
  if (low_overlap_pending && queue_empty && pose_variance > kFollowUpVariance) {
    // Clearing the flag allows one follow-up only, until a moved or low-overlap keyframe sets it
    // again.
    low_overlap_pending = false;
    return decide(Reason::kLowOverlapFollowUp, true);
  }
  return decide(Reason::kNotNeeded, false);
}

// ---- New keyframes ----

void Tracker::Impl::choose_seed_corners(SIFT::Pyramid& pyramid, std::vector<SIFT::DetectedCorner>& chosen) {
  chosen.clear();
  const int width = pyramid.levels[0].image.width, height = pyramid.levels[0].image.height;
  // Away from the points the search looked for (found or not)...
  CellMask coarse(width, height);
  // The bound on the predictions keeps the casts to int defined; a NaN fails the comparison and is
  // skipped as well.
  for (const std::vector<Candidate>& list : level_candidates)
    for (const Candidate& candidate : list)
      if (std::abs(candidate.predicted_x) < 1e8 && std::abs(candidate.predicted_y) < 1e8)
        coarse.mark(static_cast<int>(candidate.predicted_x), static_cast<int>(candidate.predicted_y));
  const int max_corners = global_config.get_int("slam.tracker.simle_tracker_max_corners", 20);
  const int max_candidates = global_config.get_int("slam.tracker.simle_tracker_max_corner_candidates", 1500);
  std::vector<SIFT::DetectedCorner> best;
  // A negative setting is clamped to 0 first, as the cast to unsigned would turn it into a huge
  // count.
  pyramid.best_corners(best, static_cast<unsigned>(std::max(0, max_candidates)), SIFT::default_fast_thresholds, true);
  // ... and from each other.
  vision::BitMask fine(width, height, kSeedingFineCell);
  for (const SIFT::DetectedCorner& corner : best) {
    if (static_cast<int>(chosen.size()) >= max_corners) break;
    // Both masks are in level-0 pixels, so the corner is converted for the test, while the stored
    // corner keeps its own level and coordinates.
    const int x = static_cast<int>(SIFT::level_coordinate(corner.x, corner.level, 0));
    const int y = static_cast<int>(SIFT::level_coordinate(corner.y, corner.level, 0));
    if (coarse.is_set(x, y) || fine.is_set(x, y)) continue;
    // Marked only for accepted corners: an earlier corner blocks its neighbours, a rejected one
    // blocks nothing.
    fine.mark_neighbourhood(x, y);
    chosen.push_back(corner);
  }
}

bool Tracker::Impl::add_keyframe(Mapper& mapper, const boost::shared_ptr<SIFT::Pyramid>& pyramid,
                                 const vision::CameraModel& camera, const TooN::Vector<3>& gravity) {
  // The seeding's corners are taken while the pyramid is still the frame's
  // alone: once queued, the mapper detects corners on it.
  const bool seeding = debug_settings.seed_simple_tracker;
  if (seeding) choose_seed_corners(*pyramid, seed_corners);
  const Camera keyframe(pose, camera, pyramid, false, gravity, vision::current_time());
  // The tracks must be handed over before the resets below. On refusal the simple tracker, the
  // pending poses and last_keyframe_frame stay unchanged, so a later frame can try again.
  if (!mapper.add_keyframe(keyframe, frame_measurements, simple_tracker.tracks(), debug_settings.force_keyframe))
    return false;
  if (seeding) {
    simple_tracker.reset(pyramid);
    for (const SIFT::DetectedCorner& corner : seed_corners) simple_tracker.add_patch(corner);
  } else {
    simple_tracker.reset(boost::shared_ptr<SIFT::Pyramid>());
  }
  // Until a newer map is adopted, this pose stands in for the keyframe in the distance, overlap
  // and budget tests.
  pending_keyframe_poses.push_back(pose);
  last_keyframe_frame = frame_count;
  return true;
}

// ---- Normal re-test ----

bool Tracker::Impl::retest_normal(const Frame& frame, const Candidate& candidate, int level, WindowScan& scan) {
  // A mapper is required because an adopted normal is also queued to it.
  if (!frame.mapper || debug_settings.point_remeasure_disabled || (std::rand() & kRetestMask) != 0) return false;
  const int index = candidate.point_index;
  // The index is checked against plane_normals only, so points must be at least as long.
  if (index < 0 || index >= static_cast<int>(map->plane_normals.size()) || !map->plane_normals[index]) return false;
  Point& point = map->points[index];
  const TooN::Vector<3> alternative = *map->plane_normals[index];
  // Written negated so that a NaN dot product also ends the re-test.
  if (point.normal && !(*point.normal * alternative < kSameNormalDot)) return false;

  // The source measurement as the alternative normal would have it.
  const Camera& source_keyframe = *candidate.keyframe;
  if (candidate.measurement_index < 0 ||
      candidate.measurement_index >= static_cast<int>(source_keyframe.measurements.size()) ||
      !source_keyframe.pyramid)
    return false;
  // A copy, so projecting with the alternative normal leaves the keyframe's stored measurement
  // untouched.
  Measurement source = source_keyframe.measurements[candidate.measurement_index];
  project_measurement(source, source_keyframe.pose.inverse(), source_keyframe.pose, point.position,
                      boost::optional<TooN::Vector<3> >(alternative), source_keyframe.camera_model);
  int search_level = 0, template_level = 0;
  TooN::Vector<2> centre;
  TooN::Matrix<2> warp;
  const double determinant =
      patch_warp_and_level(pose, TooN::makeVector(candidate.predicted_x, candidate.predicted_y), source,
                           *frame.camera, search_level, template_level, centre, warp);
  // The negated form also rejects a NaN determinant.
  if (!(determinant >= PatchSearch::kMinAreaRatio && determinant < PatchSearch::kMaxAreaRatio)) return false;
  vision::WarpedPatch patch;
  if (!patch.sample(source_keyframe.pyramid->levels[template_level].image, centre, vision::inverse_warp(warp)))
    return false;

  const vision::ImageSlice<unsigned char>& image = frame.pyramid->levels[search_level].image;
  // The alternative normal may select another pyramid level than the scan's, so the best position
  // is converted and rounded to a whole pixel there.
  const double xs = std::round(SIFT::level_coordinate(scan.best_x, level, search_level));
  const double ys = std::round(SIFT::level_coordinate(scan.best_y, level, search_level));
  const int x0 = static_cast<int>(xs), y0 = static_cast<int>(ys);
  int lowest = std::numeric_limits<int>::max();
  // Tries the nine positions around that pixel, skipping those where the 8x8 patch would reach
  // past the image edge.
  for (int y = y0 - 1; y <= y0 + 1; ++y)
    for (int x = x0 - 1; x <= x0 + 1; ++x)
      if (x >= 4 && x <= image.width - 4 && y >= 4 && y <= image.height - 4)
        lowest = std::min(lowest, vision::patch_ssd_8x8(patch, image, x, y));
  // The initial value survives only if no position fitted in the image.
  if (lowest == std::numeric_limits<int>::max()) return false;
  // With a best score of 1000 the alternative must score below 850, and also pass the usual match
  // threshold.
  if (!(lowest < kNormalAdoptionRatio * scan.best && lowest < ssd_threshold)) return false;

  point.normal = alternative;
  // Must follow the assignment, so that the point's derived data is renewed with the new normal.
  point.reproject();
  frame.mapper->queue_point_vector(point.id, alternative[0], alternative[1], alternative[2]);
  const TooN::Vector<3> axis = optical_axis(pose);
  // True means the normal was adopted but turns the point too far from the camera to be searched.
  // False covers both a rejected alternative and an adopted one that still faces the camera.
  return !(alternative * axis <= kMaxNormalAxisDot);
}

}  // namespace slam
