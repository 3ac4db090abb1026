// The whole kit through its C interface, in the sample host's order of calls:
// create on the first frame, an accelerometer reading before each frame, start
// = orbweave_reset + orbweave_start_slam. Frames of the ground-truth scene are
// rendered beforehand with the kit's own camera model and fed at 30 Hz wall-
// clock pace (never faster): a sideways walk to initialise, a smooth arc to
// track, a covered lens while the camera moves and rolls, the scene again to
// relocalize, then a save, a new context and a load of the saved map.
//
// Thread timing and the shared random stream make runs differ, so the checks
// are budgets, not exact frame numbers. Relocalization runs on the frame
// thread (the diagnostic switch DebugSettings::synchronous_relocalization):
// a lost frame's relocalization is done when its frame call returns, so the
// relocalization budgets count the relocalizer's attempts whatever the
// machine's load (its speed is BM_RelocalizeFrame's to measure; the hand-over
// to the relocalizer's worker is AnalyzerMapTest's). The reload is found by
// the relocalizer alone: the new context is created with the thumbnail
// comparison off (slam.relocalizer.ssd_threshold 0).
#include <orbweave/orbweave.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <TooN/so3.h>
#include <gtest/gtest.h>

#include "config/debug_settings.h"
#include "tools/scene/api_host.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/parallel.h"
#include "tools/scene/scene.h"
#include "vision/camera_model.h"
#include "vision/image.h"

namespace {

using support::to_pose;

const int kWidth = 640, kHeight = 480;
const double kFrameInterval = 1.0 / 30;
// Wall-clock seconds per frame: 30 Hz, slowed sixfold under ThreadSanitizer,
// which slows every thread of the kit several times over, so that the frames
// keep their pace relative to the kit's own worker threads (on two cores the
// run keeps every budget below with room). The time stamps handed to the kit
// stay 1/30 s apart.
#if defined(__SANITIZE_THREAD__)
const double kWallClockInterval = 6 * kFrameInterval;
#else
const double kWallClockInterval = kFrameInterval;
#endif
// On a machine with more runnable threads than processors the kit's worker
// threads get only a share of one, and the budgets below (counted in frames)
// would measure the other programs on the machine. The interval is stretched
// by how long the process's runnable threads waited for a processor against
// how long they ran (Linux's per-thread scheduler statistics): a stretch of
// 1 + wait/run over the last frame (see feed), at most kMaxStretch. At 30 Hz
// beside a busy loop per processor (and other builds), the stereo
// initialisation took 3 to 10 times as many frames, the reload up to 41, and
// the tracked poses were up to a decimetre and several degrees off.
const double kMaxStretch = 8;

// Nanoseconds the threads of this process have run, and have waited to run,
// from /proc/self/task/*/schedstat; both 0 where the kernel keeps none.
std::pair<double, double> scheduler_times() {
  double run = 0, wait = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
       task.increment(error)) {
    std::ifstream in(task->path() / "schedstat");
    double task_run = 0, task_wait = 0;
    if (in >> task_run >> task_wait) {
      run += task_run;
      wait += task_wait;
    }
  }
  return std::make_pair(run, wait);
}

bool is_identity(const orbweave_matrix_4x4& m) {
  for (int i = 0; i < 16; ++i) {
    if (m.data[i] != (i % 5 == 0 ? 1.0f : 0.0f)) return false;
  }
  return true;
}

double angle_deg(const TooN::SO3<double>& r) {
  const TooN::Vector<3> w = r.ln();
  return std::sqrt(w * w) * 180 / M_PI;
}

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double rms(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v * v;
  return values.empty() ? NAN : std::sqrt(sum / values.size());
}

// The trajectory, in phases.
struct Trajectory {
  std::vector<TooN::SE3<double> > poses;
  std::vector<bool> blank;
  int arc_begin, blackout_begin, return_begin, reload_begin;
};

