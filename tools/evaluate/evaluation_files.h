// The files of the tracking evaluation (scripts/evaluate) and their readers.
//
// A sequence folder NAME-SEED (written by `evaluate render`) holds
// frames.raw, the frames as W·H grey bytes each, in order, and sequence.txt,
// one record per line ("#" lines are comments):
//   size W H
//   camera_parameters TEXT        the value of vision.camera_parameters
//   start K                       the host asks for a start before frame K (-1: never)
//   slam_started_before 1         (optional) the host asks for a start before frame 0
//                                 and resets the kit before frame 1, where it registers
//                                 and activates the target: a map built from the target
//                                 then grows as a SLAM map
//   description TEXT              (optional) what a surface family's sequence drew:
//                                 its board, boxes and path, in words
//   blackout FIRST END            covered frames FIRST .. END - 1 (optional)
//   goals FRAMES MM               a hand-held run meets its goals with the first pose
//                                 within FRAMES frames of the start and every centre
//                                 within MM millimetres of the truth (optional: 60 20)
//   target NAME WIDTH HEIGHT      an image target the host registers under NAME,
//                                 WIDTH x HEIGHT metres (optional, with the next two)
//   target_model FILE PHOTO PIXELS  its model file (relative to the folder), which
//                                 scripts/evaluate trains with make_target_model from
//                                 the photograph PHOTO at PIXELS across
//   target_pose OX OY OZ XX XY XZ NX NY NZ  the target's centre, its x axis (the
//                                 image's left to right edge) and its normal (out of
//                                 the printed face) in the world
//   target_corners X0 Y0 X1 Y1 X2 Y2 X3 Y3  instead of target_pose, for a target
//                                 whose place in the world is not known (a photograph):
//                                 where its corners (top-left, top-right, bottom-right,
//                                 bottom-left of the target image) lie in every frame,
//                                 in pixels with centres on integer coordinates; the
//                                 frames' poses then hold no truth
//   surface_normal NX NY NZ       (optional) the surface a hand-held sequence's world
//                                 frame should sit on once the map has its first plane:
//                                 the world frame's y along this unit normal (on the
//                                 side the camera sees the surface from)
//   surface_point PX PY PZ        (optional, with surface_normal) a point of that
//                                 surface: the world frame's origin should lie on its
//                                 plane (without it, only y is judged: a level floor or
//                                 table top, whichever the map takes)
//   surface_option NAME NX NY NZ PX PY PZ  (optional, repeated) a flat surface of
//                                 the scene, its normal and a point: the world frame
//                                 is judged against the nearest of them instead
//   frame K T BLANK GX GY GZ UX UY UZ WX WY WZ CX CY CZ QX QY QZ QW
// with the time T in seconds; gravity G and the user acceleration U (camera
// axes, g; a phone's accelerometer reads their sum G + U, where U is the
// negated acceleration of the camera: moving the phone up makes the reading
// point further down); the rotation rate W (camera axes, rad/s) as the kit
// takes it; and the true camera centre C and orientation Q (camera to world,
// x y z w) in the scene's world (metres, z up).
//
// A run file (written by the host program) holds
//   # sequence NAME-SEED, # mode TEXT, # start K   the run's sequence and options
//   # camera_parameters TEXT      the camera the host gave the kit
//   # model NAME                  a target sequence: the model the host registered
//                                 (its file name without the extension)
//   event K WHAT [ARGUMENT]       a call of the host that changes what the kit tracks,
//                                 made before frame K: reset, start_slam,
//                                 add_image_target NAME, activate_image_target NAME,
//                                 load_map PATH
//   frame K STATE MS REVISION CX CY CZ QX QY QZ QW TARGET [POINTS OUTSIDE]
// per frame: the state after the frame, the frame call's wall time in
// milliseconds, the map revision, the reported camera pose (camera to world,
// centre and quaternion x y z w, as orbweave_get_camera_pose returned it) and
// the name of the tracked image target ("-" for none); in a target sequence
// also the number of map points (orbweave_get_points, in the world frame) and
// how many of them lie off the target: further than 2 % of its registered
// width from its rectangle (the world frame is the target's while it is
// tracked; -1 -1 while there is no map).
#ifndef ORBWEAVE_TOOLS_EVALUATE_EVALUATION_FILES_H
#define ORBWEAVE_TOOLS_EVALUATE_EVALUATION_FILES_H

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include "vision/camera_model.h"

