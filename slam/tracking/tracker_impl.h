// The tracker's state and steps (see tracker.h for the frame's outline). The
// driver and configuration are in tracker.cpp, the projection and patch search in
// tracker_search.cpp, the pose updates and the tracking quality in
// tracker_pose.cpp.
//
// Per pass, the frame's lists start empty (measurements, pose-optimizer
// observations, accepted and found counts per level), so a frame keeps the lists
// of its last pass, with each point at most once. The observations are the
// optimizer's own measurement list, with residual_scale 1/2^L for a match on
// level L and, with local uniqueness weighing, weight (second − best)/second.
#ifndef ORBWEAVE_SLAM_TRACKING_TRACKER_IMPL_H
#define ORBWEAVE_SLAM_TRACKING_TRACKER_IMPL_H

#include <array>
#include <string>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/optional.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/shared_ptr.hpp>

#include "slam/map/map.h"
#include "slam/map/pose_optimizer.h"
#include "slam/tracking/position_smoother.h"
#include "slam/tracking/sample_distinct.h"
#include "slam/tracking/simple_tracker.h"
#include "slam/tracking/tracker.h"
#include "vision/bit_mask.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"
#include "vision/warped_patch.h"

namespace slam {

struct Tracker::Impl {
  // Largest frame interval the motion model extrapolates over, and the longest
  // gap since the last tracked frame over which a re-found camera measures its
  // motion.
  static constexpr double kMaxFrameInterval = 0.15;
  // Shorter intervals (repeated or reversed time stamps) count as no elapsed
  // time: the prediction moves nothing and no motion is measured, so the
  // velocity never divides by zero.
  static constexpr double kMinFrameInterval = 0.001;

  // The bucket grid that spreads the searched points over the image.
  struct CellGrid {
    CellGrid(int columns, int rows, int capacity);
    int cols;
    int rows;
    int cells;
    std::vector<int> counters;
    std::vector<std::vector<int> > buckets;  // indices into the projected points
    std::vector<int> overflow;
  };

  // One bit per 8x8-pixel cell of the level-0 image; mark(x, y) sets the cells
  // within 16 pixels, from (x − 16)/8 to (x + 16)/8 in each direction (clamped).
  // The simple tracker's seeding keeps its corners away from the searched points.
  struct CellMask : vision::BitMask {
    static const int kCellSize = 8;
    static const int kRadius = 16;
    CellMask(int width, int height) : vision::BitMask(width, height, kCellSize) {}
    void mark(int x, int y) { mark_within(x, y, kRadius); }
  };

  // The scores of one search window.
  struct WindowScan {
    int best;            // lowest score, the first in scan order on ties
    int best_x, best_y;  // its position
    int second;          // lowest score outside the 3x3 around the best
    // Scores around the best, [dy + 1][dx + 1]; outside the window computed
    // directly, a value below the best stored as the best.
    int around[3][3];
  };

  // Inputs of one frame that its steps share.
  struct Frame {
    const SIFT::Pyramid* pyramid;
    const vision::CameraModel* camera;
    boost::optional<TooN::Vector<3> > gravity;  // the device gravity when usable
    boost::optional<PoseOptimizer::GravityPrior> gravity_prior;
    Mapper* mapper;
  };

  // The predicted pose and camera, ready for projecting points.
  struct Projection {
    Projection(const TooN::SE3<double>& pose, const vision::CameraModel& camera);
    const vision::CameraModel* camera;
    TooN::Matrix<3> rotation;
    TooN::Vector<3> translation;
    TooN::Vector<3> axis;  // optical axis in the world: the rotation's third row
    double x_scale;        // 2/W
    double y_scale;        // −2/H
  };

  // Search settings of one pass.
  struct Pass {
    bool reinitializing;  // re-initialisation mode
    bool second;          // the frame's second pass
    double lambda;
    int delta;            // search radius in level pixels
    double const_term_factor;
    int watched;          // debug_settings.debug_point_id
    int total;            // accepted matches so far
    int searched;         // candidates whose window was scanned
  };

  explicit Impl(const boost::shared_ptr<Map>& map_);

  // ---- Frame driver (tracker.cpp) ----
  TrackResult track(const boost::shared_ptr<SIFT::Pyramid>& frame, const boost::optional<TooN::Vector<3> >& rotation_rate,
                    const boost::optional<TooN::Vector<3> >& gravity, const vision::CameraModel& camera,
                    double frame_interval, bool gyro_only, Mapper* mapper);
  // A lost frame that runs no search.
  TrackResult lose_without_search();
  // The tests of an unconfirmed pose (fewer than kConfirmedGoodFrames good
  // frames): inliers at least 30 % of the searched points, and the camera's
  // down direction within 15 degrees of `down` (the reading of the frame)
  // when `down` and the map's up direction are given.
  bool confirms_unconfirmed_pose(const Pass& pass, const TooN::Vector<3>& down) const;
  // The measured down direction of the frame for the tests of a pose: the
  // device's gravity when it gives one, else the accelerometer reading,
  // unless a jolt makes it useless (NaN then).
  TooN::Vector<3> measured_down(const boost::optional<TooN::Vector<3> >& gravity) const;
  // Adds this frame's reading (tracked, steady) to map_acceleration_sum,
  // after `dt` seconds of decay.
  void add_map_acceleration(double dt);
  // A new keyframe's gravity without the device's: the mean reading in the
  // map's frame turned into the camera's at the current pose, else the
  // latest reading.
  TooN::Vector<3> keyframe_gravity() const;