Trajectory make_trajectory() {
  Trajectory trajectory;
  auto bob = [](double t) { return 1.25 + 0.02 * std::sin(2 * M_PI * t / 2.5); };
  // Initialisation: 60 frames sideways, 1 cm per frame, looking down at the
  // floor 1.1 m ahead.
  for (int k = 0; k < 60; ++k) {
    const double t = k * kFrameInterval;
    const double x = -0.75 + 0.3 * t;
    const double z = bob(t);
    trajectory.poses.push_back(
        support::scene_look_at(TooN::makeVector(x, -1.3, z), TooN::makeVector(x, -0.2, z - 1.25)));
  }
  // A smooth arc of 200 frames about the point last looked at, at the same speed.
  trajectory.arc_begin = 60;
  const double xc = -0.75 + 0.3 * 2.0;
  for (int k = 0; k < 200; ++k) {
    const double t = (60 + k) * kFrameInterval;
    const double theta = 0.27 * k * kFrameInterval;
    const double z = bob(t);
    trajectory.poses.push_back(support::scene_look_at(
        TooN::makeVector(xc + 1.1 * std::sin(theta), -0.2 - 1.1 * std::cos(theta), z),
        TooN::makeVector(xc, -0.2, z - 1.25)));
  }
  // Covered lens: 30 frames moving 10 cm sideways and rolling 15 degrees.
  trajectory.blackout_begin = static_cast<int>(trajectory.poses.size());
  const TooN::SE3<double> last = trajectory.poses.back();
  auto moved = [&](double fraction, double extra) {
    const TooN::SE3<double> motion(TooN::SO3<double>(TooN::makeVector(0.0, 0.0, 15 * M_PI / 180 * fraction)),
                                   TooN::makeVector(-(0.1 * fraction + extra), 0.0, 0.0));
    return motion * last;
  };
  for (int k = 1; k <= 30; ++k) trajectory.poses.push_back(moved(k / 30.0, 0));
  // The scene again, moving on slowly; then, after the reload, on further.
  trajectory.return_begin = static_cast<int>(trajectory.poses.size());
  for (int k = 1; k <= 75; ++k) trajectory.poses.push_back(moved(1, 0.002 * k));
  trajectory.reload_begin = static_cast<int>(trajectory.poses.size());
  for (int k = 1; k <= 115; ++k) trajectory.poses.push_back(moved(1, 0.15 - 0.002 * k));
  trajectory.blank.assign(trajectory.poses.size(), false);
  for (int k = trajectory.blackout_begin; k < trajectory.return_begin; ++k) trajectory.blank[k] = true;
  return trajectory;
}

