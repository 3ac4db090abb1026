#include "tools/evaluate/report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <TooN/so3.h>

#include "tools/evaluate/evaluation_files.h"
#include "tools/scene/geometry_checks.h"

namespace evaluation {

namespace {

namespace fs = std::filesystem;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t i = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[i];
}

}  // namespace

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : 0.5 * (values[half - 1] + values[half]);
}

namespace {

// The larger of the two, a NaN counting as nothing.
double larger(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

double degrees(double radians) { return radians * 180 / M_PI; }

// The angle of the rotation that carries a onto b, in degrees.
double angle_between(const TooN::SO3<double>& a, const TooN::SO3<double>& b) {
  return degrees(TooN::norm((a.inverse() * b).ln()));
}

// The world-frame changes the host caused on purpose, by the events it
// logged: a start request (reset and start) makes a new map in a new frame, a
// map load brings the frame the map was saved in, and an activated target
// that is found brings the target's own frame.
std::vector<std::string> designed_frame_changes(const Run& run) {
  bool start = false, load = false, target = false;
  for (const RunEvent& event : run.events) {
    start = start || event.what == "reset" || event.what == "start_slam";
    load = load || event.what == "load_map";
    target = target || event.what == "activate_image_target";
  }
  bool target_tracked = false;
  for (const RunFrame& frame : run.frames) target_tracked = target_tracked || frame.state == kStateTrackingImages;
  std::vector<std::string> changes;
  if (start) changes.push_back("reset at start");
  if (load) changes.push_back("map load");
  if (target && target_tracked) changes.push_back("target taking over");
  return changes;
}

// ---------------------------------------------------------------------------
// Hand-held runs: the map's poses against the truth under one similarity fit.

// Where the host's world frame sits against the surface it should sit on
// (a sequence with a surface_normal): at every tracked frame, the world
// frame as the reported pose places it in the truth's world, its origin
// scaled by the run's similarity fit.
struct SurfaceFigures {
  bool judged = false;  // the sequence names a surface and the run has a fit
  bool placed = false;  // the origin is judged too
  // Per frame, NaN where not tracked: the angle between the world frame's y
  // axis and the surface's normal (degrees), and the origin's distance from
  // the surface's plane (mm).
  std::vector<double> y_deg, origin_mm;
  // Over the run's tracked frames: the median and the largest.
  double y_median = NAN, y_worst = NAN, origin_median = NAN, origin_worst = NAN;
  // Judged against the nearest of the scene's surfaces: its name.
  std::string landed;
};

// The goals of a world frame on its surface: y within 3 degrees of the
// surface's normal and the origin within 10 mm of its plane, at every
// tracked frame.
constexpr double kSurfaceAngleGoal = 3;   // degrees
constexpr double kSurfaceOriginGoal = 10;  // mm

struct RunFigures {
  int first_pose = -1;        // frames from the start request to the first tracked pose
  double tracked_percent = NAN;
  double rms_mm = NAN;        // camera centres after one similarity fit
  double rms_percent = NAN;   // of the true path length over the tracked frames
  double max_step_mm = NAN;   // largest error of one frame-to-frame step
  double max_error_mm = NAN;  // largest centre error after the fit
  int back_after_blackout = -1;
  bool same_map = false;      // poses after the blackout agree with the truth under the fit
  double after_blackout_mm = NAN;
  double ms_median = NAN, ms_p99 = NAN;
  int first_pose_goal = 60;           // the sequence's own goals (Truth)
  double largest_error_goal_mm = 20;
  std::vector<double> errors_mm;  // per frame, NaN where not tracked
  std::vector<TooN::Vector<3> > fitted;  // per frame: the estimate in the truth's world
  support::SimilarityFit fit;
  SurfaceFigures surface;
};

bool tracked(const RunFrame& frame) { return frame.state == kStateTrackingSlamMap; }

// Frames after a blackout within which the kit must be back.
constexpr int kBlackoutRecovery = 8;

void frame_times(const Run& run, double& median, double& p99) {
  std::vector<double> ms;
  for (const RunFrame& frame : run.frames) ms.push_back(frame.ms);
  median = percentile(ms, 0.5);
  p99 = percentile(ms, 0.99);
}

RunFigures figures(const Truth& truth, const Run& run) {
  RunFigures f;
  const int start = run.start >= 0 ? run.start : truth.start;
  const int n = static_cast<int>(std::min(truth.frames.size(), run.frames.size()));
  frame_times(run, f.ms_median, f.ms_p99);
  f.first_pose_goal = truth.first_pose_goal;
  f.largest_error_goal_mm = truth.largest_error_goal_mm;
  for (int k = std::max(0, start); k < n; ++k) {
    if (tracked(run.frames[k])) {
      f.first_pose = k - start;
      break;
    }
  }
  f.errors_mm.assign(n, NAN);
  f.fitted.assign(n, TooN::Vector<3>(TooN::Zeros));
  if (f.first_pose < 0) return f;
  const int first = start + f.first_pose;
  int counted = 0, tracked_frames = 0;
  std::vector<TooN::Vector<3> > estimated, true_centres;
  // The frames of a covered lens, and the recovery after it that "back after
  // blackout" judges, do not count for the share tracked.
  const auto recovering = [&truth](int k) {
    return truth.blackout_begin >= 0 && k >= truth.blackout_end && k < truth.blackout_end + kBlackoutRecovery;
  };
  for (int k = first; k < n; ++k) {
    if (truth.frames[k].blank) continue;
    const bool counts = !recovering(k);
    counted += counts ? 1 : 0;
    if (!tracked(run.frames[k])) continue;
    tracked_frames += counts ? 1 : 0;
    estimated.push_back(run.frames[k].centre);
    true_centres.push_back(truth.frames[k].centre);
  }
  f.tracked_percent = 100.0 * tracked_frames / std::max(1, counted);
  if (estimated.size() < 3) return f;
  f.fit = support::fit_similarity(estimated, true_centres);
  f.rms_mm = 1000 * f.fit.rms;
  double path = 0;
  int previous = -1;
  for (int k = first; k < n; ++k) {
    if (!tracked(run.frames[k])) continue;
    f.fitted[k] = f.fit.apply(run.frames[k].centre);
    const TooN::Vector<3> error = f.fitted[k] - truth.frames[k].centre;
    f.errors_mm[k] = 1000 * std::sqrt(error * error);
    f.max_error_mm = larger(f.max_error_mm, f.errors_mm[k]);
    if (previous >= 0) {
      const TooN::Vector<3> d = truth.frames[k].centre - truth.frames[previous].centre;
      path += std::sqrt(d * d);
      if (previous == k - 1) {
        const TooN::Vector<3> step = (f.fitted[k] - f.fitted[previous]) - d;
        f.max_step_mm = larger(f.max_step_mm, 1000 * std::sqrt(step * step));
      }
    }
    previous = k;
  }
  f.rms_percent = path > 0 ? 100 * f.fit.rms / path : NAN;

  if (truth.blackout_begin >= 0 && truth.blackout_end < n) {
    for (int k = truth.blackout_end; k < n; ++k) {
      if (tracked(run.frames[k])) {
        f.back_after_blackout = k - truth.blackout_end;
        break;
      }
    }
    // Under the one fit of the whole run, the frames after the cover sit
    // where they truly are when the kit found the camera again in the same
    // map (a wrong place or scale shows as errors of centimetres and more).
    double sum = 0;
    int count = 0;
    for (int k = truth.blackout_end; k < n; ++k) {
      if (std::isnan(f.errors_mm[k])) continue;
      sum += f.errors_mm[k] * f.errors_mm[k];
      ++count;
    }
    if (count > 0) {
      f.after_blackout_mm = std::sqrt(sum / count);
      // Within 2 % of the 1.44 m viewing distance.
      f.same_map = f.after_blackout_mm < 30;
    }
  }
  return f;
}

// The world frame of every tracked frame against the truth's surface. The
// reported pose (R, c), camera to world in the kit's units, puts the world
// origin at −Rᵀ·c and the world's y at Rᵀ·e_y in the camera; the true pose
// (Q, C) carries those into the truth's world, the origin after scaling by
// the fit's metres per unit.
void surface_figures_against(const Truth& truth, const Run& run, RunFigures& f, const TooN::Vector<3>& surface_normal, bool placed,
                             const TooN::Vector<3>& surface_point) {
  SurfaceFigures& s = f.surface;
  const int n = static_cast<int>(f.errors_mm.size());
  s.y_deg.assign(n, NAN);
  s.origin_mm.assign(n, NAN);
  s.y_median = s.y_worst = s.origin_median = s.origin_worst = NAN;
  s.judged = true;
  s.placed = placed;
  const TooN::Vector<3> normal = TooN::unit(surface_normal);
  std::vector<double> angles, distances;
  for (int k = 0; k < n; ++k) {
    if (std::isnan(f.errors_mm[k])) continue;
    const TooN::SE3<double> reported = run.frames[k].camera_to_world();
    const TooN::SE3<double> true_pose = truth.frames[k].camera_to_world();
    const TooN::SO3<double> world_in_camera = reported.get_rotation().inverse();
    const TooN::Vector<3> y = true_pose.get_rotation() * (world_in_camera * TooN::makeVector(0.0, 1.0, 0.0));
    s.y_deg[k] = degrees(std::acos(std::clamp(y * normal / TooN::norm(y), -1.0, 1.0)));
    angles.push_back(s.y_deg[k]);
    if (!s.placed) continue;
    const TooN::Vector<3> origin = true_pose * (f.fit.scale * -(world_in_camera * reported.get_translation()));
    s.origin_mm[k] = 1000 * std::fabs((origin - surface_point) * normal);
    distances.push_back(s.origin_mm[k]);
  }
  s.y_median = median(angles);
  s.origin_median = median(distances);
  for (double a : angles) s.y_worst = larger(s.y_worst, a);
  for (double d : distances) s.origin_worst = larger(s.origin_worst, d);
}

void surface_figures(const Truth& truth, const Run& run, RunFigures& f) {
  SurfaceFigures& s = f.surface;
  const int n = static_cast<int>(f.errors_mm.size());
  s.y_deg.assign(n, NAN);
  s.origin_mm.assign(n, NAN);
  if (!truth.has_surface || std::isnan(f.rms_mm)) return;
  if (truth.surface_options.empty()) {
    surface_figures_against(truth, run, f, truth.surface_normal, truth.surface_placed, truth.surface_point);
    return;
  }
  // The nearest surface: the one whose largest angle and origin distance,
  // each over its goal, is the smallest.
  double nearest = INFINITY;
  SurfaceFigures best;
  for (const Truth::SurfaceOption& option : truth.surface_options) {
    surface_figures_against(truth, run, f, option.normal, true, option.point);
    const double score = std::max(f.surface.y_worst / kSurfaceAngleGoal, f.surface.origin_worst / kSurfaceOriginGoal);
    if (!(score >= nearest)) {
      nearest = score;
      best = f.surface;
      best.landed = option.name;
    }
  }
  f.surface = best;
}

bool meets_surface_goals(const SurfaceFigures& s) {
  if (!s.judged || !(s.y_worst <= kSurfaceAngleGoal)) return false;
  return !s.placed || s.origin_worst <= kSurfaceOriginGoal;
}

// The goals a run is judged by: the first pose within 60 frames of the start
// request, at least 99 % of the frames after it tracked, no step of the
// reported centre more than 10 mm off the true step, no reported centre more
// than 20 mm from the truth, and after a blackout back within 8 frames in the
// same map. A sequence may set its own limits for the first pose and the
// largest error (the pan's 120 frames and 50 mm).
bool meets_goals(const RunFigures& f, bool blackout) {
  if (f.first_pose < 0 || f.first_pose > f.first_pose_goal) return false;
  if (!(f.tracked_percent >= 99) || !(f.max_step_mm <= 10) || !(f.max_error_mm <= f.largest_error_goal_mm))
    return false;
  if (blackout && (f.back_after_blackout < 0 || f.back_after_blackout > kBlackoutRecovery || !f.same_map))
    return false;
  return true;
}

// ---------------------------------------------------------------------------
// Target runs: a camera over a target, judged by how still the reported pose
// stays after the target is found, against the truth in the target's frame,
// and by where the target's corners land in the frames.

constexpr int kTargetWindow = 45;             // frames after the first tracked one
constexpr double kTargetCentreGoal = 2;       // % of the target's width
constexpr double kTargetOrientationGoal = 1;  // degrees
// The longer stretch the run goals judge: frames after the first tracked one.
constexpr int kRunWindow = 90;
constexpr double kCornerRiseGoal = 1;  // px above the corner error at detection
constexpr double kJumpGoal = 1;        // % of the target's width from one frame to the next
constexpr double kMovingCornerGoal = 5;  // px: a moving camera's corners stay on the target
// A map point further than this from the target's rectangle lies off it.
constexpr double kOffTargetMargin = 0.02;  // of the target's width

struct TargetFigures {
  int first_tracked = -1;      // the first frame in ORBWEAVE_TRACKING_IMAGES (the target is active from frame 0)
  double tracked_window = NAN;  // % of the window's frames tracked
  double tracked_run = NAN;     // % of the frames from the first tracked one to the end
  // The largest change from the first tracked frame: the centre in % of the
  // target's width, the orientation in degrees; over the window and the run.
  double centre_window = NAN, angle_window = NAN, centre_run = NAN, angle_run = NAN;
  // The reported pose against the truth in the target's frame: centre (mm)
  // and orientation (degrees) at the first tracked frame and the largest over
  // the window and the run (none without a placed target).
  double error_first_mm = NAN, error_window_mm = NAN, error_run_mm = NAN;
  double angle_error_first = NAN, angle_error_window = NAN, angle_error_run = NAN;
  int first_revision = -1;  // frames from the first tracked frame to the first map revision after it
  double ms_median = NAN, ms_p99 = NAN;
  // CPU time (ms): the call of the first tracked frame on the host's thread,
  // the median call of the tracked frames after it, and the scanner thread's
  // per frame up to the first tracked frame (the whole run when none).
  double detection_cpu_ms = NAN, tracked_cpu_ms = NAN, scanner_cpu_ms = NAN;
  bool whole_window = false;  // the run holds all of the window's frames
  // The run goals' stretch of kRunWindow frames: tracked %, the largest
  // change of the centre (% of the width) and orientation (degrees), the
  // largest frame-to-frame jump of the centre (% of the width) and the
  // largest rise of the corner error above the first tracked frame's (px).
  bool whole_run_window = false;
  double tracked_90 = NAN, centre_90 = NAN, angle_90 = NAN, jump_90 = NAN, corner_rise_90 = NAN;
  // The largest jump over the run, and where the largest change of the centre
  // happened (frame and map revision).
  double jump_run = NAN;
  int largest_change_frame = -1, largest_change_revision = -1;
  // The target's corners projected through the reported pose with the host's
  // camera against where they truly are in the frame: the largest of the four
  // corners' distances (px) at the first tracked frame and over the run.
  double corner_first_px = NAN, corner_run_px = NAN;
  // The map's points off the target at the end of the run, the most at any
  // frame, and all points at the end (-1: not logged).
  int outside_end = -1, outside_most = -1, points_end = -1;
  bool still = true;   // the camera stands still (all true poses equal)
  bool placed = true;  // the truth knows the target's place (else only its corners)
  // Per frame (NaN where not tracked).
  std::vector<double> centre_change_percent, angle_change_deg, error_mm, angle_error_deg, corner_error_px;
  std::vector<TooN::SE3<double> > truth_in_target;  // the true camera-to-target pose
};

// A frame tracked in the target's frame: in ORBWEAVE_TRACKING_IMAGES, or,
// after the target was found (`found`), in ORBWEAVE_TRACKING_SLAM_MAP, which a
// map built from the target enters when SLAM was started before: its world
// frame stays the target's.
bool target_tracked(const Truth& truth, const RunFrame& frame, bool found) {
  if (frame.state == kStateTrackingSlamMap) return found;
  return frame.state == kStateTrackingImages && (frame.target.empty() || frame.target == truth.target.name);
}

// The largest distance between the target's corners where they truly are in
// frame k and where the camera-to-target pose `reported` puts them through
// `camera`; NaN when a corner lies behind either camera.
double corner_error(const Truth& truth, const TargetFigures& f, int k, const vision::CameraModel& true_camera,
                    const TooN::SE3<double>& reported, const vision::CameraModel& camera) {
  const std::array<TooN::Vector<3>, 4> corners = truth.target.corners_in_target();
  double largest = NAN;
  for (int i = 0; i < 4; ++i) {
    TooN::Vector<2> truth_pixel = truth.target.corners[i];
    if (!truth.target.has_corners) {
      const TooN::Vector<3> seen = f.truth_in_target[k].inverse() * corners[i];
      if (!(seen[2] > 0)) return NAN;
      truth_pixel = true_camera.project(seen);
    }
    const TooN::Vector<3> seen = reported.inverse() * corners[i];
    if (!(seen[2] > 0)) return NAN;
    largest = larger(largest, TooN::norm(camera.project(seen) - truth_pixel));
  }
  return largest;
}

void cpu_figures(const Truth& truth, const Run& run, int n, TargetFigures& f) {
  if (n == 0) return;
  const int until = f.first_tracked >= 0 ? f.first_tracked : n - 1;
  f.scanner_cpu_ms = run.frames[until].scanner_ms / (until + 1);
  if (f.first_tracked < 0) return;
  f.detection_cpu_ms = run.frames[f.first_tracked].cpu_ms;
  std::vector<double> calls;
  for (int k = f.first_tracked + 1; k < n; ++k)
    if (target_tracked(truth, run.frames[k], true) && !std::isnan(run.frames[k].cpu_ms))
      calls.push_back(run.frames[k].cpu_ms);
  if (!calls.empty()) f.tracked_cpu_ms = percentile(calls, 0.5);
}

TargetFigures target_figures(const Truth& truth, const Run& run) {
  TargetFigures f;
  const int n = static_cast<int>(std::min(truth.frames.size(), run.frames.size()));
  frame_times(run, f.ms_median, f.ms_p99);
  f.centre_change_percent.assign(n, NAN);
  f.angle_change_deg.assign(n, NAN);
  f.error_mm.assign(n, NAN);
  f.angle_error_deg.assign(n, NAN);
  f.corner_error_px.assign(n, NAN);
  f.placed = truth.target.placed;
  if (f.placed) {
    const TooN::SE3<double> world_to_target = truth.target.world_to_target();
    for (int k = 0; k < n; ++k) f.truth_in_target.push_back(world_to_target * truth.frames[k].camera_to_world());
  }
  for (int k = 1; k < n; ++k)
    f.still = f.still && support::pose_distance(truth.frames[k].camera_to_world(),
                                                truth.frames[0].camera_to_world()) == 0;
  for (int k = n - 1; k >= 0 && f.points_end < 0; --k) {
    f.points_end = run.frames[k].points;
    f.outside_end = run.frames[k].outside;
  }
  for (int k = 0; k < n; ++k) f.outside_most = std::max(f.outside_most, run.frames[k].outside);
  for (int k = 0; k < n && f.first_tracked < 0; ++k)
    if (target_tracked(truth, run.frames[k], false)) f.first_tracked = k;
  cpu_figures(truth, run, n, f);
  if (f.first_tracked < 0) return f;
  // The frames' camera, and the one the host gave the kit, which draws the
  // corners where the host would.
  const vision::CameraModel true_camera = camera_from_parameters(truth.camera_parameters, truth.width, truth.height);
  const vision::CameraModel host_camera = camera_from_parameters(
      run.camera_parameters.empty() ? truth.camera_parameters : run.camera_parameters, truth.width, truth.height);
  const bool corners = f.placed || truth.target.has_corners;
  const int first = f.first_tracked;
  const TooN::SE3<double> first_pose = run.frames[first].camera_to_world();
  const double width = truth.target.width;
  int window_tracked = 0, run_tracked = 0, tracked_90 = 0;
  for (int k = first; k < n; ++k) {
    const RunFrame& frame = run.frames[k];
    const bool in_window = k > first && k <= first + kTargetWindow;
    const bool in_90 = k > first && k <= first + kRunWindow;
    if (f.first_revision < 0 && frame.revision != run.frames[first].revision) f.first_revision = k - first;
    if (!target_tracked(truth, frame, true)) continue;
    ++run_tracked;
    window_tracked += in_window ? 1 : 0;
    tracked_90 += in_90 ? 1 : 0;
    const TooN::SE3<double> pose = frame.camera_to_world();
    const TooN::Vector<3> change = pose.get_translation() - first_pose.get_translation();
    f.centre_change_percent[k] = 100 * TooN::norm(change) / width;
    f.angle_change_deg[k] = angle_between(first_pose.get_rotation(), pose.get_rotation());
    if (!(f.centre_change_percent[k] <= f.centre_run)) {
      f.largest_change_frame = k;
      f.largest_change_revision = frame.revision;
    }
    f.centre_run = larger(f.centre_run, f.centre_change_percent[k]);
    f.angle_run = larger(f.angle_run, f.angle_change_deg[k]);
    double jump = NAN;
    if (k > first && target_tracked(truth, run.frames[k - 1], true)) {
      jump = 100 * TooN::norm(pose.get_translation() - run.frames[k - 1].centre) / width;
      f.jump_run = larger(f.jump_run, jump);
    }
    if (corners) {
      f.corner_error_px[k] = corner_error(truth, f, k, true_camera, pose, host_camera);
      f.corner_run_px = larger(f.corner_run_px, f.corner_error_px[k]);
    }
    if (f.placed) {
      const TooN::Vector<3> error = pose.get_translation() - f.truth_in_target[k].get_translation();
      f.error_mm[k] = 1000 * TooN::norm(error);
      f.angle_error_deg[k] = angle_between(pose.get_rotation(), f.truth_in_target[k].get_rotation());
      f.error_run_mm = larger(f.error_run_mm, f.error_mm[k]);
      f.angle_error_run = larger(f.angle_error_run, f.angle_error_deg[k]);
    }
    if (in_window) {
      f.centre_window = larger(f.centre_window, f.centre_change_percent[k]);
      f.angle_window = larger(f.angle_window, f.angle_change_deg[k]);
      f.error_window_mm = larger(f.error_window_mm, f.error_mm[k]);
      f.angle_error_window = larger(f.angle_error_window, f.angle_error_deg[k]);
    }
    if (in_90) {
      f.centre_90 = larger(f.centre_90, f.centre_change_percent[k]);
      f.angle_90 = larger(f.angle_90, f.angle_change_deg[k]);
      f.jump_90 = larger(f.jump_90, jump);
      f.corner_rise_90 = larger(f.corner_rise_90, f.corner_error_px[k] - f.corner_error_px[first]);
    }
  }
  f.error_first_mm = f.error_mm[first];
  f.angle_error_first = f.angle_error_deg[first];
  f.corner_first_px = f.corner_error_px[first];
  f.whole_window = first + kTargetWindow < n;
  f.tracked_window = 100.0 * window_tracked / kTargetWindow;
  f.tracked_run = 100.0 * run_tracked / (n - first);
  f.whole_run_window = first + kRunWindow < n;
  f.tracked_90 = 100.0 * tracked_90 / kRunWindow;
  return f;
}

// A target run meets the goals when the target is found and every one of the
// window's frames is tracked with the centre within 2 % of the target's width
// and the orientation within 1 degree of the first tracked frame's.
bool meets_goals(const TargetFigures& f) {
  return f.first_tracked >= 0 && f.whole_window && f.tracked_window >= 100 &&
         f.centre_window <= kTargetCentreGoal && f.angle_window <= kTargetOrientationGoal;
}

// The run goals, over the kRunWindow frames after the first tracked one,
// every one of them tracked: for a still camera over a placed target the
// window's goals (centre within 2 % of the width, orientation within 1
// degree of the first tracked frame's); for a still camera over a target
// known by its corners, no corner more than 1 px further from the truth than
// at the first tracked frame and no jump of the centre over 1 % of the width
// from one frame to the next. A moving camera meets them when the map has
// grown off the target by the end of the run and the corners stay within
// 5 px of where they are in every tracked frame.
bool meets_run_goals(const TargetFigures& f) {
  if (f.first_tracked < 0) return false;
  if (!f.still) return f.outside_end > 0 && f.corner_run_px <= kMovingCornerGoal;
  if (!f.whole_run_window || !(f.tracked_90 >= 100)) return false;
  if (f.placed) return f.centre_90 <= kTargetCentreGoal && f.angle_90 <= kTargetOrientationGoal;
  return f.corner_rise_90 <= kCornerRiseGoal && f.jump_90 <= kJumpGoal;
}

// ---------------------------------------------------------------------------
// The tables

std::string format(double value, int decimals) {
  if (std::isnan(value)) return "-";
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

}  // namespace

std::string summary(const std::vector<double>& values, int decimals, bool worst_is_high) {
  std::vector<double> present;
  int missing = 0;
  for (double v : values) {
    if (std::isnan(v)) {
      ++missing;
    } else {
      present.push_back(v);
    }
  }
  if (present.empty()) return "-";
  const double worst = worst_is_high ? *std::max_element(present.begin(), present.end())
                                     : *std::min_element(present.begin(), present.end());
  std::string text = format(median(present), decimals) + " (" + format(worst, decimals) + ")";
  if (missing > 0) text += " " + std::to_string(missing) + " none";
  return text;
}

std::string describe_mode(const std::string& mode) {
  std::istringstream words(mode);
  std::vector<std::string> parts;
  bool paced = true;
  std::string word;
  while (words >> word) {
    if (word == "idle") {
      parts.push_back("nothing else loads the machine");
    } else if (word == "busy") {
      parts.push_back("threads of the host keep every core busy (--busy)");
    } else if (word == "unpaced") {
      paced = false;
      parts.push_back("frames fed as fast as the calls return (--pace 0)");
    } else if (word == "pace" && words >> word) {
      paced = false;
      parts.push_back("frames fed " + word + " times as fast as 30 Hz (--pace " + word + ")");
    } else if (word == "accel") {
      parts.push_back("one accelerometer reading per frame");
    } else if (word == "motion") {
      parts.push_back("one device-motion reading per frame, with the rotation rate (--motion)");
    } else if (word == "focal" && words >> word) {
      parts.push_back("the kit given " + word + " times the camera's focal length (--focal-scale " + word + ")");
    } else {
      parts.push_back("\"" + word + "\" is no mode of the evaluation's host");
    }
  }
  if (paced) parts.insert(parts.begin() + std::min<std::size_t>(1, parts.size()), "frames at 30 Hz of wall time");
  std::string text = mode + ":";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : " ") + parts[i];
  return text;
}

namespace {

double first_pose_value(const RunFigures& f) { return f.first_pose < 0 ? NAN : static_cast<double>(f.first_pose); }
double back_value(const RunFigures& f) {
  return f.back_after_blackout < 0 ? NAN : static_cast<double>(f.back_after_blackout);
}

template <class Figures>
struct Row {
  std::vector<Figures> runs;
  bool blackout = false;
  std::set<std::string> designed;  // the world-frame changes the host caused in any of the runs
};

template <class Figures, class Field>
std::vector<double> collect(const Row<Figures>& row, Field field) {
  std::vector<double> values;
  for (const Figures& f : row.runs) values.push_back(field(f));
  return values;
}

template <class Figures, class Field>
std::string cell(const Row<Figures>& row, Field field, int decimals, bool worst_is_high) {
  return summary(collect(row, field), decimals, worst_is_high);
}

// The median over a row's runs, with a run that has no value (no pose at
// all) counting as the worst.
template <class Figures, class Field>
double row_median(const Row<Figures>& row, Field field, bool worst_is_high) {
  std::vector<double> values = collect(row, field);
  for (double& v : values)
    if (std::isnan(v)) v = worst_is_high ? INFINITY : -INFINITY;
  return median(values);
}

template <class Figures>
std::string designed_cell(const Row<Figures>& row) {
  std::string text;
  for (const std::string& change : row.designed) text += (text.empty() ? "" : ", ") + change;
  return text.empty() ? "-" : text;
}

int goals_met(const Row<RunFigures>& row) {
  int good = 0;
  for (const RunFigures& f : row.runs) good += meets_goals(f, row.blackout) ? 1 : 0;
  return good;
}

int goals_met(const Row<TargetFigures>& row) {
  int good = 0;
  for (const TargetFigures& f : row.runs) good += meets_goals(f) ? 1 : 0;
  return good;
}

const char kColumns[] =
    " runs | meet the goals | first pose (frames) | tracked % | RMS (mm) | RMS % of path | "
    "largest step error (mm) | largest error (mm) | back after blackout (frames) | same map | "
    "ms per frame median | ms p99 | designed frame changes |\n";

void print_row(const std::string& label, const Row<RunFigures>& row) {
  int same = 0;
  for (const RunFigures& f : row.runs) same += f.same_map ? 1 : 0;
  std::cout << label << " | " << row.runs.size() << " | " << goals_met(row) << " | "
            << cell(row, first_pose_value, 0, true) << " | "
            << cell(row, [](const RunFigures& f) { return f.tracked_percent; }, 1, false) << " | "
            << cell(row, [](const RunFigures& f) { return f.rms_mm; }, 1, true) << " | "
            << cell(row, [](const RunFigures& f) { return f.rms_percent; }, 2, true) << " | "
            << cell(row, [](const RunFigures& f) { return f.max_step_mm; }, 1, true) << " | "
            << cell(row, [](const RunFigures& f) { return f.max_error_mm; }, 1, true) << " | ";
  if (row.blackout) {
    std::cout << cell(row, back_value, 0, true) << " | " << same << " of " << row.runs.size() << " | ";
  } else {
    std::cout << "| | ";
  }
  std::cout << cell(row, [](const RunFigures& f) { return f.ms_median; }, 2, true) << " | "
            << cell(row, [](const RunFigures& f) { return f.ms_p99; }, 2, true) << " | " << designed_cell(row)
            << " |\n";
}

using SlamKey = std::tuple<std::string, std::string, int>;  // sequence name, mode, start moment
using TargetKey = std::pair<std::string, std::string>;      // sequence name, mode

// One line per sequence that sets goals of its own for the first pose and the
// largest error.
void print_own_goals(const std::map<SlamKey, Row<RunFigures> >& rows) {
  std::map<std::string, std::pair<int, double> > own;
  for (const auto& entry : rows)
    for (const RunFigures& f : entry.second.runs)
      if (f.first_pose_goal != 60 || f.largest_error_goal_mm != 20)
        own[std::get<0>(entry.first)] = {f.first_pose_goal, f.largest_error_goal_mm};
  for (const auto& goals : own)
    std::cout << "Goals of " << goals.first << ": the first pose within " << goals.second.first
              << " frames, every centre within " << format(goals.second.second, 0) << " mm.\n";
}

void print_slam_tables(const std::map<SlamKey, Row<RunFigures> >& rows) {
  std::cout << "Each cell: median over the runs (worst run in brackets). A run meets the goals with its first\n"
               "pose within 60 frames of the start, >= 99 % tracked after it, every step within 10 mm of the\n"
               "true step, every centre within 20 mm of the truth (one similarity fit per run) and, after a\n"
               "blackout, back within 8 frames in the same map (the share tracked leaves out the covered\n"
               "frames and those 8). Designed frame changes: the world-frame\n"
               "changes the host caused on purpose (a start request resets the kit and starts a new map).\n";
  print_own_goals(rows);
  std::cout << "\n| sequence | mode | start (frame) |" << kColumns;
  std::cout << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const auto& entry : rows) {
    print_row("| " + std::get<0>(entry.first) + " | " + std::get<1>(entry.first) + " | " +
                  std::to_string(std::get<2>(entry.first)),
              entry.second);
  }