  // ---- Projection and patch search (tracker_search.cpp) ----
  // Projects point `index` with the predicted pose: border coverage for every
  // point in front of the camera, appended when 4 ≤ x ≤ W − 4, 4 ≤ y ≤ H − 4.
  void add_if_visible(const Projection& projection, int index, std::vector<ProjectedPoint>& output);
  // The search list of a pass: every seventh inlier of the last frame first,
  // then the universe (all points, or with the new strategy those of the
  // closest keyframe and its neighbours) sampled, projected and thinned.
  void choose_search_points(const vision::CameraModel& camera);
  // Appends points from `projected` to `output` until it holds `target` points:
  // all of them when they fit, a random subset for fewer places than cells, else
  // an equal share per cell (reservoir sampling per cell) topped up at random.
  void select_search_points(CellGrid& grid, int target, int width, int height,
                            const std::vector<ProjectedPoint>& projected, std::vector<ProjectedPoint>& output,
                            boost::mt11213b generator);
  // Candidates of the search list, by search level.
  void make_candidates(const vision::CameraModel& camera, int watched);
  // The keyframe measurement whose patch is the template for `point`.
  const Measurement* template_source(const Point& point) const;
  // Searches the candidates of one level (accepting matches).
  void search_level(const Frame& frame, Pass& pass, int level);
  // Scores every window position (columns left to right, each column top to
  // bottom) and fills `scan`; best and second are the largest int for an empty
  // window.
  static void scan_window(const vision::WarpedPatch& patch, const vision::ImageSlice<unsigned char>& image, int x0,
                          int x1, int y0, int y1, std::vector<int>& buffer, WindowScan& scan);
  // The parabola step through three scores around a minimum, (left − right) /
  // (2(left − 2·centre + right)); 0 unless that denominator is positive.
  static double parabola_offset(int left, int centre, int right);
  // Whether the best score stands out: best < second and best/second ≤ threshold.
  static bool is_unique(int best, int second, double threshold);
  // Accepts the window's best position as the candidate's match on `level`
  // (parabola step, refinement on levels 2 to 4): a measurement and an
  // observation of the frame. False when the refinement fails or the candidate
  // is the watched point, which is counted as found but never measured.
  bool accept(const Frame& frame, Pass& pass, Candidate& candidate, int level, const WindowScan& scan,
              const vision::WarpedPatch& patch);

  // ---- Pose update and tracking quality (tracker_pose.cpp) ----
  // One search-and-update pass; true when it asks for a second pass.
  bool run_pass(const Frame& frame, Pass& pass);
  // One pose-optimizer step with the variance bounds; returns its mean squared
  // residual.
  double pose_step(const Frame& frame, double lambda, double upper_variance);
  // The update after a level with at least 16 matches; true when the pass
  // should end for a second one.
  bool update_during_search(const Frame& frame, Pass& pass);
  // Closest keyframe, final steps and inlier classification after a pass.
  void final_update(const Frame& frame, const Pass& pass);
  // Final step count: max(min_final_pose_update_iterations, 15), +15 when
  // re-initialising.
  int num_final_steps(bool reinitializing) const;
  // One more step (with observations), then inliers, point statistics and
  // outlier marking; sets num_inliers and num_outliers.
  // Back to the pose of the frame before when the image has not moved since
  // the frame whose pose was last taken (see tracker_pose.cpp); sets
  // pose_held.
  void hold_still_pose(const Pass& pass);
  // For a small image motion the step from the frame before's pose keeps, of
  // each of its components along the eigenvectors of the observations'
  // normal matrix, only what stands out of that component's noise.
  // True when no component stood out (the pose stays the frame before's).
  bool limit_small_step();
  // The frame's measurements become the still test's anchor.
  void set_still_anchor();
  void final_pose_update(const Frame& frame, double lambda);
  // Statistics of one observation of `point`; marks it bad when it is mostly an
  // outlier while the pose fits well.
  // With a mapper, a point marked bad is reported as an outlier.
  void record_statistics(Point& point, bool inlier, const TooN::Vector<2>& residual, Mapper* mapper = nullptr);
  bool is_tracking_good(const boost::optional<TooN::Vector<3> >& gravity) const;
  // Area of the bounding box of the observations in squared level-0 pixels
  // (over 1/fx² + 1/fy²); infinite without observations.
  double tracked_area(const vision::CameraModel& camera) const;
  // The velocity after the frame's outcome: zero after reset_pose; otherwise a
  // smoothed measured motion (rotation from the gyroscope when it gives a rate),
  // measured only when time has elapsed (`elapsed`) over dt.
  void update_velocity(const boost::optional<TooN::Vector<3> >& rotation_rate, bool gyro_only, double dt,
                       bool elapsed);
  void update_border_emptiness();
  void align_to_gravity(const TooN::Vector<3>& gravity);
  int find_closest_keyframe(const Map& map) const;
  // closest_keyframe_id from find_closest_keyframe on the held map (−1 when it
  // finds none), printing "New closest index: " and "New closest id: ". Needs a
  // map.
  void look_up_closest_keyframe();

