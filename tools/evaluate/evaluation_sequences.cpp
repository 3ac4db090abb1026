#include "tools/evaluate/evaluation_sequences.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include <TooN/so3.h>
#include <boost/make_shared.hpp>

#include "tools/scene/geometry_checks.h"
#include "tools/scene/photo.h"
#include "tools/scene/photo_pairs.h"
#include "tools/scene/scene.h"
#include "tools/scene/synthetic_world.h"

namespace evaluation {

namespace {

constexpr double kDegree = M_PI / 180;

// Every path starts at this eye point, looking along +y (heading 0) and
// kPitch below the horizon: the optical axis meets the floor 1.44 m away.
const TooN::Vector<3> kStartEye = TooN::makeVector(-0.45, -1.5, 1.1);
constexpr double kPitch = 50 * kDegree;
// Held still, then the sideways move of the initialisation.
constexpr double kStillSeconds = 0.5;
constexpr double kInitialisationSeconds = 2.0;
constexpr double kInitialisationShift = 0.45;  // metres along +x
constexpr int kStartFrame = 5;
// Where the paths after the initialisation begin.
const double kMotionStart = kStillSeconds + kInitialisationSeconds;

double smoothstep(double s) {
  s = std::clamp(s, 0.0, 1.0);
  return s * s * (3 - 2 * s);
}

// A camera at `eye` with the heading (radians from +y towards +x), looking
// kPitch down, rolled by `roll` about its optical axis.
TooN::SE3<double> pose_at(const TooN::Vector<3>& eye, double heading, double roll = 0) {
  const TooN::Vector<3> gaze = TooN::makeVector(std::sin(heading) * std::cos(kPitch),
                                                std::cos(heading) * std::cos(kPitch), -std::sin(kPitch));
  const TooN::SE3<double> level = support::scene_look_at(eye, eye + gaze);
  const TooN::SE3<double> rolled(TooN::SO3<double>(TooN::makeVector(0.0, 0.0, roll)), TooN::makeVector(0.0, 0.0, 0.0));
  return rolled * level;
}

// The eye after the initialisation's sideways move, at time t.
TooN::Vector<3> initialisation_eye(double t) {
  const double s = smoothstep((t - kStillSeconds) / kInitialisationSeconds);
  return kStartEye + TooN::makeVector(kInitialisationShift * s, 0.0, 0.0);
}

// A hand's tremor: a few slow sinusoids of random phase per axis, a couple of
// millimetres and a few tenths of a degree.
class Tremor {
 public:
  explicit Tremor(unsigned seed) : enabled_(seed != 0) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> phase(0, 2 * M_PI);
    std::uniform_real_distribution<double> frequency(0.7, 3.0);
    for (Wave& wave : waves_) {
      wave.frequency = frequency(random);
      wave.phase = phase(random);
    }
  }

  // exp(δ)·pose with δ the tremor at time t, `weight` times as strong.
  TooN::SE3<double> apply(const TooN::SE3<double>& pose, double t, double weight = 1) const {
    if (!enabled_) return pose;
    TooN::Vector<6> delta;
    for (int axis = 0; axis < 6; ++axis) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) {
        const Wave& wave = waves_[3 * axis + k];
        sum += std::sin(2 * M_PI * wave.frequency * t + wave.phase);
      }
      delta[axis] = weight * sum * (axis < 3 ? 0.001 : 0.1 * kDegree);
    }
    return TooN::SE3<double>::exp(delta) * pose;
  }

 private:
  struct Wave {
    double frequency = 0;
    double phase = 0;
  };
  bool enabled_;
  Wave waves_[18];
};

// The floor and the table top: y up, the origin on whichever the map takes.
EvaluationSurface level_surface() {
  EvaluationSurface surface;
  surface.known = true;
  surface.normal = support::world_up();
  return surface;
}

// The pose at time t of a path that follows the initialisation with `motion`
// (called with the time since kMotionStart and the eye where it starts).
template <class Motion>
EvaluationSequence make_sequence(const std::string& name, unsigned seed, double seconds, Motion motion) {
  EvaluationSequence sequence;
  sequence.name = name;
  sequence.start_frame = kStartFrame;
  const Tremor tremor(seed);
  const int frames = static_cast<int>(std::lround(seconds * kFrameRate));
  const TooN::Vector<3> eye0 = initialisation_eye(kMotionStart);
  for (int k = 0; k < frames; ++k) {
    const double t = k / kFrameRate;
    const TooN::SE3<double> pose = t < kMotionStart ? pose_at(initialisation_eye(t), 0) : motion(t - kMotionStart, eye0);
    sequence.poses.push_back(tremor.apply(pose, t));
  }
  sequence.blank.assign(sequence.poses.size(), false);
  sequence.surface = level_surface();
  return sequence;
}

