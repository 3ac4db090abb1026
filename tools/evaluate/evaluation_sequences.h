// The camera paths of the tracking evaluation (scripts/evaluate): hand-held
// motions through the ground-truth scene (a floor papered with photographs,
// with photograph-faced boxes on it; see the scene's header for its axes),
// each beginning as a host session begins: the camera held still, the start
// request, then a sideways move for the two-view initialisation. The walk
// around the table is filmed in the table scene instead (a room with a table
// and things on it) and is under way from its first frame: the camera walks
// an arc around the table, fixating it, whenever the start comes.
//
// A seed varies a sequence the way two takes by hand differ: a small tremor
// on every path and, in the blackout walk, how the camera moves while the
// lens is covered. Seed 0 is the plain path.
//
// The target sequences film a photograph lying on the scene's floor or
// standing upright on it as an image target, from a camera held still on a
// stand (no tremor, no start request): the host registers and activates the
// target before the first frame. Their seed draws the camera's sensor noise.
// The hand-held target sequence starts the same way and then moves away from
// the target and back. The graffiti sequences are no rendering: every frame is
// one photograph of OpenCV's graffiti pair, the target the pair's other
// photograph, and their truth the pair's homography.
#ifndef ORBWEAVE_TOOLS_EVALUATE_EVALUATION_SEQUENCES_H
#define ORBWEAVE_TOOLS_EVALUATE_EVALUATION_SEQUENCES_H

#include <array>
#include <string>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include "tools/scene/render.h"
#include "tools/scene/scene.h"