// What the host saw of one frame.
struct Observation {
  int state = 0;
  bool tracked = false;
  TooN::SE3<double> pose;  // camera to world, when tracked
  int revision = -1;
  std::vector<unsigned int> ids;
  std::vector<TooN::Vector<3> > points;
  bool rays = false;  // the cloud held initial feature rays
  bool rays_ok = true;
  TooN::Vector<3> up = TooN::Zeros;
  double reprojection_px = NAN;  // median over points, filled on demand
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    slam::debug_settings.synchronous_relocalization = true;
    orbweave_init_config("x86_64");
    camera_ = vision::CameraModelFactory(kWidth, kHeight).get_model(0);
    orbweave_destroy();  // clears the configuration flag again
    trajectory_ = make_trajectory();
    frames_.resize(trajectory_.poses.size());
    // Rendered on every core: one at a time they took most of the run under
    // ThreadSanitizer. A covered lens shows grey 90.
    support::for_each_in_parallel(static_cast<int>(frames_.size()), [&](int k) {
      frames_[k].assign(std::size_t(kWidth) * kHeight, 90);
      if (trajectory_.blank[k]) return;
      vision::ImageSlice<unsigned char> image(kWidth, kHeight, kWidth, frames_[k].data());
      support::standard_scene().render(trajectory_.poses[k], camera_, image);
    });
  }
  void TearDown() override {
    orbweave_destroy();
    slam::debug_settings.synchronous_relocalization = false;
  }

  TooN::Vector<3> gravity(int k) const { return support::gravity_in_camera(trajectory_.poses[k]); }

  // Feeds frame k at the wall-clock pace and records what the host sees.
  Observation feed(int k) {
    if (fed_ == 0) {
      due_ = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_until(due_);
      // A frame call that took longer (a relocalization) delays the next
      // frame; the frames after it keep their interval from then on.
      due_ = std::max(due_, std::chrono::steady_clock::now());
    }
    // The stretch over the last frame, or its average over about the last
    // five frames when that is greater (a frame that ran little says little).
    // A thread that ended since the last frame takes its times with it, which
    // can only make one frame's figures smaller.
    const std::pair<double, double> times = scheduler_times();
    const double ran = times.first - last_times_.first, waited = times.second - last_times_.second;
    last_times_ = times;
    if (fed_ > 0 && ran > 0 && waited >= 0) {
      const double stretch = std::min(kMaxStretch, 1 + waited / ran);
      average_stretch_ += 0.2 * (stretch - average_stretch_);
      stretch_ = std::max(stretch, average_stretch_);
    }
    total_stretch_ += stretch_;
    greatest_stretch_ = std::max(greatest_stretch_, stretch_);
    due_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(stretch_ * kWallClockInterval));
    ++fed_;
    const TooN::Vector<3> g = gravity(k);
    const double stamp = fed_ * kFrameInterval;
    orbweave_on_accelerometer_update(float(g[0]), float(g[1]), float(g[2]), stamp);
    orbweave_on_camera_frame(reinterpret_cast<char*>(frames_[k].data()), stamp);
    Observation o;
    o.state = orbweave_get_state();
    const orbweave_matrix_4x4 pose = orbweave_get_camera_pose();
    o.tracked = !is_identity(pose);
    o.pose = to_pose(pose);
    o.revision = orbweave_get_point_cloud_revision();
    const orbweave_vector_3 up = orbweave_get_gravity_vector();
    o.up = TooN::makeVector(up.x, up.y, up.z);
    if (orbweave_point_cloud* cloud = orbweave_get_points()) {
      o.rays = cloud->point_ids == nullptr;
      for (unsigned int i = 0; i < cloud->size; ++i) {
        const orbweave_vector_3& p = cloud->points[i];
        if (o.rays) {
          o.rays_ok = o.rays_ok && p.z == 1;
        } else {
          o.ids.push_back(cloud->point_ids[i]);
          o.points.push_back(TooN::makeVector(p.x, p.y, p.z));
        }
      }
      orbweave_destroy_point_cloud(cloud);
    }
    return o;
  }

  // Median pixel distance between where the kit puts its points and where the
  // renderer shows them, under the similarity S (kit world -> truth).
  double reprojection_px(const Observation& o, int k, const support::SimilarityFit& s) const {
    std::vector<double> distances;
    for (const TooN::Vector<3>& p : o.points) {
      const orbweave_vector_3 c = orbweave_map_to_camera(float(p[0]), float(p[1]), float(p[2]));
      if (c.z <= 0) continue;
      const orbweave_vector_2 kit = orbweave_camera_to_video(c.x, c.y, c.z);
      const TooN::Vector<3> truth_camera = trajectory_.poses[k] * s.apply(p);
      if (truth_camera[2] <= 0) continue;
      const TooN::Vector<2> shown = camera_.project(truth_camera);
      if (shown[0] < 0 || shown[1] < 0 || shown[0] > kWidth - 1 || shown[1] > kHeight - 1) continue;
      distances.push_back(std::hypot(kit.x - shown[0], kit.y - shown[1]));
    }
    return median(distances);
  }

  // Median distance of the points (mapped by S) from the scene's surface, seen
  // along the rays of the true camera of frame k.
  double surface_distance(const Observation& o, int k, const support::SimilarityFit& s) const {
    std::vector<double> distances;
    const TooN::SE3<double>& pose = trajectory_.poses[k];
    for (const TooN::Vector<3>& p : o.points) {
      const TooN::Vector<3> truth = s.apply(p);
      const TooN::Vector<3> c = pose * truth;
      if (c[2] <= 0) continue;
      const TooN::Vector<2> pixel = camera_.project(c);
      if (pixel[0] < 0 || pixel[1] < 0 || pixel[0] > kWidth - 1 || pixel[1] > kHeight - 1) continue;
      TooN::Vector<3> hit, normal;
      int plane;
      if (!support::standard_scene().point_at(pose, camera_, pixel, hit, normal, plane)) continue;
      const TooN::Vector<3> d = hit - truth;
      distances.push_back(std::sqrt(d * d));
    }
    return median(distances);
  }

  TooN::Vector<3> true_centre(int k) const { return trajectory_.poses[k].inverse().get_translation(); }

  // Centre and rotation error of a tracked observation under S.
  std::pair<double, double> pose_error(const Observation& o, int k, const support::SimilarityFit& s) const {
    const TooN::Vector<3> d = s.apply(o.pose.get_translation()) - true_centre(k);
    const TooN::SO3<double> truth = trajectory_.poses[k].get_rotation().inverse();
    return std::make_pair(std::sqrt(d * d), angle_deg(truth.inverse() * s.rotation * o.pose.get_rotation()));
  }

  support::SimilarityFit fit(const std::vector<std::pair<int, Observation> >& tracked, std::size_t begin,
                             std::size_t end) const {
    std::vector<TooN::Vector<3> > estimated, truth;
    for (std::size_t i = begin; i < end; ++i) {
      estimated.push_back(tracked[i].second.pose.get_translation());
      truth.push_back(true_centre(tracked[i].first));
    }
    return support::fit_similarity(estimated, truth);
  }

  support::SimilarityFit fit_with_orientations(const std::vector<std::pair<int, Observation> >& tracked) const {
    TooN::Matrix<3> sum = TooN::Zeros;
    for (const auto& entry : tracked) {
      const TooN::SO3<double> truth = trajectory_.poses[entry.first].get_rotation().inverse();
      sum += (truth * entry.second.pose.get_rotation().inverse()).get_matrix();
    }
    support::SimilarityFit s;
    s.rotation = TooN::SO3<double>(sum);
    TooN::Vector<3> mean_y = TooN::Zeros, mean_c = TooN::Zeros;
    for (const auto& entry : tracked) {
      mean_y += s.rotation * entry.second.pose.get_translation();
      mean_c += true_centre(entry.first);
    }
    mean_y /= tracked.size();
    mean_c /= tracked.size();
    double num = 0, den = 0;
    for (const auto& entry : tracked) {
      const TooN::Vector<3> y = s.rotation * entry.second.pose.get_translation() - mean_y;
      num += y * (true_centre(entry.first) - mean_c);
      den += y * y;
    }
    s.scale = num / den;
    s.translation = mean_c - s.scale * mean_y;
    s.rms = NAN;
    return s;
  }

  vision::CameraModel camera_;
  Trajectory trajectory_;
  std::vector<std::vector<unsigned char> > frames_;
  std::chrono::steady_clock::time_point due_;  // of the next frame
  int fed_ = 0;
  std::pair<double, double> last_times_;  // scheduler_times at the last frame
  double stretch_ = 1;                    // of the wall-clock interval
  double average_stretch_ = 1;
  double total_stretch_ = 0, greatest_stretch_ = 1;  // over the frames fed
};

