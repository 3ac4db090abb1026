// The tracker and the mapper together, driven the way the frame analyzer drives
// them: the basic initializer until it accepts, the stereo initialisation on
// its thread while the initializer keeps stepping, then the tracker on the
// published map with the mapper's loop running.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <TooN/so3.h>
#include <gtest/gtest.h>

#include "slam/mapping/basic_initializer.h"
#include "slam/mapping/mapper.h"
#include "slam/tracking/tracker.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/sequence.h"

namespace {

double rotation_angle(const TooN::SO3<double>& r) {
  const TooN::Vector<3> w = r.ln();
  return std::sqrt(w * w);
}

// Waits until the condition holds or `seconds` have passed.
template <class Condition>
void wait_for(Condition condition, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct EndToEnd {
  int accepted_frame = -1;
  int published_frame = -1;
  int reference_frame = -1;
  size_t initial_keyframes = 0, initial_points = 0;
  size_t final_keyframes = 0, final_points = 0;
  int later_frames = 0, tracked_frames = 0;
  bool all_finite = true;
  std::vector<int> frames;
  std::vector<TooN::SE3<double> > poses;
};

// Frames tracked after the map's publication.
const int kTrackedFrames = 80;

EndToEnd run_end_to_end() {
  const support::Sequence& sequence = support::sideways_sequence();
  const vision::CameraModel& camera = sequence.camera();
  EndToEnd run;
  slam::BasicInitializer initializer;
  std::unique_ptr<slam::Mapper> mapper;
  int k = 0;
  for (; k < sequence.size(); ++k) {
    const support::SequenceFrame& f = sequence.frame(k);
    const boost::optional<TooN::SE3<double> > accepted =
        initializer.process(sequence.pyramid(k), camera, f.gravity, f.gyro, support::Sequence::kFrameInterval);
    if (!mapper) {
      if (!accepted) continue;
      run.accepted_frame = k;
      mapper.reset(new slam::Mapper);
      mapper->start_stereo_initialization(camera, *accepted, initializer.correspondences(),
                                          initializer.corner_ids(), initializer.reference_image(),
                                          sequence.pyramid(k), initializer.start_gravity(), f.gravity);
      for (int r = 0; r <= k; ++r)
        if (sequence.pyramid(r) == initializer.reference_image()) run.reference_frame = r;
    }
    // A frame's worth of time for the worker, a generous one so that slow
    // (sanitized) builds do not run far ahead of it.
    wait_for([&]() { return !mapper->stereo_initializing(); }, 0.5);
    if (!mapper->stereo_initializing()) break;
  }
  if (!mapper || k >= sequence.size()) return run;
  mapper->join();
  run.published_frame = k;
  const boost::shared_ptr<slam::Map> map = mapper->get_map();
  if (!map) return run;
  run.initial_keyframes = map->cameras.size();
  run.initial_points = map->points.size();

  slam::Tracker tracker(map);
  tracker.set_pose(map->cameras.back().id, map->cameras[1].pose);
  mapper->start();
  // 80 frames of the walk (80 cm) after the publication: the mapper adds
  // keyframes and adjusts them while the tracker follows.
  const int end = std::min(sequence.size(), k + 1 + kTrackedFrames);
  for (++k; k < end; ++k) {
    const support::SequenceFrame& f = sequence.frame(k);
    tracker.track(sequence.pyramid(k), f.gravity, f.gyro, boost::none, boost::none, camera,
                  support::Sequence::kFrameInterval, false, mapper.get());
    ++run.later_frames;
    const TooN::SE3<double>& pose = tracker.pose();
    const TooN::Vector<6> log = pose.ln();
    for (int i = 0; i < 6; ++i) run.all_finite = run.all_finite && std::isfinite(log[i]);
    if (tracker.is_tracking()) {
      ++run.tracked_frames;
      run.frames.push_back(k);
      run.poses.push_back(pose);
    }
    // The mapper keeps up before the next frame, whatever the machine's speed.
    wait_for([&]() { return mapper->keyframe_queue().size() == 0; }, 60);
  }
  mapper->stop();
  mapper->join();
  const boost::shared_ptr<slam::Map> last = mapper->get_map();
  run.final_keyframes = last->cameras.size();
  run.final_points = last->points.size();
  return run;
}

TEST(TrackerMapper, InitialisesTracksAndGrowsTheMapOnASidewaysWalk) {
  support::ScopedBaseConfig config;
  const support::Sequence& sequence = support::sideways_sequence();
  const EndToEnd run = run_end_to_end();
  ASSERT_GE(run.accepted_frame, 0) << "never accepted";
  ASSERT_GE(run.published_frame, 0) << "no map published";
  EXPECT_LT(run.published_frame, 30);
  ASSERT_GE(run.reference_frame, 0);
  ASSERT_GT(run.initial_points, 0u);
  EXPECT_GT(run.final_keyframes, run.initial_keyframes);
  EXPECT_GE(run.final_keyframes, 4u);
  EXPECT_GT(run.final_points, run.initial_points);
  EXPECT_TRUE(run.all_finite);
  ASSERT_GT(run.later_frames, 0);
  const double tracked_fraction = static_cast<double>(run.tracked_frames) / run.later_frames;
  EXPECT_GE(tracked_fraction, 0.95);

  // Centres: the map's frame is the reference camera's, in its own scale.
  std::vector<TooN::Vector<3> > estimated, truth;
  for (size_t i = 0; i < run.frames.size(); ++i) {
    estimated.push_back(run.poses[i].inverse().get_translation());
    truth.push_back(sequence.frame(run.frames[i]).pose.inverse().get_translation());
  }
  const support::SimilarityFit fit = support::fit_similarity(estimated, truth);
  // Rotations relative to the reference camera, which the map keeps fixed at
  // the identity.
  const TooN::SO3<double> reference = sequence.frame(run.reference_frame).pose.get_rotation();
  std::vector<double> errors;
  for (size_t i = 0; i < run.frames.size(); ++i) {
    const TooN::SO3<double> true_relative = sequence.frame(run.frames[i]).pose.get_rotation() * reference.inverse();
    errors.push_back(rotation_angle(run.poses[i].get_rotation() * true_relative.inverse()) * 180 / M_PI);
  }
  std::sort(errors.begin(), errors.end());
  const double median = errors.empty() ? NAN : errors[errors.size() / 2];
  const double largest = errors.empty() ? NAN : errors.back();
  std::printf(
      "accepted at frame %d (reference %d), published by frame %d; map %zu keyframes / %zu points, at the end %zu / "
      "%zu; tracked %d of %d (%.3f); centre RMS %.4f m; rotation error median %.3f deg, max %.3f deg\n",
      run.accepted_frame, run.reference_frame, run.published_frame, run.initial_keyframes, run.initial_points,
      run.final_keyframes, run.final_points, run.tracked_frames, run.later_frames, tracked_fraction, fit.rms, median,
      largest);
  EXPECT_LE(fit.rms, 0.01);
  EXPECT_LE(median, 0.5);
  EXPECT_LE(largest, 2.0);
}

}  // namespace