namespace evaluation {

constexpr double kFrameRate = 30;
constexpr int kVideoWidth = 640;
constexpr int kVideoHeight = 480;

// A photograph printed `width` metres wide (its height in proportion) and laid
// in the scene as a planar image target. Its frame, as the kit reports poses
// against a tracked target: origin at the centre of the print, on its surface;
// x along the width from the image's left to its right edge; y the normal out
// of the printed face; z = x × y, down the image from its top to its bottom
// edge.
//
// The kit maps the model's pixels onto that frame by their centres: pixel
// (u, v) of a model W pixels wide (centres on integer coordinates) lies at
// x = width·((u + 0.5)/W − 1/2), so the target's edges, x = ±width/2, are the
// model's outer pixel edges u = −0.5 and u = W − 0.5 (likewise down the
// image), and a print whose photograph's pixels are width/W apart has its
// pixel centres where the model's are.
struct EvaluationTarget {
  std::string name;       // the name the host registers it under
  std::string photo;      // the photograph (a support::load_photo name or path)
  int model_pixels = 0;   // the width the model is trained at (make_target_model --width)
  double width = 0;       // metres (or the units the host registers it in)
  double height = 0;      // metres
  // Where the target lies in the world; false for a target known only by its
  // corners in the frames (`corners`).
  bool placed = true;
  TooN::Vector<3> centre = TooN::Zeros;  // world
  TooN::Vector<3> x_axis = TooN::Zeros;  // world, unit
  TooN::Vector<3> normal = TooN::Zeros;  // world, unit
  // For a target that is not placed: its corners in every frame (pixels,
  // centres on integer coordinates), the top-left, top-right, bottom-right and
  // bottom-left corner of the target image in turn.
  std::array<TooN::Vector<2>, 4> corners = {};
};

// The scene a sequence is filmed in (tools/scene/scene.h).
enum class FilmedIn { kStandardScene, kTableScene, kSlopeScene, kSurfaceScene };

// The surface a hand-held sequence's world frame should sit on once the map
// has its first plane: the world frame's y along `normal` (unit, on the side
// the camera sees the surface from) and, when `placed`, its origin on the
// plane through `point`. `known` is false for a sequence judged by no surface.
struct EvaluationSurface {
  bool known = false;
  TooN::Vector<3> normal = TooN::Zeros;
  bool placed = false;
  TooN::Vector<3> point = TooN::Zeros;
};

// One of the flat surfaces of a scene a world frame may sit on (a sequence
// judged against the nearest of several).
struct EvaluationSurfaceOption {
  std::string name;
  TooN::Vector<3> point = TooN::Zeros;
  TooN::Vector<3> normal = TooN::Zeros;  // unit
};

struct EvaluationSequence {
  std::string name;
  FilmedIn scene = FilmedIn::kStandardScene;
  std::vector<TooN::SE3<double> > poses;  // world to camera, one per frame
  std::vector<bool> blank;                // frames of a covered lens
  int start_frame = 0;                    // the host asks for a start before this frame (-1: never)
  int blackout_begin = -1;                // first covered frame, -1 without
  int blackout_end = -1;                  // first frame after the cover
  bool has_target = false;                // an image target lies in the scene
  EvaluationTarget target;
  int noise = 0;                          // sensor noise: uniform, +-noise grey levels
  unsigned seed = 0;                      // draws the noise
  // The host runs SLAM for the first frame (a start request before frame 0)
  // and returns the kit to idle before it registers and activates the target
  // (before frame 1), as a host that has used SLAM in this context before: a
  // map the kit builds from the target then grows as a SLAM map.
  bool slam_started_before = false;
  // A sequence of one photograph: every frame is this picture (the sequence's
  // size) instead of a rendering, and the poses only give the motion readings
  // (a camera held upright and still), no truth.
  support::TexturePtr picture;
  // The camera that films the frames and that the host gives the kit, as a
  // "vision.camera_parameters" text; empty for the kit's own default camera.
  std::string camera_parameters;
  // The slope of the board in a sequence filmed in a slope or surface scene
  // (degrees, rounded for a surface scene).
  int slope_degrees = 0;
  // The slot of the surface family (1 to support::kSurfaceSlots) of a
  // sequence filmed in a surface scene, whose key is the slot and `seed`.
  int family_slot = 0;
  // A short account of what a surface family's sequence drew (scene and
  // path), empty for the others.
  std::string description;
  // When not empty, the world frame is judged against the nearest of these
  // (the surface scenes' floor, desk top, walls, board, box tops and sides) instead
  // of `surface`.
  std::vector<EvaluationSurfaceOption> surface_options;
  // The surface the world frame should sit on: level for the walks over the
  // standard and the table scene (the floor or the table top, whichever the
  // map takes first), the board in the slope scenes.
  EvaluationSurface surface;
  // A hand-held run meets its goals with the first pose within this many
  // frames of the start request and no centre further than this from the
  // truth (besides the goals every hand-held run shares, report.h).
  int first_pose_goal = 60;
  double largest_error_goal_mm = 20;
};

// The hand-held sequences, in the order of the table: "slow", "sweep",
// "fast", "orbit", "blackout", "table", "pan", and the desk walks over a
// board sloping up away from the camera (the slope scenes,
// tools/scene/scene.h), "slope15", "slope30" and "slope45".
// The pan (a user who starts while looking around a room, turning the phone
// much and moving it little) is judged by goals of its own: the first pose
// within 120 frames (a baseline takes a few seconds of such a motion to grow)
// and every centre within 50 mm.
// The desk walks: the camera is held still in front of the desk for 0.5 s,
// 1.45 m above the floor and 0.7 m in front of the board's lower edge, 0.2 m
// left of its middle, looking at the board's centre (1.1 to 1.3 m away); the
// start request comes at frame 5; the hand moves it 0.4 m to the right over
// 2 s, then sways it back and forth across the desk (0.4 m), leaning in and
// out by 0.1 m and bobbing by 5 cm, for 7.5 s, always looking at the board's
// centre: 300 frames. Their world frame should sit on the board.
const std::vector<std::string>& evaluation_sequence_names();

// The surface family (scripts/evaluate --family): "surface1" ..
// "surface10", one per slot of the surface scenes (tools/scene/scene.h); the
// slot and the seed draw the scene (support::surface_draw: a board of a
// slope within the slot's tenth of 0 to 60 degrees, of random size, turn,
// place on the desk or on the floor in front of it, and photograph, and zero
// to three boxes on the desk) and the path, so that every seed films other
// scenes. The path, 6 s (180 frames), looks at a point a quarter of the way
// from the board's centre towards the middle of the desk top (towards its
// near edge for a board on the floor), from 0.9 to 1.6 m away (nearer where
// the room's walls or its height are in the way, or where the board would
// cover less than a third of the first frame), 25 to 45 degrees above level
// (40 to 60 over a board on the floor), from the board's own heading and up
// to 15 degrees either side of it. Two in three are a desk walk: held still
// for 0.5 s, 0.4 m to the right over 2 s (the start's sideways move), then a
// sway back across, leaning in and out by 0.1 m and bobbing by 5 cm; one in
// three an orbit: held still for 0.5 s, then around the fixation by 30 to 60
// degrees, easing in and out. The hand's tremor on top; the start request at
// frame 5. Each is judged against the nearest of the scene's flat surfaces
// (floor, desk top, walls, the board, box tops and sides), and its description
// (EvaluationSequence::description) says what was drawn.
const std::vector<std::string>& surface_family_names();

// The still-camera target sequences: "floor0" (head-on), "floor25" and
// "floor35" (the camera 25 and 35 degrees off the target's normal) with the
// print on the floor, "wall0", "wall25" and "wall35" with it upright, and
// "turned": the print on the floor seen smaller (from 1.0 m instead of
// 0.65 m), 10 degrees off its normal, the camera turned 25 degrees about its
// optical axis.
const std::vector<std::string>& target_sequence_names();

// The hand-held target sequence "floorwalk": the camera still over the print
// on the floor as in "floor25", then moving sideways and away until the
// target is partly out of view, and back; SLAM started before the target
// (slam_started_before), so that the map can grow off the target.
//
// The graffiti sequences: "graf1911", "graf2140" and "graf2396" (identical
// frames) and "graf1911noisy", "graf2140noisy" and "graf2396noisy" (sensor
// noise drawn by the seed), with the pinhole of that focal length.
const std::vector<std::string>& other_target_sequence_names();

// The size sequences: a still camera over one of OpenCV's photograph pairs
// (tools/scene/photo_pairs.h), every frame the pair's scene resampled to a
// frame width, with sensor noise drawn by the seed; the target is the pair's
// print, its model trained (make_target_model --width) at 2, 1/0.7, 1, 1/1.41
// and 1/2 times the width the print shows in the frame (its area-equivalent
// width, support::shown_width), so that the print shows at 0.5, 0.7, 1, 1.41
// and 2 times its model's width; the truth is the pair's homography, judged at
// the model's corners. "box512m346" is box_in_scene.png at its own 512x384
// (the box shows 173 pixels wide) with a model 346 pixels wide; the box at 512,
// 640 and 800 pixels across (173, 216 and 270), the graffiti ("graffiti480m722"
// and so on) at 480, 640 and 800 (361, 481 and 602). Any model width from 32
// pixels on may be named, e.g. "box640m300".
const std::vector<std::string>& size_sequence_names();

// The width (pixels) the pair's print ("box" or "graffiti") shows in its scene
// resampled to `frame_width` pixels across.
double size_shown_width(const std::string& pair, int frame_width);

// The sequence `name` (one of the lists above) for `seed`.
// Throws std::invalid_argument for another name, std::runtime_error when a
// photograph it needs cannot be read.
EvaluationSequence evaluation_sequence(const std::string& name, unsigned seed);

// The scene a sequence is filmed in, without its target: the standard scene,
// the table scene or its slope scene.
const support::Scene& base_scene(const EvaluationSequence& sequence);

// The scene a sequence is filmed in: base_scene(), with the sequence's target
// (when it has one) as a print on its surface.
support::Scene evaluation_scene(const EvaluationSequence& sequence);

// The off-axis photographs of a print are support::offaxis_photograph
// (tools/scene/photo.h).

// The off-axis views scripts/evaluate trains models from: 10, 15, 20 and 25
// degrees about either axis, named "x10" .. "y25".
struct OffAxisView {
  std::string name;
  char axis;
  double degrees;
};
const std::vector<OffAxisView>& offaxis_views();

// OpenCV's graffiti pair (Debian's opencv-doc, examples/data): graf3.png as a
// 640x480 frame (grey, resized from 800x640 to 640x512, pixel centres kept,
// and rows 16 to 495 kept), and where the corners of graf1.png (800x640)
// appear in it: A·H·(u, v, 1) with H the pair's homography (H1to3p.xml,
// which maps graf1's pixels to graf3's, centres on integer coordinates) and
// A = [[0.8, 0, −0.1], [0, 0.8, −16.1], [0, 0, 1]] the resize and the crop,
// at graf1's outer pixel edges (−0.5, −0.5), (799.5, −0.5), (799.5, 639.5)
// and (−0.5, 639.5). Throws std::runtime_error when a file cannot be read.
std::string graffiti_folder();
support::TexturePtr graffiti_frame();
TooN::Matrix<3> graffiti_homography();  // A·H
std::array<TooN::Vector<2>, 4> graffiti_corners();

}  // namespace evaluation

#endif  // ORBWEAVE_TOOLS_EVALUATE_EVALUATION_SEQUENCES_H