namespace evaluation {

constexpr int kStateTrackingSlamMap = 4;  // ORBWEAVE_TRACKING_SLAM_MAP
constexpr int kStateTrackingImages = 7;   // ORBWEAVE_TRACKING_IMAGES

struct TruthFrame {
  double time = 0;
  bool blank = false;
  TooN::Vector<3> centre = TooN::Zeros;  // camera to world, as sequence.txt gives it
  double quaternion[4] = {0, 0, 0, 1};
  TooN::SE3<double> camera_to_world() const;
};

// An image target in the scene and the frame the kit tracks it in: origin at
// the target's centre, x along its width, y its normal out of the printed
// face, z = x × y down the image; in metres, as the host registers the target
// with its width in metres.
struct TargetTruth {
  std::string name;
  double width = 0, height = 0;
  std::string model, photo;
  int model_pixels = 0;
  bool placed = false;  // target_pose given
  TooN::Vector<3> centre = TooN::Zeros, x_axis = TooN::Zeros, normal = TooN::Zeros;
  bool has_corners = false;  // target_corners given
  std::array<TooN::Vector<2>, 4> corners = {};
  // A world pose carried into the target's frame.
  TooN::SE3<double> world_to_target() const;
  // The target's corners in its own frame: top-left, top-right, bottom-right,
  // bottom-left of the target image.
  std::array<TooN::Vector<3>, 4> corners_in_target() const;
};

struct Truth {
  int width = 0, height = 0;  // of the frames
  std::string camera_parameters;
  int start = 0;
  int blackout_begin = -1, blackout_end = -1;
  int first_pose_goal = 60;            // frames
  double largest_error_goal_mm = 20;
  bool has_target = false;
  TargetTruth target;
  // The surface of the world frame (surface_normal, surface_point).
  bool has_surface = false, surface_placed = false;
  TooN::Vector<3> surface_normal = TooN::Zeros, surface_point = TooN::Zeros;
  struct SurfaceOption {
    std::string name;
    TooN::Vector<3> normal = TooN::Zeros, point = TooN::Zeros;
  };
  std::vector<SurfaceOption> surface_options;
  // What a surface family's sequence drew (description), empty for others.
  std::string description;
  std::vector<TruthFrame> frames;
};

// Reads sequence.txt; throws std::runtime_error when it cannot be read.
Truth read_truth(const std::filesystem::path& file);

struct RunFrame {
  int state = 0;
  double ms = 0;
  int revision = -1;
  TooN::Vector<3> centre = TooN::Zeros;
  double quaternion[4] = {0, 0, 0, 1};  // x y z w
  std::string target;                   // empty for none
  int points = -1, outside = -1;        // -1: not logged, or no map
  // The call's CPU time on the host's thread and the scanner thread's CPU
  // time up to the end of the call (ms; NaN: not logged).
  double cpu_ms = NAN, scanner_ms = NAN;
  TooN::SE3<double> camera_to_world() const;
};

struct RunEvent {
  int frame = 0;
  std::string what;
  std::string argument;
};

struct Run {
  std::string sequence;  // NAME-SEED
  std::string mode;      // the host's options line
  int start = -1;        // the frame before which the host asked for a start
  std::string camera_parameters;  // the camera the host gave the kit (empty: not logged)
  std::string model;              // the target model the host registered (empty: none)
  std::vector<RunFrame> frames;
  std::vector<RunEvent> events;
};

// False for a missing or malformed file, or one without frames.
bool read_run(const std::filesystem::path& file, Run& run);

// The rotation of a unit quaternion (x, y, z, w).
TooN::SO3<double> quaternion_rotation(const double q[4]);

// The camera of a "vision.camera_parameters" text for width x height frames,
// as the kit builds it for frames of focus 0. Throws std::runtime_error for a
// text the kit would not take.
vision::CameraModel camera_from_parameters(const std::string& text, int width, int height);

// One pose of a TUM trajectory file: "timestamp tx ty tz qx qy qz qw", the
// translation and rotation (x y z w) of the camera-to-world pose.
struct TumPose {
  double time = 0;
  TooN::Vector<3> centre = TooN::Zeros;
  double quaternion[4] = {0, 0, 0, 1};
};

// The pose's row, its rotation as a quaternion with w >= 0.
TumPose tum_pose(double time, const TooN::SE3<double>& camera_to_world);

// Writes the poses, one line each, after a comment naming the columns; throws
// std::runtime_error when the file cannot be written.
void write_tum(const std::filesystem::path& file, const std::vector<TumPose>& poses);

}  // namespace evaluation

#endif  // ORBWEAVE_TOOLS_EVALUATE_EVALUATION_FILES_H
