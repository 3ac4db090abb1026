// The camera paths of the tracking evaluation (scripts/evaluate): hand-held
// motions through the ground-truth scene (a floor papered with photographs,
// with photograph-faced boxes on it; see the scene's header for its axes),
// each beginning as a host session begins: the camera held still, the start
// request, then a sideways move for the two-view initialisation.
//
// A seed varies a sequence the way two takes by hand differ: a small tremor
// on every path and, in the blackout walk, how the camera moves while the
// lens is covered. Seed 0 is the plain path.
#ifndef ORBWEAVE_TOOLS_EVALUATE_EVALUATION_SEQUENCES_H
#define ORBWEAVE_TOOLS_EVALUATE_EVALUATION_SEQUENCES_H

#include <string>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>

namespace evaluation {

constexpr double kFrameRate = 30;
constexpr int kVideoWidth = 640;
constexpr int kVideoHeight = 480;

struct EvaluationSequence {
  std::string name;
  std::vector<TooN::SE3<double> > poses;  // world to camera, one per frame
  std::vector<bool> blank;                // frames of a covered lens
  int start_frame = 0;                    // the host asks for a start before this frame
  int blackout_begin = -1;                // first covered frame, -1 without
  int blackout_end = -1;                  // first frame after the cover
};

// The names evaluation_sequence() knows, in the order of the table.
const std::vector<std::string>& evaluation_sequence_names();

// The sequence `name` ("slow", "sweep", "fast", "orbit" or "blackout") for
// `seed`.
// Throws std::invalid_argument for another name.
EvaluationSequence evaluation_sequence(const std::string& name, unsigned seed);

}  // namespace evaluation

#endif  // ORBWEAVE_TOOLS_EVALUATE_EVALUATION_SEQUENCES_H
