// The map tracker on rendered sequences through the ground-truth scene
// (tools/scene/scene.h), without a mapper: accuracy, loss and recovery, the
// frame-interval handling and the maps it must survive.
#include "slam/tracking/tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>

#include <TooN/so3.h>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "config/debug_settings.h"
#include "slam/mapping/mapper.h"
#include "slam/tracking/tracker_impl.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/sequence.h"
#include "tools/scene/synthetic_map.h"
#include "vision/pose_matrix.h"

namespace {

using TooN::makeVector;
typedef boost::shared_ptr<slam::Map> MapPtr;

const double kDt = support::Sequence::kFrameInterval;

double centre_error(const TooN::SE3<double>& a, const TooN::SE3<double>& b) {
  return TooN::norm(a.inverse().get_translation() - b.inverse().get_translation());
}

double angle_error_degrees(const TooN::SE3<double>& a, const TooN::SE3<double>& b) {
  return TooN::norm((a.get_rotation() * b.get_rotation().inverse()).ln()) * 180 / M_PI;
}

MapPtr copy_of(const slam::Map& map) { return boost::make_shared<slam::Map>(map); }

// Frame k of the sequence, or `pyramid` in its place, with the frame's gravity
// reading (used only by maps that use the up direction) and, when asked, its
// gyro reading.
slam::Tracker::TrackResult track(slam::Tracker& tracker, const support::Sequence& sequence, int k,
                                 bool gyro = false, double dt = kDt,
                                 boost::shared_ptr<SIFT::Pyramid> pyramid = boost::shared_ptr<SIFT::Pyramid>()) {
  const support::SequenceFrame& f = sequence.frame(k);
  boost::optional<TooN::Vector<3> > rate;
  if (gyro) rate = f.gyro;
  return tracker.track(pyramid ? pyramid : sequence.pyramid(k), TooN::Zeros, rate, boost::none, f.gravity,
                       sequence.camera(), dt, false, nullptr);
}

// Watches a map point (debug_point_id) for the scope.
class WatchedPoint {
 public:
  explicit WatchedPoint(int index) { slam::debug_settings.debug_point_id = index; }
  ~WatchedPoint() { slam::debug_settings.debug_point_id = -1; }
};

boost::shared_ptr<SIFT::Pyramid> blank_frame() {
  static const boost::shared_ptr<SIFT::Pyramid> pyramid = support::uniform_pyramid(320, 240, 90);
  return pyramid;
}

// A tracker on a copy of the smooth sequence's map, at frame 0 (keyframe 0),
// that has tracked frames 1 .. last.
struct SmoothRun {
  explicit SmoothRun(int last) : map(copy_of(support::smooth_sequence_map())), tracker(map) {
    tracker.set_pose(map->cameras[0].id, sequence().frame(0).pose);
    for (int k = 1; k <= last; ++k) track(tracker, sequence(), k);
  }
  static const support::Sequence& sequence() { return support::smooth_sequence(); }

