// The per-frame camera tracker: the pose of every video frame against a sparse
// map.
//
// One frame (track) runs, in order:
//   1. the closest keyframe is looked up again when it is unknown;
//   2. a frame without map or closest keyframe is counted lost at once;
//   3. the motion model predicts the pose, pose = exp(v·dt)·pose, with the
//      rotation part of v taken from the gyroscope when a rate is given and dt
//      the frame interval (clamped to 0.15 s; below 1 ms nothing moves);
//   4. passes of point search and pose update: map points are projected with
//      the predicted pose, thinned to a budget spread over the image, and
//      searched coarse to fine with affinely warped 8x8 keyframe patches;
//      robust Gauss-Newton steps (PoseOptimizer::build_system, with a gravity
//      prior for maps that use the up direction) refine the pose between
//      levels and after the last one;
//   5. the quality and tracked-area tests decide whether the frame is tracked;
//      a first loss is searched once more at once from the previous pose, and a
//      lost frame keeps the predicted pose; the velocity and the process-wide
//      gyro bias follow the measured motion;
//   6. the small patch tracker and the position smoother take the frame.
// After reset_pose the next frame runs in re-initialisation mode: no
// prediction, a wider search, weaker damping, two passes and more final steps.
// A frame after lost frames is searched in that mode too (its pose starts where
// tracking was lost). Its motion is taken as velocity only over a short gap (at
// most 0.15 s since the last tracked frame, measured from that frame's pose);
// after a longer loss the velocity starts from zero.
//
// Until kConfirmedGoodFrames frames in a row are tracked (after a start, a
// loss or reset_pose) a pose is still unconfirmed: a frame then counts as
// tracked only when, besides the quality tests, its inliers are at least 30 %
// of the points it searched, and its camera's down direction lies within 15
// degrees of the measured one (the device gravity, else the accelerometer, when
// the frame has a reading and the map an up direction). A wrong pose that fits
// a small part of the view (a relocalization that took the wrong one of two
// views of a plane, a re-acquisition that guessed the motion wrong) fails these
// tests instead of being reported.
//
// With a mapper: the mapper's published map is adopted at the start of every
// frame (a higher version empties the pending keyframe poses); every accepted
// match is reported as an observation, a normal adopted by the re-test and an
// outlier marked bad are reported too; at the end of the frame the keyframe
// decision may queue the frame as a keyframe (its accepted matches, the
// simple tracker's tracks), gravity being the device gravity when given, else
// the mean of the tracked frames' accelerometer readings in the map's frame
// over about the last second (the hand's acceleration averaged out), turned
// into the keyframe's camera.
//
// Without a mapper the tracker works on the map it was given and is
// deterministic (its random choices come from its own generator with the default
// seed). The tracker writes its per-point fields into the points of that map:
// reported_u, reported_v, reported_value and reported_frame (where and on which
// level and frame a point was last found), extra_3 (the last frame it was
// projected in) and marks[0], marks[1] (searched and failed in that frame).
//
// A facade over a shared implementation: copies share the state. Frame thread
// only.
#ifndef ORBWEAVE_SLAM_TRACKING_TRACKER_H
#define ORBWEAVE_SLAM_TRACKING_TRACKER_H

#include <string>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "slam/map/camera.h"
#include "slam/map/map.h"
#include "slam/tracking/simple_tracker.h"
#include "vision/camera_model.h"
#include "vision/image.h"
#include "vision/pyramid.h"

namespace slam {

class Mapper;

class Tracker {
 public:
  struct TrackResult {
    int num_inliers;
    int num_outliers;
    std::vector<int> matches_per_level;  // accepted matches per pyramid level
    bool keyframe_added;
  };

  // A map point projected into the frame: its index and level-0 position.
  struct ProjectedPoint {
    int point_index;
    double x, y;
  };

  // A point to search in the frame, with the keyframe patch it is searched with.
  struct Candidate {
    int point_index;
    int point_id;
    bool found;                      // matched in this frame
    double predicted_x, predicted_y;  // level-0 pixels
    Camera* keyframe;                // source of the patch (only valid in the map it came from)
    double template_x, template_y;   // patch centre on the keyframe's template_level
    int template_level;
    TooN::Matrix<2> warp;            // template-level offsets to search-level offsets
    int measurement_index;           // the source measurement in the keyframe
  };

  // Per point id: how often the point was observed and how it fitted.
  struct PointStatistics {
    int last_frame;  // −1 for a point not yet seen
    int count;
    int outliers;
    double mean_squared_residual;
  };

  // Why the keyframe decision of the last frame said yes (kForced and above)
  // or no; the first test that applies gives the reason.
  enum class KeyframeReason {
    kNone = -1,                 // no decision this frame (no mapper)
    kKeyframesDisabled = 0,     // DebugSettings::keyframes_disabled, or map expansion off
    kNotNeeded = 1,             // no test asked for a keyframe
    kTooSoon = 2,               // within keyframe_temporal_limit frames of the last one
    kTooFewGoodFrames = 3,      // fewer than 10 well-tracked frames in a row
    kQueueFull = 4,             // the mapper's keyframe queue holds max_keyframe_queue_size
    kOneKeyframeMapFull = 5,    // one-keyframe mode and the map holds two keyframes
    kKeyframeBudgetReached = 6,  // continuous mode and stop_after_n_keyframes reached
    kForced = 7,                // DebugSettings::force_keyframe
    kFarFromKeyframes = 8,      // far from every keyframe compared with the position noise
    kKeyframesSpanLittle = 9,   // continuous mode: the keyframes span little for the distance
    kMovedBeyondNoise = 10,     // moved more than the noise and the pending keyframes allow
    kLowOverlap = 11,           // too little view overlap with the nearest keyframes
    kLowOverlapFollowUp = 12,   // the follow-up of a low-overlap keyframe
  };