  // Per sequence and mode, the start moment whose runs did worst: the most
  // runs that miss the goals, then the largest median error.
  std::map<TargetKey, std::vector<const std::pair<const SlamKey, Row<RunFigures> >*> > groups;
  for (const auto& entry : rows) groups[{std::get<0>(entry.first), std::get<1>(entry.first)}].push_back(&entry);
  bool several = false;
  for (const auto& group : groups) several = several || group.second.size() > 1;
  if (!several) return;
  std::cout << "\nThe worst start moment of each sequence (fewest runs that meet the goals, then the largest "
               "median error):\n\n";
  std::cout << "| sequence | mode | starts | worst start (frame) |" << kColumns;
  std::cout << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const auto& group : groups) {
    const std::pair<const SlamKey, Row<RunFigures> >* worst = nullptr;
    double worst_share = 2, worst_error = 0;
    for (const auto* entry : group.second) {
      const double error = row_median(entry->second, [](const RunFigures& f) { return f.max_error_mm; }, true);
      const double share = static_cast<double>(goals_met(entry->second)) / entry->second.runs.size();
      if (!worst || share < worst_share || (share == worst_share && error > worst_error)) {
        worst = entry;
        worst_share = share;
        worst_error = error;
      }
    }
    print_row("| " + group.first.first + " | " + group.first.second + " | " + std::to_string(group.second.size()) +
                  " | " + std::to_string(std::get<2>(worst->first)),
              worst->second);
  }
}

