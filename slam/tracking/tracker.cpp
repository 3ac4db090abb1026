#include "slam/tracking/tracker.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <sstream>

#include "config/config.h"
#include "config/debug_settings.h"
#include "slam/tracking/tracker_impl.h"

namespace slam {

namespace {

// Grid of the thinning.
const int kGridColumns = 6;
const int kGridRows = 4;
// Reserved sizes of the per-frame lists.
const size_t kFrameMeasurementCapacity = 120;
const size_t kOptimizerCapacity = 150;

}  // namespace

Tracker::Impl::CellGrid::CellGrid(int columns, int rows_, int capacity)
    : cols(columns), rows(rows_), cells(columns * rows_), counters(cells, 0), buckets(cells) {
  for (std::vector<int>& bucket : buckets) bucket.reserve(capacity / cells);
  overflow.reserve(capacity);
}

Tracker::Impl::Impl(const boost::shared_ptr<Map>& map_)
    : ssd_threshold(global_config.get_int("slam.tracker.ssd_threshold", 0)),
      max_num_projections(global_config.get_int("slam.tracker.max_num_projections", 2000)),
      max_pvs_size(global_config.get_int("slam.tracker.max_pvs_size", 312)),
      min_inlier_variance_px(global_config.get_double("slam.min_inlier_variance_px", 0.5)),
      max_inlier_variance_px(global_config.get_double("slam.max_inlier_variance_px", 2.0)),
      max_inlier_variance(0),
      min_inlier_variance(0),
      keyframe_temporal_limit(global_config.get_double("slam.keyframe_temporal_limit", 20.0)),
      max_track_total(global_config.get_int("slam.tracker.max_track_total", 100)),
      max_track_per_scale(global_config.get_int("slam.tracker.max_track_per_scale", 40)),
      min_search_scale(global_config.get_int("slam.tracker.min_search_scale", 0)),
      num_inliers_for_certain_tracking(global_config.get_int("slam.tracker.num_inliers_for_certain_tracking", 18)),
      new_tracking_strategy(global_config.get_bool("slam.new_tracking_strategy", false)),
      apply_local_uniqueness_weighing(
          global_config.get_bool("slam.tracker.apply_local_uniqueness_weighing", true)),
      local_uniqueness_threshold(global_config.get_double("slam.tracker.local_uniqueness_threshold", 0.9)),
      parabola_optimization(global_config.get_bool("slam.tracker.parabola_optimization", true)),
      min_final_pose_update_iterations(
          global_config.get_int("slam.tracker.min_final_pose_update_iterations", 10)),
      map(map_),
      frame_count(0),
      has_previous_pose(false),
      num_inliers(0),
      num_outliers(0),
      keyframe_reason(KeyframeReason::kNone),
      cell_grid(kGridColumns, kGridRows, std::max(0, max_pvs_size)),
      num_good_frames(0),
      num_lost_frames(0),
      accepted_per_level(SIFT::Pyramid::kNumLevels, 0),
      found_per_level(SIFT::Pyramid::kNumLevels, 0),
      pose_variance(0),
      reprojection_error_px(0),
      last_keyframe_frame(0),
      reinitialize(false),
      velocity(TooN::Zeros),
      previous_gyro(TooN::Zeros),
      gravity_error_average(0),
      low_overlap_pending(false),
      tracking(false),
      closest_keyframe_id(-1),
      passes(0),
      accelerometer(TooN::Ones * std::numeric_limits<double>::quiet_NaN()),
      accelerometer_jolted(false),
      map_acceleration_sum(TooN::Zeros),
      map_acceleration_weight(0),
      after_loss(false),
      time_since_tracked(0) {
  std::fill(border_emptiness, border_emptiness + 4, 0.0);
  std::fill(border_accumulators, border_accumulators + 4, 0.0);
  for (std::array<unsigned char, 64>& pixels : diagnostic_pixels) pixels.fill(0);
  rng.seed();
  frame_measurements.reserve(kFrameMeasurementCapacity);
  inlier_point_ids.reserve(std::max(0, max_track_total));
  for (std::vector<Candidate>& list : level_candidates) list.reserve(std::max(0, max_num_projections));
  optimizer.measurements.reserve(kOptimizerCapacity);
  residuals.reserve(kOptimizerCapacity);
  jacobians.reserve(12 * kOptimizerCapacity);
  squared_errors.values.reserve(kOptimizerCapacity);
  search_list.reserve(std::max(0, max_pvs_size));

  // The pose of keyframe 1 (the second view of an initialisation), else 0; a map
  // without keyframes (an empty loaded map) leaves no closest keyframe.
  if (map && !map->cameras.empty()) {
    const Camera& start = map->cameras[map->cameras.size() >= 2 ? 1 : 0];
    pose = start.pose;
    closest_keyframe_id = start.id;
  }
  last_tracked_pose = pose;
}

Tracker::TrackResult Tracker::Impl::lose_without_search() {
  tracking = false;
  num_good_frames = 0;
  ++num_lost_frames;
  TrackResult result = {100, 0, accepted_per_level, false};
  return result;
}

Tracker::TrackResult Tracker::Impl::track(const boost::shared_ptr<SIFT::Pyramid>& pyramid,
                                          const boost::optional<TooN::Vector<3> >& rotation_rate,
                                          const boost::optional<TooN::Vector<3> >& gravity,
                                          const vision::CameraModel& camera, double frame_interval,
                                          bool gyro_only, Mapper* mapper) {
  diagnostics.clear();
  passes = 0;

  // 1. With a mapper its newest published map is adopted, and with a newer map
  // a closest keyframe that is unknown or gone is looked up again. Without a
  // mapper the map stays; an unknown closest keyframe is looked up among the
  // last pass's matches.
  if (mapper != nullptr) {
    adopt_published_map(*mapper);
  } else if (closest_keyframe_id == -1 && map) {
    look_up_closest_keyframe();
  }

  // The frame interval is clamped; a repeated or reversed time stamp counts
  // no time. A frame lost without a search counts towards the time since the
  // camera was last tracked all the same.
  double dt = frame_interval;
  if (std::isnan(dt) || dt > kMaxFrameInterval) dt = kMaxFrameInterval;
  const bool elapsed = dt >= kMinFrameInterval;
  if (elapsed) time_since_tracked += dt;

  // 2. Nothing to track against: lost without a search.
  if (!map || closest_keyframe_id == -1 || !pyramid) return lose_without_search();

  // What the passes of step 4 share: the frame, the gravity prior (for maps
  // that use the up direction) and the inlier variance bounds in normalised
  // image units.
  Frame frame;
  frame.pyramid = pyramid.get();
  frame.camera = &camera;
  frame.mapper = mapper;
  if (gravity && map->tracking_uses_up_direction) {
    const TooN::Vector<3> up = map->up_direction();
    if (!std::isnan(up[0]) && !std::isnan(up[1]) && !std::isnan(up[2])) {
      frame.gravity = *gravity;
      PoseOptimizer::GravityPrior prior;
      prior.gravity = *gravity;
      prior.reference = up;
      frame.gravity_prior = prior;
    }
  }
  const double inverse_focal_squared = camera.inv_fx * camera.inv_fx + camera.inv_fy * camera.inv_fy;
  max_inlier_variance = max_inlier_variance_px * inverse_focal_squared;
  min_inlier_variance = min_inlier_variance_px * inverse_focal_squared;

  // 3. The motion model, over the clamped interval: a repeated or reversed
  // time stamp moves nothing.
  previous_pose = pose;

  // The gyroscope gives the rotation rate: the mean of this reading and the
  // last one, less the bias for a raw gyroscope.
  if (rotation_rate) {
    if (elapsed) {
      TooN::Vector<3> rate = *rotation_rate + previous_gyro;
      if (gyro_only) rate -= 0.5 * gyro_bias();
      velocity.slice<3, 3>() = 0.5 * rate;
    }
    previous_gyro = *rotation_rate;
  }

  // The prediction; a re-initialisation starts from the pose as it is, turned
  // to the measured gravity when the frame has one for the map.
  if (!reinitialize && elapsed) pose = TooN::SE3<double>::exp(velocity * dt) * pose;
  if (frame.gravity && reinitialize) align_to_gravity(*frame.gravity);
  ++frame_count;
  predicted_pose = pose;

  // 4-5. Passes until the frame is decided: a re-initialisation asks for a
  // second pass after its first update, and a first loss in normal mode is
  // searched once more, re-initialising from the previous pose. A frame after
  // lost frames starts from a stale pose, which the normal mode's strong
  // damping would move only part of the way before its quality test passes
  // (a re-acquisition reported as tracked while decimetres off): it is
  // searched in re-initialisation mode, and so is every frame until the pose
  // is confirmed: its prediction rests on a velocity of a frame or two, and
  // the strong damping would hold the pose near a wrong prediction (a drift
  // of centimetres per frame with a good fit).
  Pass pass;
  after_loss = num_lost_frames > 0;
  // The small-area line speaks of a pose lost: one the frame before reported
  // as tracked. A pose tried afresh (a detected image target's first frame, a
  // relocalization) that fails so is dropped without a word, and a frame
  // says the line once, whatever its passes.
  const bool was_tracking = tracking;
  bool area_said = false;
  pass.reinitializing = reinitialize || after_loss || num_good_frames < kConfirmedGoodFrames;
  pass.second = false;
  for (;;) {
    if (run_pass(frame, pass)) {
      pass.second = true;
      continue;
    }
    final_update(frame, pass);
    tracking = is_tracking_good(frame.gravity);
    const double area = tracked_area(camera);
    if (area < 1000) {
      if (was_tracking && !area_said) std::cout << "LOST DUE TO SMALL TRACKED AREA" << std::endl;
      area_said = true;
      tracking = false;
    }
    if (tracking && num_good_frames < kConfirmedGoodFrames)
      tracking = confirms_unconfirmed_pose(pass, measured_down(gravity));
    if (tracking) {
      ++num_good_frames;
      num_lost_frames = 0;
      break;
    }
    pose = previous_pose;
    if (num_lost_frames > 0 || pass.reinitializing) {
      num_good_frames = 0;
      ++num_lost_frames;
      pose = predicted_pose;
      break;
    }
    pass.reinitializing = true;
    pass.second = true;
    if (frame.gravity) align_to_gravity(*frame.gravity);
  }
  update_velocity(rotation_rate, gyro_only, dt, elapsed);
  if (tracking && !gravity) add_map_acceleration(elapsed ? dt : 0.0);
  if (tracking) {
    last_tracked_pose = pose;
    time_since_tracked = 0;
    if (!pose_held) set_still_anchor();
  } else {
    anchor_stamp = -1;
  }

  // 6. The small patch tracker and the position smoother take the frame.
  simple_tracker.track(*pyramid);
  // The smoother gauges how far the pose wanders by its noise alone, which
  // the keyframe decision weighs distances against. A held pose hides that
  // noise, and a camera at rest would leave it at zero: any distance, even a
  // keyframe's pose moved a fraction of a millimetre by the mapper's
  // adjustment, would then count as far, and a still camera took keyframe
  // after keyframe at one place (the points only those keyframes measure
  // have no depth, and the adjustment of the next keyframe did not settle).
  const TooN::SE3<double>& measured = tracking && pose_held ? fitted_pose : pose;
  position_smoother.add(measured.get_translation(), measured.get_rotation().get_matrix());

  // Keyframes are decided only with a mapper.
  keyframe_reason = KeyframeReason::kNone;
  bool keyframe_added = false;
  if (mapper != nullptr && needs_new_keyframe(*map, *mapper, pose, camera))
    keyframe_added = add_keyframe(*mapper, pyramid, camera, gravity ? *gravity : keyframe_gravity());
  // Written only when set: trackers of other threads (a detection's, on the
  // scanner thread) read the flag meanwhile.
  if (debug_settings.force_keyframe) debug_settings.force_keyframe = false;

  // The frame's record for the analyzer and the next frame.
  update_border_emptiness();
  reinitialize = false;
  diagnostic_text = diagnostics;

  TrackResult result = {num_inliers, num_outliers, accepted_per_level, keyframe_added};
  return result;
}

// ---------------------------------------------------------------------------
// Facade

Tracker::Tracker(const boost::shared_ptr<Map>& map) : impl_(new Impl(map)) {}

Tracker::~Tracker() {}

Tracker::TrackResult Tracker::track(const boost::shared_ptr<SIFT::Pyramid>& frame, const TooN::Vector<3>& accelerometer,
                                    const boost::optional<TooN::Vector<3> >& rotation_rate,
                                    const boost::optional<TooN::Vector<3> >&,
                                    const boost::optional<TooN::Vector<3> >& gravity,
                                    const vision::CameraModel& camera, double frame_interval, bool gyro_only,
                                    Mapper* mapper) {
  const TooN::Vector<3> change = accelerometer - impl_->accelerometer;
  impl_->accelerometer_jolted = change * change > Impl::kMaxSteadyAccelerometerChange * Impl::kMaxSteadyAccelerometerChange;
  impl_->accelerometer = accelerometer;
  return impl_->track(frame, rotation_rate, gravity, camera, frame_interval, gyro_only, mapper);
}

const TooN::SE3<double>& Tracker::pose() const { return impl_->pose; }

int Tracker::frame_count() const { return impl_->frame_count; }

bool Tracker::is_tracking() const { return impl_->tracking; }

int Tracker::num_good_frames() const { return impl_->num_good_frames; }

void Tracker::set_previous_accelerometer(const TooN::Vector<3>& reading) { impl_->accelerometer = reading; }

void Tracker::set_pose(int keyframe_id, const TooN::SE3<double>& pose) {
  impl_->pose = pose;
  impl_->anchor_stamp = -1;
  impl_->last_tracked_pose = pose;
  impl_->time_since_tracked = 0;
  impl_->velocity = TooN::Zeros;
  impl_->reinitialize = false;
  impl_->closest_keyframe_id = keyframe_id;
}

void Tracker::reset_pose(int keyframe_id, const TooN::SE3<double>& pose) {
  set_pose(keyframe_id, pose);
  impl_->reinitialize = true;
  impl_->num_good_frames = 0;
}

boost::shared_ptr<Map> Tracker::map() const { return impl_->map; }

void Tracker::set_map(const boost::shared_ptr<Map>& map) { impl_->map = map; }

void Tracker::reset() {
  impl_->num_good_frames = 0;
  impl_->anchor_stamp = -1;
  impl_->frame_measurements.clear();
  impl_->frame_measurements.reserve(kFrameMeasurementCapacity);
  impl_->frame_sources.clear();
  std::fill(impl_->accepted_per_level.begin(), impl_->accepted_per_level.end(), 0);
  std::fill(impl_->found_per_level.begin(), impl_->found_per_level.end(), 0);
}

const std::vector<int>& Tracker::inlier_point_ids() const { return impl_->inlier_point_ids; }

Tracker::KeyframeReason Tracker::keyframe_reason() const { return impl_->keyframe_reason; }
void Tracker::set_map_expansion(bool enabled) { impl_->map_expansion = enabled; }

void Tracker::set_still_hold(bool enabled) { impl_->still_hold = enabled; }

void Tracker::set_full_search(bool enabled) { impl_->full_search = enabled; }

int Tracker::num_lost_frames() const { return impl_->num_lost_frames; }

const double* Tracker::border_emptiness() const { return impl_->border_emptiness; }

std::string Tracker::diagnostic_text() const { return impl_->diagnostic_text; }

double Tracker::pose_variance() const { return impl_->pose_variance; }

double Tracker::reprojection_error_px() const { return impl_->reprojection_error_px; }

vision::ImageSlice<unsigned char> Tracker::diagnostic_image(int index) const {
  if (index < 0 || index >= static_cast<int>(impl_->diagnostic_pixels.size()))
    return vision::ImageSlice<unsigned char>();
  return vision::ImageSlice<unsigned char>(8, 8, 8, impl_->diagnostic_pixels[index].data());
}

const SimpleTracker& Tracker::simple_tracker() const { return impl_->simple_tracker; }

bool Tracker::has_map() const { return static_cast<bool>(impl_->map); }

double Tracker::inlier_ratio() const {
  const int total = std::accumulate(impl_->accepted_per_level.begin(), impl_->accepted_per_level.end(), 0);
  return total == 0 ? 0.0 : static_cast<double>(impl_->num_inliers) / total;
}

void Tracker::overwrite_pose(const TooN::SE3<double>& pose) { impl_->pose = pose; }

std::string Tracker::debug_point_statistics() const {
  const int index = debug_settings.debug_point_id;
  if (!impl_->map || index < 0 || index >= static_cast<int>(impl_->map->points.size())) return std::string();
  const int id = impl_->map->points[index].id;
  if (id < 0 || id >= static_cast<int>(impl_->point_statistics.size())) return std::string();
  const PointStatistics& s = impl_->point_statistics[id];
  std::ostringstream out;
  out << "pid: " << id << " n: " << s.count << " e: " << s.mean_squared_residual;
  return out.str();
}

}  // namespace slam