  support::ScopedBaseConfig config;
  MapPtr map;
  slam::Tracker tracker;
};

// Every frame of the smooth walk is tracked within 1 cm and 0.5 degrees.
TEST(Tracker, SmoothSequenceIsTrackedAccurately) {
  SmoothRun run(0);
  const support::Sequence& sequence = SmoothRun::sequence();
  double worst_centre = 0, worst_angle = 0;
  for (int k = 1; k < sequence.size(); ++k) {
    const slam::Tracker::TrackResult result = track(run.tracker, sequence, k);
    ASSERT_TRUE(run.tracker.is_tracking()) << "frame " << k;
    EXPECT_GE(result.num_inliers, 40) << "frame " << k;
    // Until the pose is confirmed the frames are searched as re-initialisations.
    EXPECT_EQ(slam::impl_of(run.tracker).passes, k <= slam::Tracker::kConfirmedGoodFrames ? 2 : 1) << "frame " << k;
    worst_centre = std::max(worst_centre, centre_error(run.tracker.pose(), sequence.frame(k).pose));
    worst_angle = std::max(worst_angle, angle_error_degrees(run.tracker.pose(), sequence.frame(k).pose));
  }
  EXPECT_LT(worst_centre, 0.01);
  EXPECT_LT(worst_angle, 0.5);
  EXPECT_EQ(run.tracker.frame_count(), sequence.size() - 1);
  EXPECT_EQ(run.tracker.num_good_frames(), sequence.size() - 1);
  EXPECT_EQ(run.tracker.num_lost_frames(), 0);
}

// A prediction thrown off along the direction the matches pin down weakly (a
// sideways shift undone by a turn, as a wrong velocity does at brisk motion):
// the frame's pose still comes out at the truth, not held near the prediction
// by the damping of the pose steps.
TEST(Tracker, AWrongPredictionDoesNotHoldThePose) {
  SmoothRun run(20);
  ASSERT_TRUE(run.tracker.is_tracking());
  ASSERT_GE(run.tracker.num_good_frames(), slam::Tracker::kConfirmedGoodFrames);
  const support::Sequence& sequence = SmoothRun::sequence();
  for (int k = 21; k <= 24; ++k) {
    const double shift = 0.03, depth = 2.0;  // metres: the floor is about 2 m away
    slam::impl_of(run.tracker).velocity += makeVector(shift, 0.0, 0.0, 0.0, -shift / depth, 0.0) / kDt;
    track(run.tracker, sequence, k);
    ASSERT_TRUE(run.tracker.is_tracking()) << "frame " << k;
    EXPECT_LT(centre_error(run.tracker.pose(), sequence.frame(k).pose), 0.005) << "frame " << k;
    EXPECT_LT(angle_error_degrees(run.tracker.pose(), sequence.frame(k).pose), 0.2) << "frame " << k;
  }
}

// Frame k of the sequence with everything right of `keep` (a fraction of the
// width) painted over: the points there are searched and not found.
boost::shared_ptr<SIFT::Pyramid> partly_covered(const support::Sequence& sequence, int k, double keep) {
  const vision::ImageSlice<unsigned char>& level = sequence.pyramid(k)->levels[0].image;
  vision::Image<unsigned char> image(level.width, level.height);
  for (int y = 0; y < level.height; ++y)
    for (int x = 0; x < level.width; ++x) image(x, y) = x < keep * level.width ? level(x, y) : 90;
  boost::shared_ptr<SIFT::Pyramid> pyramid = boost::make_shared<SIFT::Pyramid>();
  pyramid->set_image(image);
  return pyramid;
}

// Until the pose is confirmed (kConfirmedGoodFrames tracked frames in a row)
// a frame counts as tracked only when its pose agrees with the measured
// gravity within 15 degrees and it finds at least 30 % of the points it
// searches; a confirmed pose goes on with either.
TEST(Tracker, AnUnconfirmedPoseMustAgreeWithGravityAndFindItsPoints) {
  const support::Sequence& sequence = SmoothRun::sequence();
  // The frame's gravity reading turned about the camera's x axis.
  const auto tilted = [&](int k, double degrees) {
    return TooN::SO3<double>::exp(makeVector(degrees * M_PI / 180, 0.0, 0.0)) * sequence.frame(k).gravity;
  };
  const auto track_with = [&](slam::Tracker& tracker, const TooN::Vector<3>& reading,
                              const boost::shared_ptr<SIFT::Pyramid>& pyramid) {
    tracker.track(pyramid, reading, boost::none, boost::none, boost::none, sequence.camera(), kDt, false, nullptr);
  };
  {
    SmoothRun run(0);  // a pose from outside: unconfirmed
    for (int k = 1; k <= 3; ++k) {
      track_with(run.tracker, tilted(k, 20), sequence.pyramid(k));
      EXPECT_FALSE(run.tracker.is_tracking()) << "20 degrees off, frame " << k;
    }
  }
  {
    SmoothRun run(0);
    for (int k = 1; k <= 6; ++k) {
      track_with(run.tracker, tilted(k, 10), sequence.pyramid(k));
      EXPECT_TRUE(run.tracker.is_tracking()) << "10 degrees off, frame " << k;
    }
  }
  {
    SmoothRun run(0);
    for (int k = 1; k <= 3; ++k) {
      track_with(run.tracker, sequence.frame(k).gravity, partly_covered(sequence, k, 0.2));
      EXPECT_FALSE(run.tracker.is_tracking()) << "four fifths covered, frame " << k;
    }
  }
  SmoothRun confirmed(10);
  ASSERT_GE(confirmed.tracker.num_good_frames(), slam::Tracker::kConfirmedGoodFrames);
  track_with(confirmed.tracker, tilted(11, 20), sequence.pyramid(11));
  EXPECT_TRUE(confirmed.tracker.is_tracking());
  track_with(confirmed.tracker, sequence.frame(12).gravity, partly_covered(sequence, 12, 0.2));
  EXPECT_TRUE(confirmed.tracker.is_tracking());
}

// A jolt (the hand bumps the phone) turns one accelerometer reading far from
// gravity; a steady reading 20 degrees off is a wrong pose, a reading that
// jumped by a third of g since the frame before says nothing about the pose.
// A jolt on a tracker's first frame is seen as one when the tracker is told
// the reading before it (as a tracker made for a new map mid-stream is).
TEST(Tracker, AJoltedReadingDoesNotRejectAnUnconfirmedPose) {
  const support::Sequence& sequence = SmoothRun::sequence();
  const TooN::Vector<3> sideways = makeVector(0.35, 0.0, 0.0);
  struct Case {
    const char* name;
    bool previous_given;
    int jolted_frame;
  };
  const Case cases[] = {{"jolt on the second frame", false, 2}, {"jolt on the first frame", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmoothRun run(0);  // a pose from outside: unconfirmed
    if (c.previous_given) run.tracker.set_previous_accelerometer(sequence.frame(0).gravity);
    for (int k = 1; k <= 5; ++k) {
      const TooN::Vector<3> reading = sequence.frame(k).gravity + (k == c.jolted_frame ? sideways : TooN::Zeros);
      run.tracker.track(sequence.pyramid(k), reading, boost::none, boost::none, boost::none, sequence.camera(),
                        kDt, false, nullptr);
      EXPECT_TRUE(run.tracker.is_tracking()) << "frame " << k;
    }
  }
  // The reading before is only compared with: a first reading as far off as
  // the one before it is steady, and judges the pose.
  SmoothRun run(0);
  const TooN::Vector<3> off = sequence.frame(1).gravity + sideways;
  run.tracker.set_previous_accelerometer(off);
  run.tracker.track(sequence.pyramid(1), off, boost::none, boost::none, boost::none, sequence.camera(), kDt, false,
                    nullptr);
  EXPECT_FALSE(run.tracker.is_tracking());
}

// Every frame before the pose is confirmed is held to those tests, not only
// the first: after one to three good frames, a frame whose reading is 20
// degrees off, or that finds only a fifth of its points, is not tracked. The
// readings turn as a steady hand's do: 12 degrees off during the good frames
// (within the tests), then 20, a change of 0.14 g, not a jolt.
TEST(Tracker, EveryFrameBeforeConfirmationIsChecked) {
  const support::Sequence& sequence = SmoothRun::sequence();
  const auto track_with = [&](slam::Tracker& tracker, const TooN::Vector<3>& reading,
                              const boost::shared_ptr<SIFT::Pyramid>& pyramid) {
    tracker.track(pyramid, reading, boost::none, boost::none, boost::none, sequence.camera(), kDt, false, nullptr);
  };
  for (int good = 1; good < slam::Tracker::kConfirmedGoodFrames; ++good) {
    for (bool tilted : {true, false}) {
      SCOPED_TRACE(std::to_string(good) + " good frames, then " + (tilted ? "a reading 20 degrees off" : "a frame four fifths covered"));
      SmoothRun run(0);  // a pose from outside: unconfirmed
      const auto tilted_by = [&](int k, double degrees) {
        return TooN::SO3<double>::exp(makeVector(degrees * M_PI / 180, 0.0, 0.0)) * sequence.frame(k).gravity;
      };
      for (int k = 1; k <= good; ++k) {
        track_with(run.tracker, tilted ? tilted_by(k, 12) : sequence.frame(k).gravity, sequence.pyramid(k));
        ASSERT_TRUE(run.tracker.is_tracking()) << "good frame " << k;
      }
      ASSERT_EQ(run.tracker.num_good_frames(), good);
      const int k = good + 1;
      if (tilted) {
        track_with(run.tracker, tilted_by(k, 20), sequence.pyramid(k));
      } else {
        track_with(run.tracker, sequence.frame(k).gravity, partly_covered(sequence, k, 0.2));
      }
      EXPECT_FALSE(run.tracker.is_tracking()) << "counted as tracked before the pose was confirmed";
      EXPECT_EQ(run.tracker.num_good_frames(), 0);
    }
  }
}

// Without a mapper tracking is deterministic: two trackers on two copies of a
// map agree exactly.
TEST(Tracker, TrackingWithoutMapperIsDeterministic) {
  SmoothRun a(12), b(12);
  EXPECT_EQ(support::pose_distance(a.tracker.pose(), b.tracker.pose()), 0.0);
  EXPECT_EQ(a.tracker.inlier_point_ids(), b.tracker.inlier_point_ids());
}

// Turning on the spot at up to 1 rad/s with the gyroscope's rate in the motion
// model stays within 0.5 degrees.
TEST(Tracker, PureRotationWithGyroIsTrackedAccurately) {
  support::ScopedBaseConfig config;
  const support::Sequence& sequence = support::rotation_sequence();
  const MapPtr map = copy_of(support::rotation_sequence_map());
  slam::Tracker tracker(map);
  tracker.set_pose(map->cameras[0].id, sequence.frame(0).pose);
  double worst_angle = 0;
  for (int k = 1; k < sequence.size(); ++k) {
    track(tracker, sequence, k, true);
    ASSERT_TRUE(tracker.is_tracking()) << "frame " << k;
    worst_angle = std::max(worst_angle, angle_error_degrees(tracker.pose(), sequence.frame(k).pose));
  }
  EXPECT_LT(worst_angle, 0.5);
}

// Blank frames after good tracking: the first loss is searched once more at
// once (two passes), later ones are not; the lost count rises by one per frame
// and the pose stays finite. Real frames afterwards are found again.
TEST(Tracker, BlankFramesAreLostAndTrackingRecovers) {
  SmoothRun run(20);
  ASSERT_TRUE(run.tracker.is_tracking());
  for (int i = 1; i <= 4; ++i) {
    const slam::Tracker::TrackResult result = track(run.tracker, SmoothRun::sequence(), 20 + i, false, kDt, blank_frame());
    EXPECT_FALSE(run.tracker.is_tracking());
    EXPECT_EQ(slam::impl_of(run.tracker).passes, i == 1 ? 2 : 1) << "blank frame " << i;
    EXPECT_EQ(run.tracker.num_lost_frames(), i);
    EXPECT_EQ(run.tracker.num_good_frames(), 0);
    EXPECT_EQ(result.num_inliers, 0);
    EXPECT_TRUE(vision::all_finite(run.tracker.pose().ln()));
  }
  int recovered = -1;
  for (int k = 25; k < 30 && recovered < 0; ++k) {
    track(run.tracker, SmoothRun::sequence(), k);
    if (run.tracker.is_tracking()) recovered = k;
  }
  ASSERT_GE(recovered, 0);
  for (int k = recovered + 1; k <= recovered + 3; ++k) {
    track(run.tracker, SmoothRun::sequence(), k);
    EXPECT_TRUE(run.tracker.is_tracking());
  }
  EXPECT_LT(centre_error(run.tracker.pose(), SmoothRun::sequence().frame(recovered + 3).pose), 0.01);
}

// A second of blank frames while the camera walks on by 0.2 m: when the scene
// returns, the frame starts from the stale lost pose. It is searched as a
// re-initialisation and the motion across the loss is not taken as velocity,
// so the tracker reports tracking only at the true pose, then and afterwards
// (in normal mode from the stale pose it reported tracking 0.18 m off, and a
// velocity measured across the loss threw the next frames off again).
TEST(Tracker, ReacquiresAtTheTruePoseAfterABlackout) {
  support::ScopedBaseConfig config;
  support::Sequence sequence(support::standard_scene(), support::smooth_sequence().camera(), [] {
    std::vector<TooN::SE3<double> > poses;
    for (int k = 0; k < 75; ++k) poses.push_back(support::smooth_sequence().frame(k).pose);
    return poses;
  }());
  const int blank_from = 30, blank_frames = 30;
  sequence.black_out(blank_from, blank_frames);
  slam::Tracker tracker(copy_of(support::smooth_sequence_map()));
  tracker.set_pose(0, sequence.frame(0).pose);
  int reacquired = -1;
  double worst = 0;
  for (int k = 1; k < sequence.size(); ++k) {
    track(tracker, sequence, k);
    if (k < blank_from) {
      ASSERT_TRUE(tracker.is_tracking()) << "frame " << k;
    }
    if (k >= blank_from && k < blank_from + blank_frames) {
      EXPECT_FALSE(tracker.is_tracking()) << "frame " << k;
    }
    if (k < blank_from + blank_frames || !tracker.is_tracking()) continue;
    if (reacquired < 0) reacquired = k;
    worst = std::max(worst, centre_error(tracker.pose(), sequence.frame(k).pose));
  }
  ASSERT_GE(reacquired, 0);
  EXPECT_LE(reacquired, blank_from + blank_frames + 2);
  EXPECT_LT(worst, 0.02);
}

// On a map that uses the up direction the device gravity enters the pose steps
// and the quality test: a true reading tracks as well as none, and after a
// reset_pose tilted by a few degrees the pose is first turned onto gravity; a
// reading 0.2 rad off the map's vertical loses every frame.
TEST(Tracker, DeviceGravityOnAMapThatUsesTheUpDirection) {
  const support::Sequence& sequence = support::smooth_sequence();
  for (double tilt : {0.0, 0.2}) {
    support::ScopedBaseConfig config;
    const MapPtr map = copy_of(support::smooth_sequence_map());
    map->tracking_uses_up_direction = true;
    slam::Tracker tracker(map);
    const TooN::SO3<double> reading_error = TooN::SO3<double>::exp(makeVector(tilt, 0.0, 0.0));
    const auto track_with_gravity = [&](int k) {
      const support::SequenceFrame& f = sequence.frame(k);
      tracker.track(sequence.pyramid(k), TooN::Zeros, boost::none, boost::none, reading_error * f.gravity,
                    sequence.camera(), kDt, false, nullptr);
    };
    const TooN::SE3<double> tilted =
        TooN::SE3<double>::exp(makeVector(0.0, 0.0, 0.0, 0.04, 0.0, -0.03)) * sequence.frame(10).pose;
    tracker.reset_pose(map->cameras[0].id, tilted);
    for (int k = 11; k <= 25; ++k) {
      track_with_gravity(k);
      EXPECT_EQ(tracker.is_tracking(), tilt == 0) << "frame " << k << ", tilt " << tilt;
      if (tilt == 0) {
        EXPECT_LT(centre_error(tracker.pose(), sequence.frame(k).pose), 0.01) << "frame " << k;
        EXPECT_LT(angle_error_degrees(tracker.pose(), sequence.frame(k).pose), 0.5) << "frame " << k;
      }
    }
  }
}

// A raw gyroscope whose readings carry a constant bias: while the pose fits
// very well and the device turns slowly, the process-wide estimate moves
// towards the bias and shows in the diagnostic text; reset_gyro_bias clears it.
TEST(Tracker, GyroBiasIsLearnedFromARawGyroscope) {
  struct BiasReset {
    BiasReset() { slam::Tracker::reset_gyro_bias(); }
    ~BiasReset() { slam::Tracker::reset_gyro_bias(); }
  } reset;
  SmoothRun run(0);
  const support::Sequence& sequence = SmoothRun::sequence();
  const TooN::Vector<3> bias = makeVector(0.01, -0.015, 0.01);
  int reports = 0;
  for (int k = 1; k < sequence.size(); ++k) {
    const support::SequenceFrame& f = sequence.frame(k);
    ASSERT_LT(TooN::norm(f.gyro + bias), 0.15);  // slow enough to learn from
    run.tracker.track(sequence.pyramid(k), TooN::Zeros, f.gyro + bias, boost::none, f.gravity, sequence.camera(),
                      kDt, true, nullptr);
    ASSERT_TRUE(run.tracker.is_tracking()) << "frame " << k;
    reports += run.tracker.diagnostic_text().find("Gyro error: ") != std::string::npos;
  }
  EXPECT_GT(reports, 40);
  EXPECT_LT(TooN::norm(slam::Tracker::gyro_bias() - bias), 0.4 * TooN::norm(bias));
  EXPECT_LT(centre_error(run.tracker.pose(), sequence.frame(sequence.size() - 1).pose), 0.01);
  slam::Tracker::reset_gyro_bias();
  EXPECT_EQ(TooN::norm(slam::Tracker::gyro_bias()), 0.0);
}

// reset_pose a few centimetres and a degree off the truth: the next frame
// re-initialises in two passes and keeps the second pass's lists (each point
// measured once, one observation per accepted match); tracking is accurate
// again within a few frames. The same holds when the re-initialisation takes
// its pose from EPnP over its matches (epnp_pose_reinit).
TEST(Tracker, ResetPoseOffTheTruthRecovers) {
  for (bool epnp : {false, true}) {
    SmoothRun run(30);
    slam::debug_settings.epnp_pose_reinit = epnp;
    const support::Sequence& sequence = SmoothRun::sequence();
    const TooN::SE3<double> off =
        TooN::SE3<double>::exp(makeVector(0.03, -0.02, 0.02, 0.01, -0.012, 0.006)) * sequence.frame(30).pose;
    run.tracker.reset_pose(run.map->cameras[1].id, off);
    EXPECT_EQ(run.tracker.num_good_frames(), 0);

    track(run.tracker, sequence, 31);
    const slam::Tracker::Impl& impl = slam::impl_of(run.tracker);
    EXPECT_EQ(impl.passes, 2);
    std::set<int> measured;
    for (const slam::Measurement& m : impl.frame_measurements) EXPECT_TRUE(measured.insert(m.point_id).second);
    int accepted = 0;
    for (int n : impl.accepted_per_level) accepted += n;
    EXPECT_EQ(accepted, static_cast<int>(impl.optimizer.measurements.size()));
    EXPECT_EQ(accepted, static_cast<int>(impl.frame_measurements.size()));
    EXPECT_GT(accepted, 20);
    EXPECT_EQ(TooN::norm(impl.velocity), 0.0);  // re-initialisation measures no motion

    int tracked_from = -1;
    for (int k = 32; k <= 36; ++k) {
      track(run.tracker, sequence, k);
      if (run.tracker.is_tracking() && tracked_from < 0) tracked_from = k;
    }
    slam::debug_settings.epnp_pose_reinit = false;
    EXPECT_GE(tracked_from, 0);
    EXPECT_TRUE(run.tracker.is_tracking());
    EXPECT_LT(centre_error(run.tracker.pose(), sequence.frame(36).pose), 0.01);
    EXPECT_LT(angle_error_degrees(run.tracker.pose(), sequence.frame(36).pose), 0.5);
  }
}

// A short loss while the camera walks on: the frame that finds the camera
// again takes the motion since the last tracked frame as its velocity, which
// agrees with the true motion over the gap; after a loss longer than 0.15 s
// the velocity starts from zero. Blank frames after 20 tracked ones, searched
// and lost, or missing (no pyramid: lost without a search), whose intervals
// count all the same.
TEST(TrackerVelocity, AfterALossThroughTheTracker) {
  const support::Sequence& sequence = SmoothRun::sequence();
  const int last_tracked = 20;
  struct Case {
    int blank_frames;
    bool measured;  // the gap (blank_frames + 1 intervals) is at most 0.15 s
  } cases[] = {{1, true}, {2, true}, {3, true}, {4, false}, {6, false}};
  for (const bool searched : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.blank_frames) + (searched ? " blank frames" : " missing frames"));
      SmoothRun run(last_tracked);
      ASSERT_TRUE(run.tracker.is_tracking());
      for (int k = last_tracked + 1; k <= last_tracked + c.blank_frames; ++k) {
        if (searched) {
          track(run.tracker, sequence, k, false, kDt, blank_frame());
        } else {
          run.tracker.track(boost::shared_ptr<SIFT::Pyramid>(), TooN::Zeros, boost::none, boost::none,
                            sequence.frame(k).gravity, sequence.camera(), kDt, false, nullptr);
        }
        ASSERT_FALSE(run.tracker.is_tracking()) << "lost frame " << k;
      }
      const int found = last_tracked + c.blank_frames + 1;
      track(run.tracker, sequence, found);
      ASSERT_TRUE(run.tracker.is_tracking()) << "frame " << found;
      const TooN::Vector<6> velocity = slam::impl_of(run.tracker).velocity;
      if (!c.measured) {
        EXPECT_EQ(TooN::norm(velocity), 0.0);
        continue;
      }
      const double gap = (found - last_tracked) * kDt;
      const TooN::Vector<6> truth =
          (sequence.frame(found).pose * sequence.frame(last_tracked).pose.inverse()).ln() / gap;
      const TooN::Vector<3> translation_error = velocity.slice<0, 3>() - truth.slice<0, 3>();
      const TooN::Vector<3> rotation_error = velocity.slice<3, 3>() - truth.slice<3, 3>();
      EXPECT_LT(TooN::norm(translation_error), 0.1 * TooN::norm(truth.slice<0, 3>()))
          << "velocity " << velocity << ", true " << truth;
      EXPECT_LT(TooN::norm(rotation_error), 0.1 * TooN::norm(truth.slice<3, 3>()))
          << "velocity " << velocity << ", true " << truth;
    }
  }
}