EvaluationSequence slow(unsigned seed) {
  // An easy walk: out to the right and a little forward, turning a few
  // degrees either way, about 0.12 m/s.
  return make_sequence("slow", seed, kMotionStart + 8, [](double tau, const TooN::Vector<3>& eye0) {
    const double s = M_PI * tau / 8;
    const TooN::Vector<3> eye = eye0 + TooN::makeVector(0.3 * std::sin(s), 0.075 * (1 - std::cos(s)), 0.0);
    return pose_at(eye, 6 * kDegree * std::sin(2 * s));
  });
}

// A sideways sweep of the hand `reach` metres to the left and back, and on
// again (half a sweep takes 3.1 s), panning with the motion by up to twice
// `turn`, with a little bob. The map has to grow as the camera goes.
EvaluationSequence sideways_sweep(const std::string& name, unsigned seed, double reach, double turn) {
  return make_sequence(name, seed, kMotionStart + 10, [reach, turn](double tau, const TooN::Vector<3>& eye0) {
    const double omega = 1.0;  // rad/s
    const double c = 1 - std::cos(omega * tau);
    const TooN::Vector<3> eye = eye0 + TooN::makeVector(-reach / 2 * c, 0.0, 0.03 * std::sin(3 * omega * tau));
    return pose_at(eye, -turn * c);
  });
}

// A brisk sweep: up to 0.5 m/s along the camera's x axis and 12 deg/s.
EvaluationSequence sweep(unsigned seed) { return sideways_sweep("sweep", seed, 1.0, 12 * kDegree); }

// A hasty one: up to 0.8 m/s and 24 deg/s, faster than the map can grow (a
// keyframe every 20 frames at most), so tracking is lost at the map's edge
// and found again when the camera comes back.
EvaluationSequence fast(unsigned seed) { return sideways_sweep("fast", seed, 1.6, 24 * kDegree); }

EvaluationSequence orbit(unsigned seed) {
  // Around the floor point in view, at the start's distance (1.44 m): the
  // angular speed rises over a second to 20 deg/s (0.32 m/s), about 190
  // degrees in all.
  return make_sequence("orbit", seed, kMotionStart + 10, [](double tau, const TooN::Vector<3>& eye0) {
    const double radius = eye0[2] / std::tan(kPitch);
    const TooN::Vector<3> target = eye0 + TooN::makeVector(0.0, radius, -eye0[2]);
    const double rate = 20 * kDegree;
    // ∫ rate·smoothstep over the first second, then constant.
    const double ramp = tau < 1 ? tau * tau * tau - 0.5 * tau * tau * tau * tau : 0.5 + (tau - 1);
    const double azimuth = rate * ramp;
    const TooN::Vector<3> eye =
        target + TooN::makeVector(-radius * std::sin(azimuth), -radius * std::cos(azimuth), eye0[2]);
    return support::scene_look_at(eye, target);
  });
}

EvaluationSequence blackout(unsigned seed) {
  // A walk at 0.15 m/s for 4 s; then the lens is covered for one second while
  // the camera moves on (10 cm and a 15 degree roll for seed 0, a random move
  // of 6 to 14 cm and up to 12 degrees of turn and roll otherwise); then the
  // scene again, the camera drifting on slowly for 4.5 s.
  const double walk = 4.0, cover = 1.0, after = 4.5;
  TooN::Vector<3> shift = TooN::makeVector(-0.10, 0.0, 0.0);
  double turn = 0, roll = 15 * kDegree;
  if (seed != 0) {
    std::mt19937 random(seed * 7919u + 17);
    std::uniform_real_distribution<double> unit(-1, 1);
    const double direction = M_PI * unit(random);
    const double length = 0.10 + 0.04 * unit(random);
    shift = TooN::makeVector(length * std::cos(direction), 0.5 * length * std::sin(direction), 0.02 * unit(random));
    turn = 12 * kDegree * unit(random);
    roll = 12 * kDegree * unit(random);
  }
  EvaluationSequence sequence = make_sequence(
      "blackout", seed, kMotionStart + walk + cover + after, [=](double tau, const TooN::Vector<3>& eye0) {
        const double heading = 5 * kDegree * std::sin(M_PI * std::min(tau, walk) / walk);
        const TooN::Vector<3> walked = eye0 + TooN::makeVector(0.15 * std::min(tau, walk), 0.0, 0.0);
        if (tau <= walk) return pose_at(walked, heading);
        const double s = smoothstep((tau - walk) / cover);
        const double drift = std::max(0.0, tau - walk - cover) * 0.05;
        return pose_at(walked + s * shift + TooN::makeVector(0.0, drift, 0.0), heading + s * turn, s * roll);
      });
  sequence.blackout_begin = static_cast<int>(std::lround((kMotionStart + walk) * kFrameRate)) + 1;
  sequence.blackout_end = sequence.blackout_begin + static_cast<int>(std::lround(cover * kFrameRate));
  for (int k = sequence.blackout_begin; k < sequence.blackout_end; ++k) sequence.blank[k] = true;
  return sequence;
}