// The world frame against the surface, for the rows whose sequence names one.
void print_surface_table(const std::map<SlamKey, Row<RunFigures> >& rows) {
  bool any = false;
  for (const auto& entry : rows)
    for (const RunFigures& f : entry.second.runs) any = any || f.surface.judged;
  if (!any) return;
  std::cout << "\nThe world frame against the surface it should sit on once the map has its first plane (the\n"
               "board of a slope sequence; the nearest of the scene's flat surfaces in the surface family; the\n"
               "floor or the table top, whichever the map takes, of the other walks, where only y is judged): at every tracked frame, the angle between the world frame's y\n"
               "and the surface's normal, and the distance of the world origin from the surface's plane (the\n"
               "reported pose placing the frame in the truth's world, the origin scaled by the run's similarity\n"
               "fit). Per run the median and the largest over its tracked frames; each cell the median over the\n"
               "runs (worst run in brackets). A run meets the surface goals with y within "
            << kSurfaceAngleGoal << " degrees and the\norigin within " << kSurfaceOriginGoal
            << " mm at every tracked frame.\n\n";
  std::cout << "| sequence | mode | start (frame) | runs | meet the surface goals | y off the normal (deg) median | "
               "y off the normal (deg) largest | origin off the surface (mm) median | "
               "origin off the surface (mm) largest |\n";
  std::cout << "|---|---|---|---|---|---|---|---|---|\n";
  for (const auto& [key, row] : rows) {
    int judged = 0, good = 0;
    for (const RunFigures& f : row.runs) {
      judged += f.surface.judged ? 1 : 0;
      good += meets_surface_goals(f.surface) ? 1 : 0;
    }
    if (judged == 0) continue;
    std::cout << "| " << std::get<0>(key) << " | " << std::get<1>(key) << " | " << std::get<2>(key) << " | "
              << row.runs.size() << " | " << good << " | "
              << cell(row, [](const RunFigures& f) { return f.surface.y_median; }, 2, true) << " | "
              << cell(row, [](const RunFigures& f) { return f.surface.y_worst; }, 2, true) << " | "
              << cell(row, [](const RunFigures& f) { return f.surface.origin_median; }, 1, true) << " | "
              << cell(row, [](const RunFigures& f) { return f.surface.origin_worst; }, 1, true) << " |\n";
  }
}