// The frame interval: above 0.15 s, or NaN, the prediction uses 0.15 s; below
// 1 ms (a repeated or reversed time stamp) it moves nothing and the velocity
// keeps its value. Each case is one blank frame (lost, so the pose stays the
// prediction) from the same state.
TEST(Tracker, FrameIntervalHandling) {
  SmoothRun run(15);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double interval;
    double used;  // 0: no time elapsed
  } cases[] = {{kDt, kDt}, {1.0, 0.15}, {0.15, 0.15}, {nan, 0.15}, {0.001, 0.001},
               {0.0009, 0}, {0, 0}, {-kDt, 0}};
  const slam::Tracker::Impl start = slam::impl_of(run.tracker);
  ASSERT_GT(TooN::norm(start.velocity), 0.01);
  for (const Case& c : cases) {
    slam::Tracker::Impl impl = start;
    impl.track(blank_frame(), boost::none, boost::none, SmoothRun::sequence().camera(), c.interval, false, nullptr);
    ASSERT_FALSE(impl.tracking);
    const TooN::SE3<double> expected = TooN::SE3<double>::exp(start.velocity * c.used) * start.pose;
    EXPECT_LT(support::pose_distance(impl.pose, expected), 1e-12) << c.interval;
    if (c.used == 0) {
      EXPECT_EQ(TooN::norm(impl.velocity - start.velocity), 0.0) << c.interval;
    } else {
      // Nothing was measured: the velocity decays towards zero.
      EXPECT_LT(TooN::norm(impl.velocity - 0.4 * 0.95 * start.velocity), 1e-12) << c.interval;
    }
  }
}