// A walk around the table of the table scene (tools/scene/scene.h), as the
// user who starts while walking makes it: from the first frame the camera
// walks an arc of 1.5 m radius around the table's centre at 12.6 deg/s
// (0.33 m/s), 1.45 m above the floor, turning to keep the middle of the
// table top in the middle of the view (a sideways motion with a compensating
// turn), for 10 s (126 degrees): a start at 3 s leaves 7 s of tracking. The
// table top with the things on it and the floor around and under the table
// make a map of two levels.
EvaluationSequence table(unsigned seed) {
  constexpr double kSeconds = 10;
  constexpr double kRadius = 1.5, kEyeHeight = 1.45;
  constexpr double kRate = 12.6 * kDegree;
  // Facing the table's long side at first, then its corner, then its short end.
  constexpr double kFirstAzimuth = -125 * kDegree;
  const TooN::Vector<3> fixation = TooN::makeVector(0.0, 0.0, 0.75);
  EvaluationSequence sequence;
  sequence.name = "table";
  sequence.scene = FilmedIn::kTableScene;
  sequence.start_frame = kStartFrame;
  const Tremor tremor(seed);
  const int frames = static_cast<int>(std::lround(kSeconds * kFrameRate));
  for (int k = 0; k < frames; ++k) {
    const double t = k / kFrameRate;
    const double azimuth = kFirstAzimuth + kRate * t;
    const TooN::Vector<3> eye =
        TooN::makeVector(kRadius * std::cos(azimuth), kRadius * std::sin(azimuth), kEyeHeight);
    sequence.poses.push_back(tremor.apply(support::scene_look_at(eye, fixation), t));
  }
  sequence.blank.assign(sequence.poses.size(), false);
  sequence.surface = level_surface();
  return sequence;
}

// A desk walk over the board of the slope scene (see the header).
EvaluationSequence desk_walk(const std::string& name, unsigned seed, int degrees) {
  const double kStill = 0.5, kAside = 2.0, kSway = 7.5;
  const int frames = static_cast<int>(std::lround((kStill + kAside + kSway) * kFrameRate));
  const support::SlopeBoard board = support::slope_board(degrees);
  EvaluationSequence sequence;
  sequence.name = name;
  sequence.scene = FilmedIn::kSlopeScene;
  sequence.slope_degrees = degrees;
  sequence.seed = seed;
  sequence.start_frame = kStartFrame;
  sequence.surface.known = true;
  sequence.surface.normal = board.normal;
  sequence.surface.placed = true;
  sequence.surface.point = board.centre;
  const Tremor tremor(seed);
  const TooN::Vector<3> eye0 = TooN::makeVector(-0.2, -1.2, 1.45);
  for (int k = 0; k < frames; ++k) {
    const double t = k / kFrameRate;
    TooN::Vector<3> eye = eye0 + TooN::makeVector(0.4 * smoothstep((t - kStill) / kAside), 0.0, 0.0);
    if (t > kStill + kAside) {
      const double phase = 2 * M_PI * (t - kStill - kAside) / kSway;
      eye += TooN::makeVector(-0.2 * (1 - std::cos(phase)), 0.1 * std::sin(phase), -0.025 * (1 - std::cos(2 * phase)));
    }
    sequence.poses.push_back(tremor.apply(support::scene_look_at(eye, board.centre), t));
  }
  sequence.blank.assign(sequence.poses.size(), false);
  return sequence;
}

// The surface family's names: "surface1" .. "surface10", one per slot.
std::string surface_family_name(int slot) { return "surface" + std::to_string(slot); }

// The share of the first frame's view (rays on a grid of 16 pixels) that sees
// the plane of index `plane`.
double share_of_view(const support::Scene& scene, const TooN::SE3<double>& pose, int plane) {
  const vision::CameraModel camera = support::scene_camera(kVideoWidth, kVideoHeight);
  int rays = 0, hits = 0;
  for (int y = 8; y < kVideoHeight; y += 16) {
    for (int x = 8; x < kVideoWidth; x += 16) {
      TooN::Vector<3> point, normal;
      int seen = -1;
      ++rays;
      if (scene.point_at(pose, camera, TooN::makeVector(x, y), point, normal, seen) && seen == plane) ++hits;
    }
  }
  return static_cast<double>(hits) / rays;
}