// A run of the surface family: its name, what its sequence drew and where
// its world frame sat.
struct FamilyRun {
  std::string name;
  std::string description;
  SurfaceFigures surface;
};

// The runs judged against the nearest of their scene's surfaces (the surface
// family): how many meet the surface goals, and those that do not with what
// their sequence drew and the surface their world frame landed nearest to.
void print_family_list(const std::vector<FamilyRun>& runs) {
  if (runs.empty()) return;
  int good = 0;
  for (const FamilyRun& run : runs) good += meets_surface_goals(run.surface) ? 1 : 0;
  std::cout << "\nSurface family: " << good << " of " << runs.size()
            << " scene-start combinations meet the surface goals against the nearest of their scene's surfaces";
  if (good == static_cast<int>(runs.size())) {
    std::cout << ".\n";
    return;
  }
  std::cout << "; those that do not:\n\n| run | scene and path | nearest surface | y off its normal (deg) largest | "
               "origin off it (mm) largest |\n|---|---|---|---|---|\n";
  for (const FamilyRun& run : runs) {
    if (meets_surface_goals(run.surface)) continue;
    std::cout << "| " << run.name << " | " << (run.description.empty() ? "-" : run.description) << " | "
              << (run.surface.judged ? run.surface.landed : "not judged (no fit)") << " | "
              << format(run.surface.y_worst, 2) << " | " << format(run.surface.origin_worst, 1) << " |\n";
  }
}