// A repeated and a negative time stamp in the middle of a sequence: no motion is
// measured over them (which would divide by zero and ruin the velocity for good),
// and every frame is still tracked accurately.
TEST(Tracker, RepeatedAndNegativeTimeStampsKeepTracking) {
  SmoothRun run(0);
  const support::Sequence& sequence = SmoothRun::sequence();
  for (int k = 1; k <= 40; ++k) {
    const double dt = k == 15 ? 0.0 : k == 25 ? -kDt : kDt;
    track(run.tracker, sequence, k, false, dt);
    ASSERT_TRUE(vision::all_finite(slam::impl_of(run.tracker).velocity)) << "frame " << k;
    EXPECT_TRUE(run.tracker.is_tracking()) << "frame " << k;
    EXPECT_LT(centre_error(run.tracker.pose(), sequence.frame(k).pose), 0.01) << "frame " << k;
  }
}

// A tracker on a map without keyframes, or on no map, starts at the identity
// without a closest keyframe; its frames are lost without a search until a
// keyframe is named (here after a new map is set).
TEST(Tracker, MapWithoutKeyframesLosesFramesUntilAKeyframeIsNamed) {
  support::ScopedBaseConfig config;
  const support::Sequence& sequence = support::smooth_sequence();
  MapPtr points_only = boost::make_shared<slam::Map>();
  points_only->add_point(slam::Point(makeVector(0.0, 0.0, 0.5)), -1);
  const MapPtr maps[] = {MapPtr(), boost::make_shared<slam::Map>(), points_only};
  for (const MapPtr& map : maps) {
    slam::Tracker tracker(map);
    EXPECT_EQ(tracker.has_map(), static_cast<bool>(map));
    EXPECT_EQ(slam::impl_of(tracker).closest_keyframe_id, -1);
    EXPECT_EQ(support::pose_distance(tracker.pose(), TooN::SE3<double>()), 0.0);
    for (int k = 1; k <= 3; ++k) {
      track(tracker, sequence, k);
      EXPECT_FALSE(tracker.is_tracking());
      EXPECT_EQ(tracker.num_lost_frames(), k);
      EXPECT_EQ(slam::impl_of(tracker).passes, 0);
      EXPECT_EQ(tracker.frame_count(), 0);
    }
    const MapPtr real = copy_of(support::smooth_sequence_map());
    tracker.set_map(real);
    tracker.set_pose(real->cameras[0].id, sequence.frame(3).pose);
    track(tracker, sequence, 4);
    EXPECT_TRUE(tracker.is_tracking());
  }
}