// A sequence of the surface family (see the header): the scene of the slot
// and seed (support::surface_draw) and a path drawn by them too.
EvaluationSequence surface_walk(int slot, unsigned seed) {
  const support::SurfaceSceneKey key{slot, seed};
  const support::SurfaceDraw draw = support::surface_draw(key);
  std::vector<support::RealSurface> surfaces;
  const support::Scene& scene = support::surface_scene(key, &surfaces);
  int board_plane = -1;
  for (const support::RealSurface& s : surfaces)
    if (s.name == "board") board_plane = s.plane;

  EvaluationSequence sequence;
  sequence.name = surface_family_name(slot);
  sequence.scene = FilmedIn::kSurfaceScene;
  sequence.family_slot = slot;
  sequence.slope_degrees = static_cast<int>(std::lround(draw.slope_degrees));
  sequence.seed = seed;
  sequence.start_frame = kStartFrame;
  sequence.surface.known = true;
  sequence.surface.normal = draw.board.normal;
  sequence.surface.placed = true;
  sequence.surface.point = draw.board.centre;
  for (const support::RealSurface& s : surfaces)
    sequence.surface_options.push_back(EvaluationSurfaceOption{s.name, s.point, s.normal});

  // The path's own draw, apart from the scene's.
  std::seed_seq seeds = {static_cast<unsigned>(slot), seed, 0x9a7du};
  std::mt19937 random(seeds);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto between = [&](double low, double high) { return low + (high - low) * unit(random); };
  const bool orbit = unit(random) < 1.0 / 3;
  double distance = between(0.9, 1.6);
  // Elevation of the line of sight above level: steeper over the floor.
  const double elevation = (draw.on_floor ? between(40, 60) : between(25, 45)) * kDegree;
  // The heading: the board's own turn and up to 15 degrees either way.
  const double heading = draw.yaw_degrees * kDegree + between(-15, 15) * kDegree;
  const double arc = between(30, 60) * kDegree * (unit(random) < 0.5 ? -1 : 1);
  // The middle of what the board and the desk show: a quarter of the way
  // from the board's centre to the middle of the desk top (of its near edge
  // for a board on the floor).
  const TooN::Vector<3>& centre = draw.board.centre;
  const TooN::Vector<3> desk =
      draw.on_floor ? TooN::makeVector(centre[0], -0.6, 0.75) : TooN::makeVector(0.0, 0.0, 0.75);
  const TooN::Vector<3> fixation = centre + 0.25 * (desk - centre);

  const double kStill = 0.5, kSeconds = 6;
  const int frames = static_cast<int>(std::lround(kSeconds * kFrameRate));
  const TooN::Vector<3> up = support::world_up();
  // The camera's side of the fixation at `azimuth` (radians from −y towards
  // +x) and its right and forward directions, level.
  const auto back_of = [&](double azimuth) {
    return TooN::Vector<3>(std::cos(elevation) * TooN::makeVector(std::sin(azimuth), -std::cos(azimuth), 0.0) +
                           std::sin(elevation) * up);
  };
  const TooN::Vector<3> right = TooN::makeVector(std::cos(heading), std::sin(heading), 0.0);
  const TooN::Vector<3> forward = TooN::makeVector(-std::sin(heading), std::cos(heading), 0.0);
  const auto eye_at = [&](double t, double reach) -> TooN::Vector<3> {
    if (orbit) {
      // Still, then around the fixation by `arc`, easing in and out.
      const double s = smoothstep((t - kStill) / (kSeconds - kStill));
      return fixation + reach * back_of(heading + arc * (s - 0.5));
    }
    // The desk walk: still, 0.4 m to the right over 2 s, then a sway back
    // across (0.4 m), leaning in and out by 0.1 m and bobbing by 5 cm.
    const double kAside = 2.0, kSway = kSeconds - kStill - kAside;
    TooN::Vector<3> eye = fixation + reach * back_of(heading) + (0.4 * smoothstep((t - kStill) / kAside) - 0.2) * right;
    if (t > kStill + kAside) {
      const double phase = 2 * M_PI * (t - kStill - kAside) / kSway;
      eye += -0.2 * (1 - std::cos(phase)) * right + 0.1 * std::sin(phase) * forward -
             0.025 * (1 - std::cos(2 * phase)) * up;
    }
    return eye;
  };
  // Nearer where the room's walls (2 m from its middle) or its height would
  // be in the way, or where the board would show on less than a third of
  // the first frame.
  const auto inside = [&](double reach) {
    for (int k = 0; k < frames; ++k) {
      const TooN::Vector<3> eye = eye_at(k / kFrameRate, reach);
      if (std::fabs(eye[0]) > 1.8 || std::fabs(eye[1]) > 1.8 || eye[2] > 1.85) return false;
    }
    return true;
  };
  while (distance > 0.6 && !inside(distance)) distance *= 0.95;
  while (distance > 0.6 &&
         share_of_view(scene, support::scene_look_at(eye_at(0, distance), fixation), board_plane) < 1.0 / 3)
    distance *= 0.95;

  const Tremor tremor(seed);
  for (int k = 0; k < frames; ++k) {
    const double t = k / kFrameRate;
    sequence.poses.push_back(tremor.apply(support::scene_look_at(eye_at(t, distance), fixation), t));
  }
  sequence.blank.assign(sequence.poses.size(), false);
  std::ostringstream text;
  text << support::describe(draw) << ", " << std::fixed << std::setprecision(0);
  if (orbit)
    text << "orbit of " << std::fabs(arc) / kDegree << " deg";
  else
    text << "desk walk";
  text << " at " << std::setprecision(2) << distance << " m, " << std::setprecision(0) << elevation / kDegree
       << " deg above level, board " << 100 * share_of_view(scene, sequence.poses.front(), board_plane)
       << " % of the first frame";
  sequence.description = text.str();
  return sequence;
}