double first_tracked_value(const TargetFigures& f) {
  return f.first_tracked < 0 ? NAN : static_cast<double>(f.first_tracked);
}
double first_revision_value(const TargetFigures& f) {
  return f.first_revision < 0 ? NAN : static_cast<double>(f.first_revision);
}

void print_target_tables(const std::map<TargetKey, Row<TargetFigures> >& rows) {
  std::cout << "Image targets, a still camera (the target registered and activated before the first frame, no\n"
               "start request). Each cell: median over the runs (worst run in brackets). A run meets the goals\n"
               "when, over the " << kTargetWindow << " frames after the first tracked frame, every frame is "
               "tracked with the camera centre\nwithin " << kTargetCentreGoal << " % of the target's width and "
               "the orientation within " << kTargetOrientationGoal << " degree of the first tracked frame's. "
               "Changes are\nthe largest over the " << kTargetWindow << " frames (\"45\") and over the rest of "
               "the run (\"run\"); first revision: frames from\nthe first tracked frame to the first change of "
               "the map revision.\nCPU: the host thread's CPU time of the call that first reported the target, "
               "the median call of\nthe tracked frames after it, and the scanner thread's CPU time per frame until "
               "then (ms).\n\n";
  std::cout << "| sequence | mode | runs | meet the goals | first tracked (frame) | tracked % 45 | tracked % run | "
               "centre change % of width 45 | orientation change (deg) 45 | centre change % run | "
               "orientation change (deg) run | first revision (frames) | ms per frame median | ms p99 | "
               "detection call CPU ms | tracked call CPU ms | scanner CPU ms per frame | designed frame changes |\n";
  std::cout << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const auto& [key, row] : rows) {
    std::cout << "| " << key.first << " | " << key.second << " | " << row.runs.size() << " | " << goals_met(row)
              << " | " << cell(row, first_tracked_value, 0, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.tracked_window; }, 1, false) << " | "
              << cell(row, [](const TargetFigures& f) { return f.tracked_run; }, 1, false) << " | "
              << cell(row, [](const TargetFigures& f) { return f.centre_window; }, 2, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.angle_window; }, 2, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.centre_run; }, 2, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.angle_run; }, 2, true) << " | "
              << cell(row, first_revision_value, 0, false) << " | "
              << cell(row, [](const TargetFigures& f) { return f.ms_median; }, 2, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.ms_p99; }, 2, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.detection_cpu_ms; }, 2, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.tracked_cpu_ms; }, 2, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.scanner_cpu_ms; }, 2, true) << " | "
              << designed_cell(row) << " |\n";
  }
  std::cout << "\nThe reported pose against the truth in the target's frame (origin at the target's centre, x along "
               "its width,\ny out of its face, z down the image; metres, as the host registers the width): the "
               "camera centre's\nerror (mm) and the orientation's (deg), at the first tracked frame and the "
               "largest over the 45 frames and the run.\n\n";
  std::cout << "| sequence | mode | runs | centre error (mm) first | centre error (mm) 45 | centre error (mm) run | "
               "orientation error (deg) first | orientation error (deg) 45 | orientation error (deg) run |\n";
  std::cout << "|---|---|---|---|---|---|---|---|---|\n";
  for (const auto& [key, row] : rows) {
    std::cout << "| " << key.first << " | " << key.second << " | " << row.runs.size() << " | "
              << cell(row, [](const TargetFigures& f) { return f.error_first_mm; }, 1, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.error_window_mm; }, 1, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.error_run_mm; }, 1, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.angle_error_first; }, 2, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.angle_error_window; }, 2, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.angle_error_run; }, 2, true) << " |\n";
  }

  std::cout << "\nOver the run, from the first tracked frame (state " << kStateTrackingImages
            << ") to the end: the largest change of the reported camera\ncentre from the first tracked frame's (% of "
               "the target's width) and of the orientation (deg), and where the worst run's\nlargest change came "
               "(frame and point-cloud revision); the largest frame-to-frame jump of the centre (% of\nthe width); "
               "the target's corners projected through the reported pose with the camera the host gave\nthe kit, "
               "against where they are in the frame (px, the largest of the four corners) at the first tracked\n"
               "frame, the largest over the run and the largest rise above the first over "
            << kRunWindow << " frames; the map's points off the\ntarget (more than " << 100 * kOffTargetMargin
            << " % of the width from its rectangle) at the end of the run and all its points. A run meets\n"
               "the run goals when, over the "
            << kRunWindow << " frames after the first tracked one, every frame is tracked and, with a still\n"
               "camera over a placed target, the centre stays within " << kTargetCentreGoal
            << " % of the width and the orientation within " << kTargetOrientationGoal
            << " degree of the\nfirst tracked frame's; with a still camera over a target known by its corners, no "
               "corner rises more than " << kCornerRiseGoal << " px\nabove its error at the first tracked frame and "
               "no jump exceeds " << kJumpGoal << " % of the width; a moving camera meets\nthem when the map has grown "
               "off the target by the end and no corner is more than " << kMovingCornerGoal
            << " px off in any tracked frame.\nA frame counts as tracked in state " << kStateTrackingImages
            << ", and after the target was found also in state " << kStateTrackingSlamMap
            << " (a map built from the target grows\nas a SLAM map when the host started SLAM before; its world "
               "frame stays the target's).\n\n";
  std::cout << "| sequence | mode | runs | meet the run goals | first tracked (frame) | centre change % of width run | "
               "orientation change (deg) run | largest change of the worst run (frame, revision) | "
               "largest jump % of width run | corner error (px) first | corner error (px) run | corner error rise "
               "(px) " << kRunWindow << " | points off the target at the end | points at the end |\n";
  std::cout << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const auto& [key, row] : rows) {
    int good = 0;
    const TargetFigures* worst = nullptr;
    for (const TargetFigures& f : row.runs) {
      good += meets_run_goals(f) ? 1 : 0;
      if (f.first_tracked >= 0 && (!worst || f.centre_run > worst->centre_run)) worst = &f;
    }
    const std::string where = worst ? "frame " + std::to_string(worst->largest_change_frame) + ", revision " +
                                          std::to_string(worst->largest_change_revision)
                                    : "-";
    const auto count = [](int value) { return value < 0 ? NAN : static_cast<double>(value); };
    std::cout << "| " << key.first << " | " << key.second << " | " << row.runs.size() << " | " << good << " | "
              << cell(row, first_tracked_value, 0, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.centre_run; }, 2, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.angle_run; }, 2, true) << " | " << where << " | "
              << cell(row, [](const TargetFigures& f) { return f.jump_run; }, 2, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.corner_first_px; }, 1, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.corner_run_px; }, 1, true) << " | "
              << cell(row, [](const TargetFigures& f) { return f.corner_rise_90; }, 1, true) << " | "
              << cell(row, [&](const TargetFigures& f) { return count(f.outside_end); }, 0, false) << " | "
              << cell(row, [&](const TargetFigures& f) { return count(f.points_end); }, 0, false) << " |\n";
  }
}