// A frame without a pyramid is counted lost, like a frame without a map, and
// leaves the pose where it was.
TEST(Tracker, NullFramePyramidIsALostFrame) {
  SmoothRun run(3);
  const TooN::SE3<double> before = run.tracker.pose();
  for (int i = 0; i < 2; ++i)
    run.tracker.track(boost::shared_ptr<SIFT::Pyramid>(), TooN::Zeros, boost::none, boost::none, boost::none,
                      SmoothRun::sequence().camera(), kDt, false, nullptr);
  EXPECT_FALSE(run.tracker.is_tracking());
  EXPECT_EQ(run.tracker.num_lost_frames(), 2);
  EXPECT_EQ(run.tracker.frame_count(), 3);
  EXPECT_EQ(support::pose_distance(run.tracker.pose(), before), 0.0);
}

// The tracker starts at keyframe 1 of a map with two or more keyframes, at
// keyframe 0 of a map with one.
TEST(Tracker, StartsAtTheSecondKeyframe) {
  support::ScopedConfig config;
  for (int count = 1; count <= 3; ++count) {
    MapPtr map = boost::make_shared<slam::Map>();
    for (int i = 0; i < count; ++i)
      support::add_keyframe(*map, TooN::SE3<double>(TooN::SO3<double>(), makeVector(0.1 * i, 0.0, 0.0)));
    slam::Tracker tracker(map);
    const int index = count >= 2 ? 1 : 0;
    EXPECT_EQ(slam::impl_of(tracker).closest_keyframe_id, map->cameras[index].id);
    EXPECT_EQ(support::pose_distance(tracker.pose(), map->cameras[index].pose), 0.0);
  }
}

// reset_pose with the id of a removed keyframe, or an id the map never had,
// under the new strategy (whose candidates come from the closest keyframe and
// its neighbours): the pass falls back on every point and tracks.
TEST(Tracker, ResetPoseWithAnIdTheMapDoesNotHold) {
  const int ids[] = {0, 57, -5};
  for (int id : ids) {
    support::ScopedBaseConfig config;
    config.set("slam.new_tracking_strategy", "1");
    const support::Sequence& sequence = support::smooth_sequence();
    const MapPtr map = copy_of(support::smooth_sequence_map());
    map->remove_camera(map->cameras[0], nullptr);
    ASSERT_EQ(map->camera_index(0), -1);
    slam::Tracker tracker(map);
    tracker.reset_pose(id, sequence.frame(40).pose);
    track(tracker, sequence, 41);
    EXPECT_TRUE(tracker.is_tracking()) << id;
    EXPECT_GE(map->camera_index(slam::impl_of(tracker).closest_keyframe_id), 0) << id;
    track(tracker, sequence, 42);
    EXPECT_TRUE(tracker.is_tracking()) << id;
    EXPECT_LT(centre_error(tracker.pose(), sequence.frame(42).pose), 0.01);
  }
}

// Matches crowded into a small part of the image lose the frame even when the
// inliers would do: here fewer inliers count as certain, so the tracked area
// alone decides. The same frame with all points is tracked. Standard output
// says the loss where it loses a pose the frame before tracked; a pose tried
// afresh (here the tracker's first frame, as a detected image target's or a
// relocalization's) is dropped without a word.
TEST(Tracker, ClusteredMatchesLoseTheFrame) {
  const support::Sequence& sequence = support::smooth_sequence();
  const vision::CameraModel& camera = sequence.camera();
  const TooN::SE3<double>& view = sequence.frame(1).pose;
  const slam::Map& full = support::smooth_sequence_map();
  // The 40x40 box around a point's projection that holds the most points.
  const double half = 20;
  TooN::Vector<2> best_centre = TooN::Zeros;
  int best_count = 0;
  for (const slam::Point& centre_point : full.points) {
    const TooN::Vector<2> c = camera.project(view * centre_point.position);
    int n = 0;
    for (const slam::Point& p : full.points) {
      const TooN::Vector<2> q = camera.project(view * p.position);
      n += std::abs(q[0] - c[0]) <= half && std::abs(q[1] - c[1]) <= half;
    }
    if (n > best_count) {
      best_count = n;
      best_centre = c;
    }
  }
  ASSERT_GE(best_count, 8);

  for (bool clustered : {false, true}) {
    for (bool tracked_before : {false, true}) {
      SCOPED_TRACE(std::string(clustered ? "clustered" : "all points") +
                   (tracked_before ? ", the frame before tracked" : ", the first frame"));
      support::ScopedBaseConfig config;
      config.set("slam.tracker.num_inliers_for_certain_tracking", "5");
      const MapPtr map = copy_of(full);
      slam::Tracker tracker(map);
      tracker.set_pose(map->cameras[0].id, sequence.frame(0).pose);
      if (tracked_before) {
        track(tracker, sequence, 0);
        ASSERT_TRUE(tracker.is_tracking());
      }
      if (clustered)
        for (slam::Point& p : map->points) {
          const TooN::Vector<2> q = camera.project(view * p.position);
          p.bad = !(std::abs(q[0] - best_centre[0]) <= half && std::abs(q[1] - best_centre[1]) <= half);
        }
      testing::internal::CaptureStdout();
      const slam::Tracker::TrackResult result = track(tracker, sequence, 1);
      const std::string output = testing::internal::GetCapturedStdout();
      EXPECT_GE(result.num_inliers, 5);
      EXPECT_EQ(tracker.is_tracking(), !clustered);
      EXPECT_EQ(output.find("LOST DUE TO SMALL TRACKED AREA\n") != std::string::npos, clustered && tracked_before)
          << output;
      if (clustered) {
        EXPECT_LT(slam::impl_of(tracker).tracked_area(camera), 1000);
      }
    }
  }
}

// The watched point (debug_point_id, an index into the map's points) is searched
// and counted as found, but never measured.
TEST(Tracker, WatchedPointIsFoundButNeverMeasured) {
  SmoothRun run(5);
  const slam::Tracker::Impl& impl = slam::impl_of(run.tracker);
  int watched = -1;
  for (const std::vector<slam::Tracker::Candidate>& list : impl.level_candidates)
    for (const slam::Tracker::Candidate& c : list)
      if (c.found && watched < 0) watched = c.point_index;
  ASSERT_GE(watched, 0);
  const int watched_id = run.map->points[watched].id;
  {
    WatchedPoint watch(watched);
    track(run.tracker, SmoothRun::sequence(), 6);
  }
  EXPECT_TRUE(run.tracker.is_tracking());
  int found = 0, accepted = 0;
  for (int level = 0; level < 5; ++level) {
    found += impl.found_per_level[level];
    accepted += impl.accepted_per_level[level];
  }
  EXPECT_EQ(found, accepted + 1);
  for (const slam::Measurement& m : impl.frame_measurements) EXPECT_NE(m.point_id, watched_id);
  for (const slam::PoseOptimizer::Measurement& o : impl.optimizer.measurements)
    EXPECT_NE(o.point, &run.map->points[watched]);
  EXPECT_NE(run.tracker.diagnostic_text().find("Watched point " + std::to_string(watched_id)), std::string::npos);
}

// What the diagnostics report after good frames.
TEST(Tracker, DiagnosticsAfterGoodFrames) {
  SmoothRun run(8);
  const slam::Tracker& tracker = run.tracker;
  int accepted = 0;
  for (int n : slam::impl_of(tracker).accepted_per_level) accepted += n;
  EXPECT_DOUBLE_EQ(tracker.inlier_ratio(), static_cast<double>(slam::impl_of(tracker).num_inliers) / accepted);
  EXPECT_EQ(static_cast<int>(tracker.inlier_point_ids().size()), slam::impl_of(tracker).num_inliers);
  EXPECT_LT(tracker.reprojection_error_px(), 1.0);
  EXPECT_GT(tracker.pose_variance(), 0.0);
  EXPECT_EQ(tracker.keyframe_reason(), slam::Tracker::KeyframeReason::kNone);
  // The points cover the view to its borders: the emptiness stays low.
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(tracker.border_emptiness()[i], 0.0);
    EXPECT_LT(tracker.border_emptiness()[i], 0.5) << i;
  }
  // The statistics of the map point at index 0 of the map, when it has any.
  std::string statistics;
  {
    WatchedPoint watch(0);
    statistics = tracker.debug_point_statistics();
  }
  const int id0 = run.map->points[0].id;
  if (id0 < static_cast<int>(slam::impl_of(tracker).point_statistics.size())) {
    EXPECT_EQ(statistics.find("pid: " + std::to_string(id0) + " n: "), 0u);
  }
  EXPECT_EQ(tracker.debug_point_statistics(), "");

  run.tracker.reset();
  EXPECT_EQ(run.tracker.num_good_frames(), 0);
  EXPECT_TRUE(slam::impl_of(run.tracker).frame_measurements.empty());
  EXPECT_DOUBLE_EQ(run.tracker.inlier_ratio(), 0.0);
}