// Looking around a room while standing in it, as the user who starts while
// panning makes it: in the table scene, 1.6 m from the table's centre and
// facing its long side, the hand turns the phone on the wrist (1.45 m above
// the floor, the camera 0.1 m in front of it) from side to side by ±32
// degrees (a period of 8 s, up to 25 deg/s) and up and down by ±8 degrees
// about 25 degrees below the horizon (a period of 5.5 s), while it sways by a
// centimetre or two: a few centimetres of translation under much rotation,
// over the table top, the floor around it and the walls. It is under way from
// its first frame; 12 s.
EvaluationSequence pan(unsigned seed) {
  constexpr double kSeconds = 12;
  constexpr double kYaw = 32 * kDegree, kYawPeriod = 8;
  constexpr double kPitchMiddle = 25 * kDegree, kPitchSwing = 8 * kDegree, kPitchPeriod = 5.5;
  constexpr double kWrist = 0.10;  // metres from the pivot to the camera
  const TooN::Vector<3> pivot = TooN::makeVector(0.0, -1.6, 1.45);
  EvaluationSequence sequence;
  sequence.name = "pan";
  sequence.scene = FilmedIn::kTableScene;
  sequence.start_frame = kStartFrame;
  sequence.first_pose_goal = 120;
  sequence.largest_error_goal_mm = 50;
  const Tremor tremor(seed);
  const int frames = static_cast<int>(std::lround(kSeconds * kFrameRate));
  for (int k = 0; k < frames; ++k) {
    const double t = k / kFrameRate;
    const double heading = kYaw * std::sin(2 * M_PI * t / kYawPeriod);
    const double pitch = kPitchMiddle + kPitchSwing * std::sin(2 * M_PI * t / kPitchPeriod + 1.0);
    const TooN::Vector<3> gaze = TooN::makeVector(std::sin(heading) * std::cos(pitch),
                                                  std::cos(heading) * std::cos(pitch), -std::sin(pitch));
    const TooN::Vector<3> sway = TooN::makeVector(0.015 * std::sin(2 * M_PI * t / 7 + 0.5),
                                                  0.01 * std::sin(2 * M_PI * t / 4.5 + 2.0),
                                                  0.01 * std::sin(2 * M_PI * t / 3.5));
    const TooN::Vector<3> eye = pivot + kWrist * gaze + sway;
    sequence.poses.push_back(tremor.apply(support::scene_look_at(eye, eye + gaze), t));
  }
  sequence.blank.assign(sequence.poses.size(), false);
  return sequence;
}

// Where the print lies: on the floor (face up), or standing upright against
// a wall (face towards −y).
enum class Surface { kFloor, kWall };

// A print of skimage's astronaut (the photograph of the kit's target test
// fixtures), 0.30 m wide, the image upright as a person in front of it sees
// it; the model is trained at 300 pixels across. On the floor it lies on the
// gravel tile, its top edge away from the camera; on the wall its centre is
// 0.4 m above the floor of that tile, with the floor below and the scene's
// plain background behind.
EvaluationTarget astronaut_print(Surface surface) {
  EvaluationTarget target;
  target.name = "astronaut";
  target.photo = "astronaut.png";
  target.model_pixels = 300;
  target.width = 0.30;
  const support::TexturePtr photo = support::load_photo(target.photo);
  target.height = target.width * photo->height / photo->width;
  target.x_axis = TooN::makeVector(1.0, 0.0, 0.0);
  if (surface == Surface::kFloor) {
    target.centre = TooN::makeVector(-1.0, -1.0, 0.0005);
    target.normal = support::world_up();
  } else {
    target.centre = TooN::makeVector(-1.0, -1.0, 0.4);
    target.normal = TooN::makeVector(0.0, -1.0, 0.0);
  }
  return target;
}

// A target sequence without a start request; a seed other than 0 draws
// sensor noise of +-2 grey levels.
EvaluationSequence target_sequence(const std::string& name, unsigned seed) {
  EvaluationSequence sequence;
  sequence.name = name;
  sequence.start_frame = -1;
  sequence.has_target = true;
  sequence.noise = seed == 0 ? 0 : 2;
  sequence.seed = seed;
  return sequence;
}

// A camera on a stand, `distance` from the target's centre and `off_normal`
// radians from the target's normal (on the floor towards the image's bottom
// edge, where a person stands to look at it; on the wall to its right),
// looking at the target's centre with the image upright, or turned by `roll`
// radians about the optical axis (the print then appears turned by as much
// the other way in the image).
constexpr double kTargetDistance = 0.65;  // the print spans about 360 of the 640 pixels