  // ---- Mapper side (tracker_keyframes.cpp) ----
  // Takes the mapper's published map (nothing when it has none). A higher
  // version than the map held empties the pending keyframe poses and, when the
  // closest keyframe is unknown or gone, searches it again (printing "New
  // closest index: " and "New closest id: ").
  void adopt_published_map(Mapper& mapper);
  // The keyframe decision for `current`: the first test that applies sets
  // keyframe_reason and gives the answer; kMovedBeyondNoise and kLowOverlap set
  // low_overlap_pending, kLowOverlapFollowUp clears it.
  bool needs_new_keyframe(const Map& tracked, const Mapper& mapper, const TooN::SE3<double>& current,
                          const vision::CameraModel& camera);
  // Index of the pending keyframe pose whose centre is nearest to the pose's
  // (−1 and the largest finite double when none).
  int nearest_pending_keyframe(const TooN::SE3<double>& pose, double& distance_squared) const;
  // Queues the frame as a keyframe (the frame's accepted matches as its
  // measurements, the simple tracker's tracks as its matches, at the front when
  // forced). On success the simple tracker is seeded (seed_simple_tracker) or
  // emptied, the pose becomes pending and last_keyframe_frame the frame count.
  // False (nothing changed) when the mapper refuses it.
  bool add_keyframe(Mapper& mapper, const boost::shared_ptr<SIFT::Pyramid>& pyramid,
                    const vision::CameraModel& camera, const TooN::Vector<3>& gravity);
  // Up to slam.tracker.simle_tracker_max_corners of the frame's best corners,
  // away from the searched points (16-pixel neighbourhoods of 8-pixel cells)
  // and from each other (8 pixels). Detects the frame's corners when it has none
  // yet.
  void choose_seed_corners(SIFT::Pyramid& pyramid, std::vector<SIFT::DetectedCorner>& chosen);
  // The normal re-test of a candidate about to be judged on `level` (with a
  // mapper, for about one candidate in 32): the point's alternative normal
  // (the map's plane_normals entry) is adopted when its warped patch scores
  // below 85 % of the window's best within a pixel of it; the point is then
  // reprojected and the normal reported. True when the candidate is to be
  // dropped (the adopted normal faces away from the camera).
  bool retest_normal(const Frame& frame, const Candidate& candidate, int level, WindowScan& scan);

  // ---- Configuration (constructor) ----
  int ssd_threshold;
  int max_num_projections;
  int max_pvs_size;
  double min_inlier_variance_px;
  double max_inlier_variance_px;
  double max_inlier_variance;  // normalised units, set every frame
  double min_inlier_variance;
  double keyframe_temporal_limit;
  int max_track_total;
  int max_track_per_scale;
  int min_search_scale;
  int num_inliers_for_certain_tracking;
  bool new_tracking_strategy;
  bool apply_local_uniqueness_weighing;
  double local_uniqueness_threshold;
  bool parabola_optimization;
  int min_final_pose_update_iterations;