// ---- The still hold ----
//
// A pose is taken from the image only when the image shows the camera moving:
// while the frame's points lie within a quarter pixel (median, at least 20 of
// them) of where they lay in the frame whose pose was last taken, the pose of
// the frame before stays. A pose being found (re-initialisation, the frames
// before it is confirmed, the frames after a loss) is never held.

// The standard scene seen from `pose` through the sequence camera, with sensor
// noise: every pixel moved by up to ±3 grey levels, drawn from `seed`.
boost::shared_ptr<SIFT::Pyramid> noisy_frame(const TooN::SE3<double>& pose, unsigned seed) {
  const vision::CameraModel camera = support::sequence_camera();
  vision::Image<unsigned char> image(static_cast<int>(camera.width), static_cast<int>(camera.height));
  support::standard_scene().render(pose, camera, image);
  support::Random random(seed);
  std::uniform_int_distribution<int> noise(-3, 3);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      image.row(y)[x] = static_cast<unsigned char>(std::min(255, std::max(0, image.row(y)[x] + noise(random))));
  boost::shared_ptr<SIFT::Pyramid> pyramid = boost::make_shared<SIFT::Pyramid>();
  pyramid->set_image(image);
  return pyramid;
}

// Median distance in pixels between where the two poses put the map's points
// in front of them.
double median_image_distance(const slam::Map& map, const TooN::SE3<double>& a, const TooN::SE3<double>& b) {
  const vision::CameraModel camera = support::sequence_camera();
  std::vector<double> distances;
  for (const slam::Point& point : map.points) {
    const TooN::Vector<3> in_a = a * point.position, in_b = b * point.position;
    if (in_a[2] <= 0 || in_b[2] <= 0) continue;
    const TooN::Vector<2> pa = camera.project(in_a), pb = camera.project(in_b);
    if (pa[0] < 0 || pa[1] < 0 || pa[0] > camera.width - 1 || pa[1] > camera.height - 1) continue;
    distances.push_back(TooN::norm(pa - pb));
  }
  if (distances.empty()) return NAN;
  std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
  return distances[distances.size() / 2];
}

// The camera of frame 0 of the smooth walk moved sideways (along its image x
// axis) by `metres`.
TooN::SE3<double> moved_sideways(double metres) {
  const TooN::SE3<double> start = support::smooth_sequence().frame(0).pose;
  return TooN::SE3<double>(start.get_rotation(), start.get_translation() - TooN::makeVector(metres, 0.0, 0.0));
}

slam::Tracker::TrackResult track_frame(slam::Tracker& tracker, const boost::shared_ptr<SIFT::Pyramid>& frame,
                                       const TooN::SE3<double>& pose) {
  return tracker.track(frame, TooN::Zeros, boost::none, boost::none, support::gravity_in_camera(pose),
                       support::sequence_camera(), kDt, false, nullptr);
}

// A camera standing still, its frames differing by sensor noise alone: once
// the pose is confirmed it stays exactly as it is, frame after frame.
TEST(TrackerStillHold, AStillCameraKeepsItsPose) {
  support::ScopedBaseConfig config;
  slam::Tracker tracker(copy_of(support::smooth_sequence_map()));
  const TooN::SE3<double> truth = moved_sideways(0);
  tracker.set_pose(0, truth);
  TooN::SE3<double> confirmed;
  int held = 0;
  for (int k = 1; k <= 30; ++k) {
    track_frame(tracker, noisy_frame(truth, k), truth);
    ASSERT_TRUE(tracker.is_tracking()) << "frame " << k;
    if (k == slam::Tracker::kConfirmedGoodFrames) confirmed = tracker.pose();
    if (k > slam::Tracker::kConfirmedGoodFrames) {
      held += slam::impl_of(tracker).pose_held ? 1 : 0;
      EXPECT_EQ(support::pose_distance(tracker.pose(), confirmed), 0.0) << "frame " << k;
    }
  }
  EXPECT_EQ(held, 30 - slam::Tracker::kConfirmedGoodFrames);
  EXPECT_LT(centre_error(tracker.pose(), truth), 0.005);
}

// A camera at rest for three seconds, its pose held: the keyframe decision
// still weighs distances against the pose's own noise, which the held pose
// hides. A keyframe taken where the camera stands and moved by the mapper's
// adjustment a fraction of a millimetre is no reason for another keyframe
// there (with the held poses' noise of zero every distance counted as far,
// and a camera at rest took keyframe after keyframe at one place, whose points
// had no depth); a camera 10 cm away still asks for one.
TEST(TrackerStillHold, AHeldPoseKeepsTheKeyframeDistancesMeaningful) {
  support::ScopedBaseConfig config;
  const MapPtr map = copy_of(support::smooth_sequence_map());
  slam::Tracker tracker(map);
  const TooN::SE3<double> truth = moved_sideways(0);
  tracker.set_pose(0, truth);
  int held = 0;
  for (int k = 1; k <= 90; ++k) {
    track_frame(tracker, noisy_frame(truth, k), truth);
    ASSERT_TRUE(tracker.is_tracking()) << "frame " << k;
    held += slam::impl_of(tracker).pose_held ? 1 : 0;
  }
  EXPECT_EQ(held, 90 - slam::Tracker::kConfirmedGoodFrames);

  // The keyframe nearest the camera, where the camera stands, 0.3 mm off.
  slam::Camera& keyframe = map->cameras[map->find_nearest_camera(tracker.pose(), 0.7, nullptr, true)];
  const TooN::Vector<3> offset = TooN::makeVector(0.0003, 0.0, 0.0);
  keyframe.pose = TooN::SE3<double>(tracker.pose().get_rotation(),
                                    tracker.pose().get_translation() - tracker.pose().get_rotation() * offset);
  ASSERT_NEAR(TooN::norm(keyframe.centre() - slam::camera_centre(tracker.pose())), 0.0003, 1e-9);

  slam::Mapper mapper;
  slam::Tracker::Impl& impl = slam::impl_of(tracker);
  impl.frame_count = 1000;
  impl.last_keyframe_frame = 0;
  impl.pending_keyframe_poses.clear();
  const vision::CameraModel camera = support::sequence_camera();
  EXPECT_FALSE(impl.needs_new_keyframe(*map, mapper, tracker.pose(), camera));
  EXPECT_EQ(impl.keyframe_reason, slam::Tracker::KeyframeReason::kNotNeeded);
  EXPECT_TRUE(impl.needs_new_keyframe(*map, mapper, moved_sideways(0.1), camera));
  EXPECT_EQ(impl.keyframe_reason, slam::Tracker::KeyframeReason::kFarFromKeyframes);
}