TooN::SE3<double> target_view(const EvaluationTarget& target, Surface surface, double off_normal,
                              double distance = kTargetDistance, double roll = 0) {
  const TooN::Vector<3> down_image = target.x_axis ^ target.normal;
  const TooN::Vector<3> aside = surface == Surface::kFloor ? down_image : target.x_axis;
  const TooN::Vector<3> eye =
      target.centre + distance * (std::cos(off_normal) * target.normal + std::sin(off_normal) * aside);
  // Rows of the world-to-camera rotation: the camera's x, y (down the image)
  // and z (forward) axes in the world; x level with the target's x.
  const TooN::Vector<3> forward = (target.centre - eye) / distance;
  const TooN::Vector<3> right = TooN::unit(down_image ^ forward);
  const TooN::Vector<3> down = forward ^ right;
  TooN::Matrix<3> rotation;
  rotation[0] = right;
  rotation[1] = down;
  rotation[2] = forward;
  const TooN::SO3<double> r = TooN::SO3<double>(TooN::makeVector(0.0, 0.0, roll)) * TooN::SO3<double>(rotation);
  return TooN::SE3<double>(r, -(r * eye));
}

// The view of "turned": the print on the floor seen smaller, from 1.0 m (its
// width spans about 206 of the 640 pixels, seven tenths of its model's 300),
// and turned 25 degrees in the image.
constexpr double kTurnedDistance = 1.0;
constexpr double kTurnedRoll = 25 * kDegree;

// Seconds of the same view from the stand.
EvaluationSequence still_target(const std::string& name, unsigned seed, Surface surface, double off_normal,
                                double distance = kTargetDistance, double roll = 0) {
  constexpr double kSeconds = 5;
  EvaluationSequence sequence = target_sequence(name, seed);
  sequence.target = astronaut_print(surface);
  const int frames = static_cast<int>(std::lround(kSeconds * kFrameRate));
  sequence.poses.assign(frames, target_view(sequence.target, surface, off_normal, distance, roll));
  sequence.blank.assign(frames, false);
  return sequence;
}

// The print on the floor, found from the view of "floor25" while the camera
// is held still for 1.5 s; then the hand moves the camera 0.25 m sideways
// (along the target's width) and 0.2 m back and 0.1 m up over 3.5 s without
// turning, so that the target slides half out of the view and shrinks while
// the gravel around it comes into view, brings it back over 3.5 s and holds
// it still for 1.5 s. The hand's tremor sets in as the camera leaves the
// stand's view. The host has started SLAM before it activates the target, so
// that the map built from the target grows as the camera moves.
EvaluationSequence floor_walk(unsigned seed) {
  constexpr double kStill = 1.5, kMove = 3.5, kSeconds = kStill + 2 * kMove + 1.5;
  EvaluationSequence sequence = target_sequence("floorwalk", seed);
  sequence.target = astronaut_print(Surface::kFloor);
  sequence.slam_started_before = true;
  const EvaluationTarget& target = sequence.target;
  const TooN::SE3<double> start = target_view(target, Surface::kFloor, 25 * kDegree);
  // Back: away from the target along the floor, towards the camera's side.
  const TooN::Vector<3> back = -(target.x_axis ^ target.normal);
  const TooN::Vector<3> away = 0.25 * target.x_axis + 0.2 * back + 0.1 * target.normal;
  const Tremor tremor(seed);
  const int frames = static_cast<int>(std::lround(kSeconds * kFrameRate));
  for (int k = 0; k < frames; ++k) {
    const double t = k / kFrameRate;
    const double out = smoothstep((t - kStill) / kMove) - smoothstep((t - kStill - kMove) / kMove);
    // The camera's centre moves by `out`·away; x_c = R·x_w + t keeps R.
    const TooN::SE3<double> pose(start.get_rotation(),
                                 start.get_translation() - start.get_rotation() * (out * away));
    sequence.poses.push_back(tremor.apply(pose, t, smoothstep((t - kStill) / 0.5)));
  }
  sequence.blank.assign(frames, false);
  return sequence;
}

// The graffiti pair at focal length `focal` (pixels), the camera's principal
// point at the frame's centre: seconds of the same photograph, with sensor
// noise when `noisy`. The target is graf1 registered 1.0 wide (its height in
// proportion), its model trained at its own 800 pixels.
EvaluationSequence graffiti(const std::string& name, unsigned seed, double focal, bool noisy) {
  constexpr double kSeconds = 5;
  EvaluationSequence sequence = target_sequence(name, seed);
  if (!noisy) sequence.noise = 0;
  sequence.picture = graffiti_frame();
  std::ostringstream camera;
  camera << std::setprecision(17) << focal / kVideoWidth << ";0;" << double(kVideoWidth) / kVideoHeight
         << ";0.5;0.5";
  sequence.camera_parameters = camera.str();
  EvaluationTarget& target = sequence.target;
  target.name = "graf";
  target.photo = graffiti_folder() + "/graf1.png";
  const support::TexturePtr model = support::load_photo(target.photo);
  target.model_pixels = model->width;
  target.width = 1.0;
  target.height = target.width * model->height / model->width;
  target.placed = false;
  target.corners = graffiti_corners();
  // The camera held upright and still: a level camera, gravity down its image.
  const TooN::SE3<double> upright =
      support::scene_look_at(TooN::makeVector(0.0, 0.0, 1.0), TooN::makeVector(0.0, 1.0, 1.0));
  const int frames = static_cast<int>(std::lround(kSeconds * kFrameRate));
  sequence.poses.assign(frames, upright);
  sequence.blank.assign(frames, false);
  return sequence;
}

