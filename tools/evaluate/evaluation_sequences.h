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
// The target sequences film a photograph lying on the scene's floor as an
// image target, from a camera held still on a stand (no tremor, no start
// request): the host registers and activates the target before the first
// frame. Their seed draws the camera's sensor noise.
#ifndef ORBWEAVE_TOOLS_EVALUATE_EVALUATION_SEQUENCES_H
#define ORBWEAVE_TOOLS_EVALUATE_EVALUATION_SEQUENCES_H

#include <string>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>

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
struct EvaluationTarget {
  std::string name;       // the name the host registers it under
  std::string photo;      // the photograph (a support::load_photo name or path)
  int model_pixels = 0;   // the width the model is trained at (make_target_model --width)
  double width = 0;       // metres
  double height = 0;      // metres
  TooN::Vector<3> centre = TooN::Zeros;  // world
  TooN::Vector<3> x_axis = TooN::Zeros;  // world, unit
  TooN::Vector<3> normal = TooN::Zeros;  // world, unit
};

// The scene a sequence is filmed in (tools/scene/scene.h).
enum class FilmedIn { kStandardScene, kTableScene };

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
};

// The hand-held sequences, in the order of the table: "slow", "sweep",
// "fast", "orbit", "blackout", "table".
const std::vector<std::string>& evaluation_sequence_names();

// The still-camera target sequences: "target0" (head-on), "target25" and
// "target35" (the camera 25 and 35 degrees off the target's normal).
const std::vector<std::string>& target_sequence_names();

// The sequence `name` (one of either list) for `seed`.
// Throws std::invalid_argument for another name.
EvaluationSequence evaluation_sequence(const std::string& name, unsigned seed);

// The scene a sequence is filmed in, without its target: the standard scene
// or the table scene.
const support::Scene& base_scene(const EvaluationSequence& sequence);

// The scene a sequence is filmed in: base_scene(), with the sequence's target
// (when it has one) as a print on its surface.
support::Scene evaluation_scene(const EvaluationSequence& sequence);

}  // namespace evaluation

#endif  // ORBWEAVE_TOOLS_EVALUATE_EVALUATION_SEQUENCES_H