// A camera creeping sideways so slowly that its image moves 0.1 pixel per
// frame, 6 pixels in all: the pose is held while the image has moved less
// than a quarter pixel from the frame whose pose was last taken, and then
// taken again, so the reported pose follows the camera within a quarter pixel
// (and the tracker's own noise). Measured from the frame before, the image
// would never have moved enough and the pose would stay where it started.
TEST(TrackerStillHold, ACreepingCameraIsFollowed) {
  support::ScopedBaseConfig config;
  const MapPtr map = copy_of(support::smooth_sequence_map());
  slam::Tracker tracker(map);
  // The step that moves the points 0.1 pixel (median) per frame.
  const double step = 1e-3 * 0.1 / median_image_distance(*map, moved_sideways(0), moved_sideways(1e-3));
  tracker.set_pose(0, moved_sideways(0));
  int held = 0, taken = 0;
  double worst = 0;
  for (int k = 1; k <= 60; ++k) {
    const TooN::SE3<double> truth = moved_sideways(k * step);
    track_frame(tracker, noisy_frame(truth, k), truth);
    ASSERT_TRUE(tracker.is_tracking()) << "frame " << k;
    if (k <= slam::Tracker::kConfirmedGoodFrames) continue;
    (slam::impl_of(tracker).pose_held ? held : taken) += 1;
    worst = std::max(worst, median_image_distance(*map, tracker.pose(), truth));
  }
  std::printf("creeping camera: %d frames held, %d taken, the pose at most %.3f px behind\n", held, taken, worst);
  EXPECT_GT(held, 0);
  EXPECT_GE(taken, 10);
  EXPECT_LT(worst, 0.3);
  EXPECT_LT(median_image_distance(*map, tracker.pose(), moved_sideways(60 * step)), 0.3);
}

// A keyframe added where a still camera stands, whose patches find the
// points a few tenths of a pixel from where the map's older keyframes' did
// (its image taken 0.4 px to the side of its pose, as a keyframe on a target
// model from an off-axis photograph measures the target's points): the image
// has not moved, and the pose stays bit for bit. Once the camera moves, the
// new keyframe's patches are taken up.
TEST(TrackerStillHold, AKeyframeAddedWhereTheCameraStandsKeepsThePose) {
  support::ScopedBaseConfig config;
  const MapPtr map = copy_of(support::smooth_sequence_map());
  slam::Tracker tracker(map);
  // A centimetre from the map's first keyframe, nearer to no other.
  const double place = 0.01;
  const TooN::SE3<double> truth = moved_sideways(place);
  const double pixel = 1e-3 / median_image_distance(*map, moved_sideways(0), moved_sideways(1e-3));
  tracker.set_pose(0, truth);
  unsigned seed = 1;
  for (int k = 1; k <= 8; ++k) track_frame(tracker, noisy_frame(truth, seed++), truth);
  ASSERT_TRUE(slam::impl_of(tracker).pose_held);
  const TooN::SE3<double> held = tracker.pose();

  const int id = support::add_keyframe(*map, truth, support::sequence_camera());
  map->camera(id).pyramid = noisy_frame(moved_sideways(place + 0.4 * pixel), 1000);
  int measured = 0;
  for (const slam::Point& point : map->points)
    if (point.is_visible_in(map->camera(id))) measured += support::measure(*map, id, point.id) >= 0 ? 1 : 0;
  ASSERT_GT(measured, 100);
  ++map->version;

  for (int k = 1; k <= 10; ++k) {
    track_frame(tracker, noisy_frame(truth, seed++), truth);
    ASSERT_TRUE(tracker.is_tracking()) << "frame " << k;
    EXPECT_TRUE(slam::impl_of(tracker).pose_held) << "frame " << k;
    EXPECT_EQ(support::pose_distance(tracker.pose(), held), 0.0) << "frame " << k;
  }

  // Two pixels to the side: the pose is taken, and the next frame's matches
  // come from the new keyframe's patches.
  const TooN::SE3<double> moved = moved_sideways(place + 2 * pixel);
  for (int k = 0; k < 2; ++k) track_frame(tracker, noisy_frame(moved, seed++), moved);
  ASSERT_TRUE(tracker.is_tracking());
  const std::vector<int>& sources = slam::impl_of(tracker).frame_sources;
  EXPECT_GT(std::count(sources.begin(), sources.end(), id), static_cast<long>(sources.size() / 2));
}

// A print seen small and nearly head-on, 3 m off and 0.3 m wide (a few tens
// of pixels), its 60 points found with 0.3 px of sensor noise: the fit scatters
// along the poorly determined direction (a turn against a sideways shift) by
// far more than the image shows. A frame whose points moved a little more
// than the hold allows (0.3 px), or that the anchor frame's templates no
// longer match (12 of 60 comparable), took that scatter whole as a step of
// the camera; the step now keeps only what stands out of the noise. A camera
// that truly moved 1.5 px sideways is still followed.
TEST(TrackerStillHold, ASmallImageMotionMovesThePoseNoFurtherThanItShows) {
  support::ScopedBaseConfig config;
  const MapPtr map = copy_of(support::smooth_sequence_map());
  const vision::CameraModel camera = support::sequence_camera();
  const TooN::SE3<double> before = TooN::SE3<double>::exp(makeVector(0.0, 0.0, 0.0, 0.1, 0.05, 0.0));
  std::vector<slam::Point> points;
  for (int i = 0; i < 60; ++i) {
    const TooN::Vector<3> in_camera = makeVector(-0.15 + 0.3 * (i % 10) / 9, -0.1 + 0.2 * (i / 10) / 5, 3.0);
    points.emplace_back(before.inverse() * in_camera);
  }
  // The shift that moves the points 1.5 px (median) in the image.
  const double pixel = 3.0 / camera.fx;
  struct Case {
    const char* name;
    double moved_px;     // the camera's true motion, sideways
    double measured_px;  // the still test's median distance from the anchor
    int comparable;      // of the 60 matches, found by the anchor's templates
  };
  const Case cases[] = {
      {"still, a median of 0.3 px", 0.0, 0.3, 60},
      {"still, too few comparable matches", 0.0, 0.1, 12},
      {"moved 1.5 px", 1.5, 1.5, 60},
  };
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      slam::Tracker tracker(map);
      slam::Tracker::Impl& impl = slam::impl_of(tracker);
      const TooN::SE3<double> truth =
          TooN::SE3<double>(makeVector(-c.moved_px * pixel, 0.0, 0.0), makeVector(0.0, 0.0, 0.0)) * before;
      // The observations with sensor noise, and the fit to them from the
      // frame before's pose.
      support::Random random(seed);
      std::normal_distribution<double> noise(0.0, 0.3);
      impl.optimizer.measurements.clear();
      for (const slam::Point& point : points) {
        const TooN::Vector<3> p = truth * point.position;
        const TooN::Vector<2> observed = makeVector(p[0] / p[2] + noise(random) * camera.inv_fx,
                                                    p[1] / p[2] + noise(random) * camera.inv_fy);
        impl.optimizer.measurements.push_back({observed, 1.0, 1.0, &point});
      }
      const double inverse_focal_squared = camera.inv_fx * camera.inv_fx + camera.inv_fy * camera.inv_fy;
      impl.min_inlier_variance = 0.5 * inverse_focal_squared;
      impl.max_inlier_variance = 2.0 * inverse_focal_squared;
      slam::Tracker::Impl::Frame frame{nullptr, &camera, boost::none, boost::none, nullptr};
      impl.pose = before;
      for (int i = 0; i < 30; ++i) impl.pose_variance = impl.pose_step(frame, 0.01, impl.max_inlier_variance);
      const TooN::SE3<double> fitted = impl.pose;

      // The still test's anchors: 60 points, `comparable` of them found by the
      // same templates, each `measured_px` from its anchor.
      impl.previous_pose = before;
      impl.camera_still = true;  // the frame before was held
      impl.anchor_stamp = 7;
      impl.anchor_serial = map->serial;
      impl.anchor_positions.assign(60, slam::Tracker::Impl::AnchorPosition{0, 0, -1});
      impl.frame_measurements.clear();
      impl.frame_sources.clear();
      for (int i = 0; i < 60; ++i) {
        const float x = 100 + 2 * i, y = 80;
        impl.anchor_positions[i] = {x, y, 7, 0};
        impl.frame_measurements.push_back(
            slam::Measurement(static_cast<float>(x + c.measured_px), y, 0, i));
        impl.frame_sources.push_back(i < c.comparable ? 0 : 1);
      }
      slam::Tracker::Impl::Pass pass{};
      impl.hold_still_pose(pass);
      ASSERT_FALSE(impl.pose_held);

      const double fitted_error = centre_error(fitted, truth), error = centre_error(impl.pose, truth);
      if (c.moved_px == 0) {
        // The scatter is millimetres and a tenth of a degree or more, where
        // 0.3 px is a tenth of a millimetre; what is kept is a fraction of it.
        std::printf("%s, seed %u: fitted %.2f mm %.3f deg, kept %.2f mm %.3f deg\n", c.name, seed,
                    1000 * fitted_error, angle_error_degrees(fitted, truth), 1000 * error,
                    angle_error_degrees(impl.pose, truth));
        ASSERT_GT(fitted_error, 0.001);
        EXPECT_LT(error, 0.3 * fitted_error);
        EXPECT_LT(angle_error_degrees(impl.pose, truth), 0.3 * angle_error_degrees(fitted, truth));
      } else {
        // The motion the image shows is kept: the points lie where the fit
        // put them, within a fifth of a pixel.
        std::vector<double> distances;
        for (const slam::Point& point : points) {
          const TooN::Vector<2> a = camera.project(impl.pose * point.position);
          const TooN::Vector<2> b = camera.project(fitted * point.position);
          distances.push_back(TooN::norm(a - b));
        }
        std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
        EXPECT_LT(distances[distances.size() / 2], 0.2);
      }
    }
  }
}