// The size sequences: a pair's scene resampled to a frame width, its print's
// model trained at a width in a given ratio to the width the print shows in
// that frame (see size_sequence_names()).
struct SizeSequence {
  const char* pair;
  int frame_width;
};
const SizeSequence kSizeFrames[] = {{"box", 512}, {"box", 640}, {"box", 800},
                                    {"graffiti", 480}, {"graffiti", 640}, {"graffiti", 800}};
// The print's shown width over its model's.
const double kSizeRatios[] = {0.5, 0.7, 1.0, 1.41, 2.0};

std::string size_sequence_name(const SizeSequence& frames, int model_width) {
  return std::string(frames.pair) + std::to_string(frames.frame_width) + "m" + std::to_string(model_width);
}

// The model width of `ratio` for a print shown `shown` pixels wide.
int size_model_width(double shown, double ratio) { return static_cast<int>(std::lround(shown / ratio)); }

// Seconds of the pair's scene at the frame width, with sensor noise per seed,
// through a pinhole at the frame's centre whose focal length is 1.2 frame
// widths for the box (a phone's camera) and 2140 pixels at 640 for the
// graffiti, as the graffiti sequences have it; the print registered 1.0 wide,
// its model trained at `model_width` pixels.
EvaluationSequence size_sequence(const std::string& name, unsigned seed, const SizeSequence& frames,
                                 int model_width) {
  constexpr double kSeconds = 5;
  EvaluationSequence sequence = target_sequence(name, seed);
  const support::PhotoPair pair = support::photo_pair(frames.pair);
  sequence.picture = support::pair_frame(pair, frames.frame_width);
  const double width = sequence.picture->width, height = sequence.picture->height;
  const double focal = std::string(frames.pair) == "box" ? 1.2 * width : 2140.0 * width / 640;
  std::ostringstream camera;
  camera << std::setprecision(17) << focal / width << ";0;" << width / height << ";0.5;0.5";
  sequence.camera_parameters = camera.str();
  const support::PrintInFrame print = support::print_in_frame(pair, frames.frame_width, model_width);
  EvaluationTarget& target = sequence.target;
  target.name = frames.pair;
  target.photo = pair.print;
  target.model_pixels = model_width;
  target.width = 1.0;
  target.height = target.width * print.model_height / print.model_width;
  target.placed = false;
  target.corners = print.corners;
  const TooN::SE3<double> upright =
      support::scene_look_at(TooN::makeVector(0.0, 0.0, 1.0), TooN::makeVector(0.0, 1.0, 1.0));
  const int count = static_cast<int>(std::lround(kSeconds * kFrameRate));
  sequence.poses.assign(count, upright);
  sequence.blank.assign(count, false);
  return sequence;
}

}  // namespace

const std::vector<std::string>& size_sequence_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const SizeSequence& frames : kSizeFrames) {
      const double shown = size_shown_width(frames.pair, frames.frame_width);
      for (const double ratio : kSizeRatios) list.push_back(size_sequence_name(frames, size_model_width(shown, ratio)));
    }
    return list;
  }();
  return names;
}

double size_shown_width(const std::string& pair_name, int frame_width) {
  const support::PhotoPair pair = support::photo_pair(pair_name);
  const support::TexturePtr print = support::load_photo(pair.print);
  const support::PrintInFrame placed = support::print_in_frame(pair, frame_width, print->width);
  return support::shown_width(placed.corners, static_cast<double>(print->width) / print->height);
}

const std::vector<std::string>& evaluation_sequence_names() {
  static const std::vector<std::string> names = {"slow",  "sweep",   "fast",    "orbit",   "blackout",
                                                 "table", "pan",     "slope15", "slope30", "slope45"};
  return names;
}

const std::vector<std::string>& surface_family_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (int slot = 1; slot <= support::kSurfaceSlots; ++slot) list.push_back(surface_family_name(slot));
    return list;
  }();
  return names;
}

const std::vector<std::string>& target_sequence_names() {
  static const std::vector<std::string> names = {"floor0", "floor25", "floor35", "wall0",
                                                 "wall25", "wall35",  "turned"};
  return names;
}

const std::vector<std::string>& other_target_sequence_names() {
  static const std::vector<std::string> names = {"floorwalk",     "graf1911",      "graf2140",     "graf2396",
                                                 "graf1911noisy", "graf2140noisy", "graf2396noisy"};
  return names;
}