TEST_F(EndToEnd, InitialisesTracksRelocalizesAndReloadsThroughTheCInterface) {
  // A sanitizer runtime may start a helper thread of its own with the first
  // thread of the process; one short-lived thread makes it exist before the
  // baseline is taken.
  std::thread([]() {}).join();
  const int baseline_threads = support::thread_count();
  const std::string map_path =
      (std::filesystem::temp_directory_path() / ("orbweave-e2e-" + std::to_string(getpid()) + ".map")).string();

  // 1. Gate: a frame before any reading, then an idle frame.
  orbweave_create(kHeight, kWidth, kWidth, kHeight, ORBWEAVE_GRAY_8, "x86_64");
  testing::internal::CaptureStderr();
  orbweave_on_camera_frame(reinterpret_cast<char*>(frames_[0].data()), 0.01);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(std::string(66, '!')), std::string::npos);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_WAITING_FOR_CAMERA_FRAMES);
  Observation o = feed(0);
  EXPECT_EQ(o.state, ORBWEAVE_IDLE);
  EXPECT_FALSE(o.tracked);
  EXPECT_TRUE(o.points.empty() && !o.rays);

  // 2. Initialisation.
  orbweave_reset();
  orbweave_start_slam();
  int first_pose = -1, first_points = -1, first_tracking = -1;
  bool rays_seen = false, rays_ok = true, state_3_after_tracking = false;
  std::vector<std::pair<int, Observation> > arc;  // tracked frames of the arc
  int arc_frames = 0, arc_tracked = 0, previous_revision = -1;
  bool revision_monotonic = true;
  for (int k = 0; k < trajectory_.blackout_begin; ++k) {
    o = feed(k);
    if (o.rays) {
      rays_seen = true;
      rays_ok = rays_ok && o.rays_ok;
    }
    if (first_pose < 0 && o.tracked) first_pose = k;
    if (first_points < 0 && !o.points.empty()) first_points = k;
    if (first_tracking < 0 && o.state == ORBWEAVE_TRACKING_SLAM_MAP) first_tracking = k;
    if (first_tracking >= 0) {
      state_3_after_tracking = state_3_after_tracking || o.state == ORBWEAVE_INITIALIZING;
      if (o.revision < previous_revision) revision_monotonic = false;
      previous_revision = o.revision;
    }
    if (k >= trajectory_.arc_begin && first_tracking >= 0) {
      ++arc_frames;
      if (o.state == ORBWEAVE_TRACKING_SLAM_MAP && o.tracked) {
        ++arc_tracked;
        arc.emplace_back(k, o);
      }
    }
  }
  std::printf("initialisation: first pose at frame %d, first points at %d, tracking at %d\n", first_pose,
              first_points, first_tracking);
  EXPECT_TRUE(rays_seen);
  EXPECT_TRUE(rays_ok);
  // The frame budget below leaves room over what 48 runs showed at the
  // stretched pace, half of them beside a busy loop per processor: 47 to 52
  // frames to the tracking state. The first pose and the map's first points
  // come with it: the new map's provisional poses while it is checked are not
  // reported (there were 18 to 23 frames to the first of those), and points
  // are reported once seen three times, which the first keyframe after the two
  // of the initialisation brings (43 to 51 frames).
  ASSERT_GE(first_tracking, 0);
  EXPECT_LT(first_tracking, 90);
  EXPECT_EQ(first_pose, first_tracking);
  ASSERT_GE(first_points, 0);
  EXPECT_GE(first_points, first_tracking);
  EXPECT_LT(first_points, 90);
  EXPECT_FALSE(state_3_after_tracking);

  // 3. Tracking along the arc.
  ASSERT_GT(arc.size(), 20u);
  const double tracked_fraction = double(arc_tracked) / arc_frames;
  const support::SimilarityFit s = fit(arc, 0, arc.size());
  std::vector<double> centre_errors, rotation_errors;
  for (const auto& entry : arc) {
    const std::pair<double, double> e = pose_error(entry.second, entry.first, s);
    centre_errors.push_back(e.first);
    rotation_errors.push_back(e.second);
  }
  const support::SimilarityFit first_half = fit(arc, 0, arc.size() / 2);
  std::vector<double> second_half_errors;
  for (std::size_t i = arc.size() / 2; i < arc.size(); ++i) {
    second_half_errors.push_back(pose_error(arc[i].second, arc[i].first, first_half).first);
  }
  const std::pair<int, Observation>& last = arc.back();
  const TooN::Vector<3> up = s.rotation * last.second.up;
  const double up_error = std::acos(std::min(1.0, up[2] / std::sqrt(up * up))) * 180 / M_PI;
  const std::set<unsigned int> ids(last.second.ids.begin(), last.second.ids.end());
  bool points_finite = true;
  for (const TooN::Vector<3>& p : last.second.points) {
    points_finite = points_finite && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
  }
  // The points are compared under a similarity whose rotation is the mean of
  // the camera rotations' offsets (scale and translation then fitted on the
  // centres): the centres' fit leaves rotations of a few tenths of a degree,
  // which alone move a point 1.6 m away by a few pixels.
  const support::SimilarityFit local = fit_with_orientations(arc);
  const double surface = surface_distance(last.second, last.first, local);
  const double pixels = reprojection_px(last.second, last.first, local);
  const double max_rotation = *std::max_element(rotation_errors.begin(), rotation_errors.end());
  std::printf(
      "arc: tracked %d of %d (%.3f); centre RMS %.4f m; rotation median %.3f max %.3f deg; second half under the "
      "first half's fit %.4f m; up %.3f deg; %zu points, surface median %.4f m, reprojection median %.3f px\n",
      arc_tracked, arc_frames, tracked_fraction, rms(centre_errors), median(rotation_errors), max_rotation,
      rms(second_half_errors), up_error, last.second.points.size(), surface, pixels);
  EXPECT_GE(tracked_fraction, 0.95);
  EXPECT_LE(rms(centre_errors), 0.01);
  EXPECT_LE(median(rotation_errors), 0.5);
  EXPECT_LE(max_rotation, 2.0);
  EXPECT_LE(rms(second_half_errors), 0.015);
  EXPECT_LE(up_error, 2.0);
  EXPECT_GE(last.second.points.size(), 50u);
  EXPECT_EQ(ids.size(), last.second.ids.size());
  EXPECT_TRUE(points_finite);
  EXPECT_LE(surface, 0.01);
  EXPECT_LE(pixels, 2.0);
  EXPECT_TRUE(revision_monotonic);
  std::set<unsigned int> reported;
  for (const auto& entry : arc) reported.insert(entry.second.ids.begin(), entry.second.ids.end());

  // 4. Covered lens.
  int lost_at = -1;
  bool lost_clean = true;
  for (int k = trajectory_.blackout_begin; k < trajectory_.return_begin; ++k) {
    o = feed(k);
    if (lost_at < 0 && o.state == ORBWEAVE_RELOCALIZING) lost_at = k - trajectory_.blackout_begin;
    if (lost_at >= 0) lost_clean = lost_clean && !o.tracked && o.points.empty() && o.state == ORBWEAVE_RELOCALIZING;
  }
  std::printf("blackout: relocalizing after %d frames\n", lost_at + 1);
  EXPECT_GE(lost_at, 0);
  EXPECT_LT(lost_at, 2);
  EXPECT_TRUE(lost_clean);

  // 5. Relocalization into the same map.
  int recovered = -1, held = 0;
  double recovered_centre = NAN, recovered_rotation = NAN, known_fraction = NAN;
  std::vector<std::pair<int, Observation> > before_save;
  for (int k = trajectory_.return_begin; k < trajectory_.reload_begin; ++k) {
    // The save follows the last frame at once, as a host's would. On a loaded
    // machine the mapper lags behind the frames, and a map without the newest
    // keyframes, those nearest to where the reload starts, let the reload find
    // the camera only once it had walked back to older ones (28 frames instead
    // of 9): the save takes in the keyframes the mapper has been given.
    o = feed(k);
    EXPECT_NE(o.state, ORBWEAVE_INITIALIZING);
    if (recovered < 0 && o.tracked) {
      recovered = k - trajectory_.return_begin;
      const std::pair<double, double> e = pose_error(o, k, s);
      recovered_centre = e.first;
      recovered_rotation = e.second;
      int known = 0;
      for (unsigned int id : o.ids) known += reported.count(id) ? 1 : 0;
      known_fraction = o.ids.empty() ? 0 : double(known) / o.ids.size();
    }
    if (recovered >= 0 && o.tracked) ++held;
    if (o.tracked && o.state == ORBWEAVE_TRACKING_SLAM_MAP) before_save.emplace_back(k, o);
  }
  std::printf("relocalization: after %d frames, centre %.4f m, rotation %.3f deg, known ids %.3f, held %d\n",
              recovered + 1, recovered_centre, recovered_rotation, known_fraction, held);
  // Which of the two relocalizations a lost frame tries is drawn at random
  // (the thumbnail comparison one time in five), and a relocalization may fail
  // or give a pose the tracker does not confirm; a pose found in a frame is
  // tracked from the next, and the host gets poses once four frames have
  // confirmed it. Once found, the camera is held.
  ASSERT_GE(recovered, 0);
  EXPECT_LT(recovered, 10);
  EXPECT_LE(recovered_centre, 0.02);
  EXPECT_LE(recovered_rotation, 1.0);
  EXPECT_GE(known_fraction, 0.8);
  EXPECT_GE(held, 0.9 * (trajectory_.reload_begin - trajectory_.return_begin - recovered));

  // 6. Save, destroy, create, load.
  std::vector<std::pair<int, Observation> > all = arc;
  all.insert(all.end(), before_save.begin(), before_save.end());
  const support::SimilarityFit saved_fit = fit(all, 0, all.size());
  orbweave_save_current_map(map_path.c_str());
  orbweave_destroy();
  EXPECT_EQ(support::thread_count(), baseline_threads);
  // The reload is the relocalizer's alone: the thumbnail comparison accepts
  // no alignment (the host's three steps of a configuration value).
  orbweave_init_config("x86_64");
  orbweave_set_config_value("slam.relocalizer.ssd_threshold", "0");
  orbweave_create(kHeight, kWidth, kWidth, kHeight, ORBWEAVE_GRAY_8, "x86_64");
  testing::internal::CaptureStdout();
  orbweave_load_map(map_path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  int reloaded = -1, reload_tracking = -1, after_tracked = 0, after_frames = 0;
  double reload_centre = NAN, reload_rotation = NAN;
  for (int k = trajectory_.reload_begin; k < static_cast<int>(frames_.size()); ++k) {
    o = feed(k);
    const int n = k - trajectory_.reload_begin;
    if (reloaded < 0 && o.tracked) {
      reloaded = n;
      const std::pair<double, double> e = pose_error(o, k, saved_fit);
      reload_centre = e.first;
      reload_rotation = e.second;
    }
    if (reload_tracking < 0 && o.state == ORBWEAVE_TRACKING_SLAM_MAP) reload_tracking = n;
    if (reloaded >= 0) {
      ++after_frames;
      after_tracked += o.tracked ? 1 : 0;
    }
  }
  std::printf("pace: the interval stretched %.2f times on average, at most %.2f, for the machine's load\n",
              total_stretch_ / fed_, greatest_stretch_);
  std::printf("reload: pose after %d frames (centre %.4f m, rotation %.3f deg), tracking after %d, then %d of %d\n",
              reloaded + 1, reload_centre, reload_rotation, reload_tracking + 1, after_tracked, after_frames);
  // The loaded map is relocalized into once five frames have failed, by the
  // relocalizer alone (a frame that draws the thumbnail comparison makes no
  // request): 6 to 9 frames were seen to the first pose over the same runs,
  // 6 when the first request's pose is confirmed on the second frame after
  // it; the tracking state follows three frames later. A relocalizer that
  // finds nothing never gets there. Once found, the camera is held.
  ASSERT_GE(reloaded, 0) << "the relocalizer never found the camera in the loaded map";
  EXPECT_LT(reloaded, 15);
  EXPECT_LE(reload_centre, 0.02);
  EXPECT_LE(reload_rotation, 1.0);
  ASSERT_GE(reload_tracking, 0);
  EXPECT_LT(reload_tracking, 20);
  EXPECT_GE(after_tracked, 0.9 * after_frames);
  orbweave_destroy();
  EXPECT_EQ(support::thread_count(), baseline_threads);
  std::filesystem::remove(map_path);
}

}  // namespace