// The frames before a pose is confirmed, after set_pose and again after a
// loss, are searched as re-initialisations: a still camera's pose is not
// held in them (it is being found), and is held again once confirmed.
TEST(TrackerStillHold, APoseBeingFoundIsNotHeld) {
  support::ScopedBaseConfig config;
  slam::Tracker tracker(copy_of(support::smooth_sequence_map()));
  const TooN::SE3<double> truth = moved_sideways(0);
  tracker.set_pose(0, truth);
  unsigned seed = 1;
  const auto run_still = [&](int frames) {
    for (int k = 1; k <= frames; ++k) {
      const bool confirmed = tracker.num_good_frames() >= slam::Tracker::kConfirmedGoodFrames;
      track_frame(tracker, noisy_frame(truth, seed++), truth);
      ASSERT_TRUE(tracker.is_tracking()) << "frame " << k;
      EXPECT_EQ(slam::impl_of(tracker).pose_held, confirmed) << "frame " << k;
    }
  };
  run_still(8);
  for (int k = 0; k < 3; ++k) {
    track_frame(tracker, blank_frame(), truth);
    EXPECT_FALSE(tracker.is_tracking());
    EXPECT_FALSE(slam::impl_of(tracker).pose_held);
  }
  run_still(8);
}

// The hold's edges, on the tracker's own state: the frame's matches against
// the anchor's positions (level-0 pixels; a match on level 2 is converted),
// with the pose of the frame before kept only when at least 20 matches lie
// within a quarter pixel (median) of the anchor frame's, in a search that is
// not a re-initialisation, against an anchor of the same map.
TEST(TrackerStillHold, TheHoldsEdges) {
  support::ScopedBaseConfig config;
  const MapPtr map = copy_of(support::smooth_sequence_map());
  struct Case {
    const char* name;
    int matches;          // found in the anchor frame too
    double moved;         // pixels from the anchor position, each match
    bool reinitializing;  // the pass
    int anchor_stamp;     // −1: no anchor (after a loss or set_pose)
    bool other_map;       // the anchor was taken on another map
    bool enabled;         // set_still_hold
    int level;            // of the matches
    int switched;         // of the matches, found by another keyframe's patch 1 px further on
    bool held;
  };
  const Case cases[] = {
      {"20 matches, still", 20, 0.1, false, 7, false, true, 0, 0, true},
      {"19 matches", 19, 0.1, false, 7, false, true, 0, 0, false},
      {"median just below a quarter pixel", 20, 0.249, false, 7, false, true, 0, 0, true},
      {"median a quarter pixel", 20, 0.25, false, 7, false, true, 0, 0, false},
      {"on level 2, in level-0 pixels", 20, 0.2, false, 7, false, true, 2, 0, true},
      {"re-initialising", 40, 0.0, true, 7, false, true, 0, 0, false},
      {"no anchor", 40, 0.0, false, -1, false, true, 0, 0, false},
      {"the anchor of another map", 40, 0.0, false, 7, true, true, 0, 0, false},
      {"switched off", 40, 0.0, false, 7, false, false, 0, 0, false},
      {"40 of 60 found by another keyframe's patch", 60, 0.1, false, 7, false, true, 0, 40, true},
      {"41 of 60 found by another keyframe's patch", 60, 0.1, false, 7, false, true, 0, 41, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slam::Tracker tracker(map);
    tracker.set_still_hold(c.enabled);
    slam::Tracker::Impl& impl = slam::impl_of(tracker);
    const TooN::SE3<double> before = moved_sideways(0), measured = moved_sideways(0.01);
    impl.previous_pose = before;
    impl.pose = measured;
    impl.anchor_stamp = c.anchor_stamp;
    impl.anchor_serial = c.other_map ? map->serial + 1 : map->serial;
    impl.anchor_positions.assign(60, slam::Tracker::Impl::AnchorPosition{0, 0, -1});
    impl.frame_measurements.clear();
    impl.frame_sources.clear();
    const int scale = 1 << c.level;
    for (int i = 0; i < 60; ++i) {
      // Anchored, at level-0 pixel (100 + 4i, 80); the frame finds the first
      // `matches` of them moved by c.moved, the others were not in the anchor
      // frame (an older stamp).
      const float x = 100 + 4 * i, y = 80;
      impl.anchor_positions[i] = {x, y, i < c.matches ? c.anchor_stamp : c.anchor_stamp - 1, 0};
      const bool switched = i >= 60 - c.switched;
      // The level's coordinate of the level-0 pixel x: (x − (2^L − 1)/2) / 2^L.
      const double offset = (scale - 1) / 2.0;
      const double moved = c.moved + (switched ? 1 : 0);
      impl.frame_measurements.push_back(slam::Measurement(static_cast<float>((x + moved - offset) / scale),
                                                          static_cast<float>((y - offset) / scale), c.level, i));
      impl.frame_sources.push_back(switched ? 1 : 0);
    }
    slam::Tracker::Impl::Pass pass{};
    pass.reinitializing = c.reinitializing;
    impl.hold_still_pose(pass);
    EXPECT_EQ(impl.pose_held, c.held);
    EXPECT_EQ(support::pose_distance(impl.pose, c.held ? before : measured), 0.0);
    // A held frame's switched matches are anchored where the new patch found them.
    if (c.held && c.switched > 0) {
      EXPECT_EQ(impl.anchor_positions[59].source, 1);
      EXPECT_FLOAT_EQ(impl.anchor_positions[59].x, 100 + 4 * 59 + c.moved + 1);
    }
  }
}

}  // namespace