EvaluationSequence evaluation_sequence(const std::string& name, unsigned seed) {
  if (name == "slow") return slow(seed);
  if (name == "sweep") return sweep(seed);
  if (name == "fast") return fast(seed);
  if (name == "orbit") return orbit(seed);
  if (name == "blackout") return blackout(seed);
  if (name == "table") return table(seed);
  if (name == "pan") return pan(seed);
  if (name == "floor0") return still_target(name, seed, Surface::kFloor, 0);
  if (name == "floor25") return still_target(name, seed, Surface::kFloor, 25 * kDegree);
  if (name == "floor35") return still_target(name, seed, Surface::kFloor, 35 * kDegree);
  if (name == "wall0") return still_target(name, seed, Surface::kWall, 0);
  if (name == "wall25") return still_target(name, seed, Surface::kWall, 25 * kDegree);
  if (name == "wall35") return still_target(name, seed, Surface::kWall, 35 * kDegree);
  if (name == "turned") return still_target(name, seed, Surface::kFloor, 10 * kDegree, kTurnedDistance, kTurnedRoll);
  if (name == "floorwalk") return floor_walk(seed);
  for (const int degrees : {15, 30, 45})
    if (name == "slope" + std::to_string(degrees)) return desk_walk(name, seed, degrees);
  for (int slot = 1; slot <= support::kSurfaceSlots; ++slot)
    if (name == surface_family_name(slot)) return surface_walk(slot, seed);
  for (const SizeSequence& frames : kSizeFrames) {
    const std::string prefix = std::string(frames.pair) + std::to_string(frames.frame_width) + "m";
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 4) continue;
    const int model_width = std::stoi(rest);
    if (model_width >= 32) return size_sequence(name, seed, frames, model_width);
  }
  for (const double focal : {1911.0, 2140.0, 2396.0}) {
    const std::string plain = "graf" + std::to_string(static_cast<int>(focal));
    if (name == plain) return graffiti(name, seed, focal, false);
    if (name == plain + "noisy") return graffiti(name, seed, focal, true);
  }
  throw std::invalid_argument("unknown evaluation sequence '" + name + "'");
}

const support::Scene& base_scene(const EvaluationSequence& sequence) {
  if (sequence.scene == FilmedIn::kSlopeScene) return support::slope_scene(sequence.slope_degrees);
  if (sequence.scene == FilmedIn::kSurfaceScene)
    return support::surface_scene(support::SurfaceSceneKey{sequence.family_slot, sequence.seed});
  return sequence.scene == FilmedIn::kTableScene ? support::table_scene() : support::standard_scene();
}

support::Scene evaluation_scene(const EvaluationSequence& sequence) {
  support::Scene scene = base_scene(sequence);
  if (sequence.has_target && sequence.target.placed) {
    const EvaluationTarget& target = sequence.target;
    const support::TexturePtr photo = support::load_photo(target.photo);
    // The print's edges are the photograph's outer pixel edges: `width`
    // metres over all its pixels.
    scene.planes.push_back(support::TexturedPlane::centred(photo, target.centre, target.x_axis,
                                                           target.x_axis ^ target.normal,
                                                           target.width / photo->width));
    scene.outward_normals.push_back(target.normal);
  }
  return scene;
}

const std::vector<OffAxisView>& offaxis_views() {
  static const std::vector<OffAxisView> views = {{"x10", 'x', 10}, {"x15", 'x', 15}, {"x20", 'x', 20},
                                                 {"x25", 'x', 25}, {"y10", 'y', 10}, {"y15", 'y', 15},
                                                 {"y20", 'y', 20}, {"y25", 'y', 25}};
  return views;
}

std::string graffiti_folder() { return support::opencv_sample_directory(); }

support::TexturePtr graffiti_frame() {
  const support::TexturePtr photo = support::load_photo(graffiti_folder() + "/graf3.png");
  if (photo->width != 800 || photo->height != 640)
    throw std::runtime_error(graffiti_folder() + "/graf3.png is not 800x640");
  // Frame pixel (x, y) is pixel (x, y + 16) of the photograph resized to
  // 640x512, whose pixel centres lie at 1.25·(x + 0.5) − 0.5 of the
  // photograph's: the inverse of A.
  support::TexturePtr frame = boost::make_shared<vision::Image<unsigned char> >(kVideoWidth, kVideoHeight);
  for (int y = 0; y < kVideoHeight; ++y)
    for (int x = 0; x < kVideoWidth; ++x) {
      const double u = 1.25 * (x + 0.5) - 0.5, v = 1.25 * (y + 16 + 0.5) - 0.5;
      (*frame)(x, y) = static_cast<unsigned char>(std::lround(support::sample_bilinear(*photo, u, v)));
    }
  return frame;
}

TooN::Matrix<3> graffiti_homography() {
  TooN::Matrix<3> a = TooN::Identity;
  a(0, 0) = a(1, 1) = 0.8;
  a(0, 2) = -0.1;
  a(1, 2) = -16.1;
  return a * support::graffiti_pair().homography;
}

std::array<TooN::Vector<2>, 4> graffiti_corners() {
  const TooN::Matrix<3> h = graffiti_homography();
  const TooN::Vector<2> edges[4] = {TooN::makeVector(-0.5, -0.5), TooN::makeVector(799.5, -0.5),
                                    TooN::makeVector(799.5, 639.5), TooN::makeVector(-0.5, 639.5)};
  std::array<TooN::Vector<2>, 4> corners;
  for (int i = 0; i < 4; ++i) corners[i] = support::apply_homography(h, edges[i]);
  return corners;
}

}  // namespace evaluation