// ---------------------------------------------------------------------------
// Each run's data for its plot and for trajectory tools

std::string json_string(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  std::ostringstream out;
  out << std::setprecision(10) << value;
  return out.str();
}

std::string json_strings(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + json_string(items[i]);
  return text + "]";
}

// The opening fields of run.json, shared by both kinds of run.
void write_run_header(std::ostream& out, const std::string& kind, const fs::path& file, const Run& run) {
  const std::size_t dash = run.sequence.rfind('-');
  out << "{\n  \"run\": " << json_string(file.stem().string()) << ",\n  \"kind\": " << json_string(kind)
      << ",\n  \"sequence\": " << json_string(run.sequence.substr(0, dash))
      << ",\n  \"seed\": " << json_string(dash == std::string::npos ? "" : run.sequence.substr(dash + 1))
      << ",\n  \"mode\": " << json_string(run.mode) << ",\n  \"start\": " << run.start
      << ",\n  \"designed_frame_changes\": " << json_strings(designed_frame_changes(run)) << ",\n  \"events\": [";
  for (std::size_t i = 0; i < run.events.size(); ++i) {
    const RunEvent& event = run.events[i];
    out << (i ? ", " : "") << "{\"frame\": " << event.frame << ", \"what\": " << json_string(event.what)
        << ", \"argument\": " << json_string(event.argument) << "}";
  }
  out << "]";
}