  // ---- State ----
  boost::shared_ptr<Map> map;
  TooN::SE3<double> pose;
  TooN::SE3<double> previous_pose;   // the pose at the start of the frame
  TooN::SE3<double> predicted_pose;  // after prediction and gravity alignment
  int frame_count;
  bool has_previous_pose;
  int num_inliers;
  int num_outliers;  // of the last pose update
  KeyframeReason keyframe_reason;
  // Off: every keyframe decision is "no" with kKeyframesDisabled (the host's
  // switch).
  bool map_expansion = true;
  double border_emptiness[4];     // left, top, right, bottom
  double border_accumulators[4];  // coverage of the last pass's projection, same order
  CellGrid cell_grid;
  int num_good_frames;
  int num_lost_frames;
  SimpleTracker simple_tracker;
  std::vector<Measurement> frame_measurements;
  // The keyframe whose template found each of frame_measurements (its id).
  std::vector<int> frame_sources;
  std::vector<int> accepted_per_level;
  std::vector<int> found_per_level;
  std::vector<int> score_buffer;
  double pose_variance;
  double reprojection_error_px;
  int last_keyframe_frame;
  bool reinitialize;
  PositionSmoother position_smoother;
  std::vector<TooN::SE3<double> > pending_keyframe_poses;
  TooN::Vector<6> velocity;  // translation, then rotation rate, per second
  TooN::Vector<3> previous_gyro;
  double gravity_error_average;  // history term of the gravity test; stays 0
  std::vector<PointStatistics> point_statistics;  // by point id
  std::array<std::array<unsigned char, 64>, 12> diagnostic_pixels;
  std::string diagnostic_text;  // the last frame's
  std::string diagnostics;      // the current frame's
  bool low_overlap_pending;
  bool tracking;
  int closest_keyframe_id;
  std::vector<int> candidate_point_ids;
  std::vector<int> candidate_point_indices;
  boost::mt11213b rng;
  PoseOptimizer optimizer;  // its measurements are the frame's observations
  std::vector<int> inlier_point_ids;
  // The still test: where each point was found (level-0 pixels) in the frame
  // whose pose was last taken and the keyframe whose template found it there
  // (by point id; an entry counts when its stamp is anchor_stamp), that
  // frame's number (−1: none) and its map's serial.
  struct AnchorPosition {
    float x, y;
    int stamp;
    int source = -1;
  };
  // Sets `anchor` to where `m` lies (level-0 pixels), found by keyframe
  // `source`'s template, stamped with anchor_stamp.
  void set_anchor(AnchorPosition& anchor, const Measurement& m, int source);
  std::vector<AnchorPosition> anchor_positions;
  int anchor_stamp = -1;
  int anchor_serial = -1;
  bool pose_held = false;  // this frame's pose is the frame before's
  // This frame showed the camera still: held, or its small step kept nothing.
  bool camera_still = false;
  // The pose the frame's matches fit, also where the still test then keeps
  // the frame before's: the position smoother measures the fit's noise.
  TooN::SE3<double> fitted_pose;
  bool still_hold = true;  // see Tracker::set_still_hold
  bool full_search = false;  // see Tracker::set_full_search
  std::vector<float> anchor_distances;  // scratch
  std::vector<TooN::Vector<2> > residuals;
  std::vector<double> jacobians;
  SquaredResiduals squared_errors;  // with the Tukey threshold of the last step
  std::array<std::vector<Candidate>, SIFT::Pyramid::kNumLevels> level_candidates;

  // Scratch, reused from pass to pass.
  std::vector<ProjectedPoint> search_list;  // priority points, then the thinned ones
  std::vector<ProjectedPoint> projected;
  IndexSet sample_set;
  std::vector<int> keyframe_counts;  // accepted matches per keyframe index (covisibility)
  int passes;                        // search passes of the last frame
  std::vector<SIFT::DetectedCorner> seed_corners;
  // The latest raw accelerometer reading given to track (a keyframe's gravity
  // when the device gives none); before the first, the reading given to
  // set_previous_accelerometer, else NaN.
  TooN::Vector<3> accelerometer;
  // The reading changed by more than kMaxSteadyAccelerometerChange since the
  // frame before: a jolt, during which it does not show gravity's direction.
  bool accelerometer_jolted;
  // In g per frame. A hand-held phone's reading drifts by a few hundredths of
  // g from one frame to the next (tremor, the hand's moves); a tenth of g of
  // sideways acceleration alone turns it by 6 degrees.
  static constexpr double kMaxSteadyAccelerometerChange = 0.15;
  // The readings of the tracked frames turned into the map's frame, summed
  // with weights that fall by e every kGravityTimeConstant seconds: a new
  // keyframe's gravity when the device gives none. One reading tilts by the
  // hand's acceleration (1 to 4 degrees at any moment as a phone is walked or
  // swung); in the map's frame gravity stays put while the hand's
  // acceleration sums to the change of its velocity, so the mean over a
  // second of frames is within a few tenths of a degree of gravity. Empty
  // (weight 0) until the first tracked frame with a steady reading. A new
  // map gets a new tracker; set_map only hands over a newer copy of the same
  // map (the same frame), so the sum is kept.
  TooN::Vector<3> map_acceleration_sum;
  double map_acceleration_weight;
  static constexpr double kGravityTimeConstant = 1.0;  // seconds
  // The frame began after lost frames: its pose starts stale, and the motion
  // from the lost pose is no velocity.
  bool after_loss;
  // The pose of the last tracked frame and the time since (the sum of the
  // clamped frame intervals): a short loss measures its velocity from there.
  TooN::SE3<double> last_tracked_pose;
  double time_since_tracked;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_TRACKING_TRACKER_IMPL_H