  struct Impl;

  // A tracker at the pose of the map's keyframe 1 (keyframe 0 when the map has
  // one keyframe), with that keyframe as the closest one. On a null map or a map
  // without keyframes it starts at the identity with no closest keyframe, and
  // every frame is lost until set_pose or reset_pose names a keyframe.
  explicit Tracker(const boost::shared_ptr<Map>& map);
  ~Tracker();

  // Tracks one frame. accelerometer: the latest raw reading (NaN components for
  // none), averaged in the map's frame into a new keyframe's gravity when no
  // device gravity is given. rotation_rate: rad/s, camera frame.
  // user_acceleration: unused.
  // gravity: camera frame, units of g; used only for maps whose
  // tracking_uses_up_direction is set. frame_interval: seconds since the
  // previous frame. gyro_only: the rate is a raw gyroscope reading (the gyro
  // bias is then subtracted and estimated). mapper: may be null. A null frame
  // pyramid counts as a lost frame, like a missing map.
  TrackResult track(const boost::shared_ptr<SIFT::Pyramid>& frame, const TooN::Vector<3>& accelerometer,
                    const boost::optional<TooN::Vector<3> >& rotation_rate,
                    const boost::optional<TooN::Vector<3> >& user_acceleration,
                    const boost::optional<TooN::Vector<3> >& gravity, const vision::CameraModel& camera,
                    double frame_interval, bool gyro_only, Mapper* mapper);

  // Good frames in a row after which a pose counts as confirmed: the frames
  // before it, after a start, a loss or a relocalization, must also agree
  // with the measured gravity and find at least 30 % of the points they
  // search (see track), and the host is told the camera is relocalizing.
  static constexpr int kConfirmedGoodFrames = 4;

  const TooN::SE3<double>& pose() const;
  int frame_count() const;
  bool is_tracking() const;
  int num_good_frames() const;
  // The accelerometer reading of the frame before the tracker's first (NaN
  // components for none). A tracker made for a new map while frames arrive
  // has seen no reading yet; with this one a jolt on its first frame is told
  // from a steady reading, as on every later frame.
  void set_previous_accelerometer(const TooN::Vector<3>& reading);
  // Pose and closest keyframe from outside (a new map, a relocalization):
  // velocity 0. reset_pose also restarts the good-frame count and makes the
  // next frame a re-initialisation.
  void set_pose(int keyframe_id, const TooN::SE3<double>& pose);
  void reset_pose(int keyframe_id, const TooN::SE3<double>& pose);
  boost::shared_ptr<Map> map() const;
  // Replaces the map pointer only.
  void set_map(const boost::shared_ptr<Map>& map);
  // Good-frame count 0; the frame's measurements and per-level counts emptied.
  void reset();
  // While off, the pose of a frame whose image has not moved is fitted like any
  // other instead of being kept (for looks at one frame until its fit
  // settles). On at construction.
  void set_still_hold(bool enabled);
  // While on, every point in the view is searched and every match kept: the
  // budget of a frame (slam.tracker.max_pvs_size, .max_track_total and
  // .max_track_per_scale) does not apply. For looks at one frame: a look that
  // matches only the first 100 points it finds matches another subset each
  // time, and the fit, which those subsets put at minima up to a fifth of a
  // target's width apart, never settles. Off at construction.
  void set_full_search(bool enabled);

  // Diagnostics.
  const std::vector<int>& inlier_point_ids() const;
  KeyframeReason keyframe_reason() const;
  // While off, the keyframe decision answers "no" with kKeyframesDisabled, as with
  // DebugSettings::keyframes_disabled; tracking and reports go on. On at
  // construction.
  void set_map_expansion(bool enabled);
  int num_lost_frames() const;
  const double* border_emptiness() const;  // left, top, right, bottom
  std::string diagnostic_text() const;
  double pose_variance() const;
  double reprojection_error_px() const;
  // One of the twelve 8x8 views of the watched point (debug_point_id): the
  // template (0..4) and the best frame block (5..9) of each search level.
  vision::ImageSlice<unsigned char> diagnostic_image(int index) const;
  const SimpleTracker& simple_tracker() const;
  bool has_map() const;
  // Inliers over accepted matches of the last frame; 0 without matches.
  double inlier_ratio() const;
  // Replaces the pose and nothing else.
  void overwrite_pose(const TooN::SE3<double>& pose);
  // "pid: <id> n: <count> e: <mean squared residual>" for the map point at index
  // debug_point_id, when it exists and has statistics; empty otherwise.
  std::string debug_point_statistics() const;

  // The gyroscope bias shared by every tracker of the process (rad/s).
  static TooN::Vector<3> gyro_bias();
  static void reset_gyro_bias();

  // Tests and benchmarks that must see inside reach the implementation
  // through this class (tools/scene/impl_access.h).
  friend class TrackerTestAccess;

 private:
  boost::shared_ptr<Impl> impl_;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_TRACKING_TRACKER_H