std::ofstream open_output(const fs::path& file) {
  std::ofstream out(file);
  if (!out) throw std::runtime_error("cannot write " + file.string());
  out << std::setprecision(10);
  return out;
}

// truth.tum (when `with_truth`) and reported.tum.
void write_trajectories(const fs::path& folder, const Truth& truth, const Run& run, bool with_truth = true) {
  std::vector<TumPose> true_poses, reported;
  const std::size_t n = std::min(truth.frames.size(), run.frames.size());
  for (std::size_t k = 0; k < truth.frames.size(); ++k) {
    TumPose pose;
    pose.time = truth.frames[k].time;
    pose.centre = truth.frames[k].centre;
    std::copy(truth.frames[k].quaternion, truth.frames[k].quaternion + 4, pose.quaternion);
    true_poses.push_back(pose);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const RunFrame& frame = run.frames[k];
    if (frame.state != kStateTrackingSlamMap && frame.state != kStateTrackingImages) continue;
    TumPose pose;
    pose.time = truth.frames[k].time;
    pose.centre = frame.centre;
    std::copy(frame.quaternion, frame.quaternion + 4, pose.quaternion);
    reported.push_back(pose);
  }
  if (with_truth) write_tum(folder / "truth.tum", true_poses);
  write_tum(folder / "reported.tum", reported);
}

void write_slam_data(const fs::path& folder, const fs::path& file, const Truth& truth, const Run& run,
                     const RunFigures& f) {
  std::ofstream json = open_output(folder / "run.json");
  write_run_header(json, "slam", file, run);
  json << ",\n  \"first_pose\": " << f.first_pose << ",\n  \"tracked_percent\": " << json_number(f.tracked_percent)
       << ",\n  \"rms_mm\": " << json_number(f.rms_mm) << ",\n  \"max_error_mm\": " << json_number(f.max_error_mm)
       << ",\n  \"fit_scale\": " << json_number(std::isnan(f.rms_mm) ? NAN : f.fit.scale)
       << ",\n  \"blackout\": [" << truth.blackout_begin << ", " << truth.blackout_end << "]"
       << ",\n  \"first_pose_goal\": " << f.first_pose_goal
       << ",\n  \"largest_error_goal_mm\": " << json_number(f.largest_error_goal_mm)
       << ",\n  \"meets_goals\": " << (meets_goals(f, truth.blackout_begin >= 0) ? "true" : "false")
       << ",\n  \"surface_y_median_deg\": " << json_number(f.surface.y_median)
       << ",\n  \"surface_y_largest_deg\": " << json_number(f.surface.y_worst)
       << ",\n  \"surface_origin_median_mm\": " << json_number(f.surface.origin_median)
       << ",\n  \"surface_origin_largest_mm\": " << json_number(f.surface.origin_worst)
       << ",\n  \"meets_surface_goals\": " << (meets_surface_goals(f.surface) ? "true" : "false") << "\n}\n";

  std::ofstream tsv = open_output(folder / "frames.tsv");
  tsv << "frame\ttime\tstate\ttracked\tblank\trevision\ttruth_x\ttruth_y\ttruth_z\tfitted_x\tfitted_y\tfitted_z\t"
         "error_mm\tsurface_y_deg\tsurface_origin_mm\n";
  for (std::size_t k = 0; k < f.errors_mm.size(); ++k) {
    const TruthFrame& t = truth.frames[k];
    const bool has = !std::isnan(f.errors_mm[k]);
    tsv << k << "\t" << t.time << "\t" << run.frames[k].state << "\t" << (tracked(run.frames[k]) ? 1 : 0) << "\t"
        << (t.blank ? 1 : 0) << "\t" << run.frames[k].revision;
    for (int i = 0; i < 3; ++i) tsv << "\t" << t.centre[i];
    for (int i = 0; i < 3; ++i) tsv << "\t" << (has ? f.fitted[k][i] : NAN);
    tsv << "\t" << f.errors_mm[k] << "\t" << f.surface.y_deg[k] << "\t" << f.surface.origin_mm[k] << "\n";
  }
  write_trajectories(folder, truth, run);
}

void write_target_data(const fs::path& folder, const fs::path& file, const Truth& truth, const Run& run,
                       const TargetFigures& f) {
  // Where the camera stands: its distance from the target's centre and its
  // angle off the target's normal (from the first frame's truth).
  const TooN::Vector<3> seen_from = f.truth_in_target.empty() ? TooN::Vector<3>(TooN::Zeros)
                                                              : f.truth_in_target[0].get_translation();
  const double distance = TooN::norm(seen_from);
  const double off_normal = distance > 0 ? degrees(std::acos(std::clamp(seen_from[1] / distance, -1.0, 1.0))) : NAN;
  std::ofstream json = open_output(folder / "run.json");
  write_run_header(json, "target", file, run);
  json << ",\n  \"target\": {\"name\": " << json_string(truth.target.name)
       << ", \"width\": " << json_number(truth.target.width) << ", \"height\": " << json_number(truth.target.height)
       << "},\n  \"distance\": " << json_number(distance) << ",\n  \"off_normal_deg\": " << json_number(off_normal)
       << ",\n  \"first_tracked\": " << f.first_tracked << ",\n  \"first_revision\": " << f.first_revision
       << ",\n  \"window\": " << kTargetWindow << ",\n  \"goal_centre_percent\": " << kTargetCentreGoal
       << ",\n  \"goal_orientation_deg\": " << kTargetOrientationGoal
       << ",\n  \"centre_window_percent\": " << json_number(f.centre_window)
       << ",\n  \"orientation_window_deg\": " << json_number(f.angle_window)
       << ",\n  \"meets_goals\": " << (meets_goals(f) ? "true" : "false")
       << ",\n  \"model\": " << json_string(run.model) << ",\n  \"placed\": " << (f.placed ? "true" : "false")
       << ",\n  \"still\": " << (f.still ? "true" : "false") << ",\n  \"run_window\": " << kRunWindow
       << ",\n  \"centre_run_percent\": " << json_number(f.centre_run)
       << ",\n  \"orientation_run_deg\": " << json_number(f.angle_run)
       << ",\n  \"largest_change_frame\": " << f.largest_change_frame
       << ",\n  \"largest_change_revision\": " << f.largest_change_revision
       << ",\n  \"jump_run_percent\": " << json_number(f.jump_run)
       << ",\n  \"corner_first_px\": " << json_number(f.corner_first_px)
       << ",\n  \"corner_run_px\": " << json_number(f.corner_run_px)
       << ",\n  \"corner_rise_px\": " << json_number(f.corner_rise_90)
       << ",\n  \"goal_corner_rise_px\": " << kCornerRiseGoal << ",\n  \"points_end\": " << f.points_end
       << ",\n  \"off_target_end\": " << f.outside_end
       << ",\n  \"meets_run_goals\": " << (meets_run_goals(f) ? "true" : "false") << "\n}\n";

  std::ofstream tsv = open_output(folder / "frames.tsv");
  tsv << "frame\ttime\tstate\ttracked\trevision\ttruth_x\ttruth_y\ttruth_z\treported_x\treported_y\treported_z\t"
         "centre_change_percent\torientation_change_deg\terror_mm\torientation_error_deg\tcorner_error_px\t"
         "points\toff_target\n";
  for (std::size_t k = 0; k < f.error_mm.size(); ++k) {
    const RunFrame& frame = run.frames[k];
    const bool has = target_tracked(truth, frame, f.first_tracked >= 0 && static_cast<int>(k) >= f.first_tracked);
    tsv << k << "\t" << truth.frames[k].time << "\t" << frame.state << "\t" << (has ? 1 : 0) << "\t"
        << frame.revision;
    for (int i = 0; i < 3; ++i) tsv << "\t" << (f.placed ? f.truth_in_target[k].get_translation()[i] : NAN);
    for (int i = 0; i < 3; ++i) tsv << "\t" << (has ? frame.centre[i] : NAN);
    tsv << "\t" << f.centre_change_percent[k] << "\t" << f.angle_change_deg[k] << "\t" << f.error_mm[k] << "\t"
        << f.angle_error_deg[k] << "\t" << f.corner_error_px[k] << "\t" << frame.points << "\t" << frame.outside
        << "\n";
  }
  // A target known only by its corners has no true poses.
  write_trajectories(folder, truth, run, f.placed);
  if (!f.placed) return;
  std::vector<TumPose> in_target;
  for (std::size_t k = 0; k < f.truth_in_target.size(); ++k)
    in_target.push_back(tum_pose(truth.frames[k].time, f.truth_in_target[k]));
  write_tum(folder / "truth_target.tum", in_target);
}

}  // namespace

int report(int argc, char** argv) {
  if (argc < 2) throw std::invalid_argument("report needs the sequence folder and the run folder");
  const fs::path sequences = argv[0], runs = argv[1];
  fs::path data = runs / "data";
  bool details = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (option == "--details") {
      details = true;
    } else {
      throw std::invalid_argument("unknown report option " + option);
    }
  }
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(runs))
    if (entry.path().extension() == ".run") files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  std::map<SlamKey, Row<RunFigures> > slam_rows;
  std::vector<FamilyRun> family;
  std::map<TargetKey, Row<TargetFigures> > target_rows;
  std::map<std::string, Truth> truths;
  std::set<std::string> modes;
  for (const fs::path& file : files) {
    Run run;
    if (!read_run(file, run) || run.sequence.empty()) {
      std::cerr << "evaluate: skipping unreadable run " << file.string() << std::endl;
      continue;
    }
    if (!truths.count(run.sequence)) truths[run.sequence] = read_truth(sequences / run.sequence / "sequence.txt");
    const Truth& truth = truths[run.sequence];
    if (run.start < 0 && !truth.has_target) run.start = truth.start;
    const fs::path folder = data / file.stem();
    fs::create_directories(folder);
    const std::string name = run.sequence.substr(0, run.sequence.rfind('-'));
    const std::vector<std::string> designed = designed_frame_changes(run);
    modes.insert(run.mode);
    if (truth.has_target) {
      const TargetFigures f = target_figures(truth, run);
      write_target_data(folder, file, truth, run, f);
      if (details) {
        std::cout << file.stem().string() << " [" << run.mode << "]: first tracked " << f.first_tracked
                  << ", tracked " << format(f.tracked_window, 1) << " % / " << format(f.tracked_run, 1)
                  << " %, centre change " << format(f.centre_window, 2) << " / " << format(f.centre_run, 2)
                  << " % of the width, orientation change " << format(f.angle_window, 2) << " / "
                  << format(f.angle_run, 2) << " deg, error against the truth " << format(f.error_first_mm, 1)
                  << " / " << format(f.error_window_mm, 1) << " / " << format(f.error_run_mm, 1) << " mm, "
                  << format(f.angle_error_first, 2) << " / " << format(f.angle_error_window, 2) << " / "
                  << format(f.angle_error_run, 2) << " deg, first revision after " << f.first_revision << "\n";
      }
      // A model other than the sequence's own (one trained from another
      // photograph of the target) makes a row of its own.
      const std::string own_model = fs::path(truth.target.model).stem().string();
      const std::string label = run.model.empty() || run.model == own_model ? name : name + ", model " + run.model;
      Row<TargetFigures>& row = target_rows[TargetKey(label, run.mode)];
      row.runs.push_back(f);
      row.designed.insert(designed.begin(), designed.end());
      continue;
    }
    RunFigures f = figures(truth, run);
    surface_figures(truth, run, f);
    if (!truth.surface_options.empty()) family.push_back(FamilyRun{file.stem().string(), truth.description, f.surface});
    write_slam_data(folder, file, truth, run, f);
    if (details) {
      std::cout << file.stem().string() << " [" << run.mode << ", start " << run.start << "]: first pose "
                << f.first_pose << ", tracked " << format(f.tracked_percent, 1) << " %, RMS " << format(f.rms_mm, 1)
                << " mm (" << format(f.rms_percent, 2) << " %), largest step " << format(f.max_step_mm, 1)
                << " mm, largest error " << format(f.max_error_mm, 1) << " mm, scale "
                << format(std::isnan(f.rms_mm) ? NAN : f.fit.scale, 3);
      if (truth.blackout_begin >= 0)
        std::cout << ", back after " << f.back_after_blackout << ", after the blackout "
                  << format(f.after_blackout_mm, 1) << " mm";
      std::cout << ", ms " << format(f.ms_median, 2) << " / " << format(f.ms_p99, 2) << "\n";
    }
    Row<RunFigures>& row = slam_rows[SlamKey(name, run.mode, run.start)];
    row.runs.push_back(f);
    row.blackout = truth.blackout_begin >= 0;
    row.designed.insert(designed.begin(), designed.end());
  }

  if (!slam_rows.empty()) print_slam_tables(slam_rows);
  if (!slam_rows.empty()) print_surface_table(slam_rows);
  print_family_list(family);
  if (!slam_rows.empty() && !target_rows.empty()) std::cout << "\n";
  if (!target_rows.empty()) print_target_tables(target_rows);
  if (!modes.empty()) {
    std::cout << "\nModes (how the host played the runs):\n";
    for (const std::string& mode : modes) std::cout << "- " << describe_mode(mode) << "\n";
  }
  std::cout << "\nData of each run (frames.tsv, truth.tum, reported.tum, run.json): " << data.string() << "\n";
  return 0;
}

}  // namespace evaluation
