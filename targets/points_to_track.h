// The points a detected image target is tracked by, and what the kit says of a
// model that gives too few of them.
//
// A target is tracked through its planar map (planar_map_handler.h), one point
// per corner of the model's image that the map keeps, and a detection is
// tracked from its own frame, which must find 15 of them. A model with few
// points is seldom tracked at all, whatever width the frames show the print
// at, and a pose held by that few points wanders: the box of OpenCV's
// photographs with models of 14 to 33 points, shown by a still camera in
// videos 256 to 1024 pixels wide, was not found at 20 of 28 video sizes (also
// where the frames showed it at the model's own width), and 2 of the 8 poses
// it was found with wandered 3 and 11 % of its width; its model of 40 points
// was found and held still wherever the frames showed it from 1.1 to 2.2
// times its width. make_target_model, which writes a model, and the kit,
// which activates one, name such a model in the same words.
//
// Stateless; any thread.
#ifndef ORBWEAVE_TARGETS_POINTS_TO_TRACK_H
#define ORBWEAVE_TARGETS_POINTS_TO_TRACK_H

#include <string>

namespace slam {

// The fewest points to track a target needs.
constexpr int kMinPointsToTrack = 40;

// What a model that gives `points` points to track means for its target, as
// the end of a sentence whose subject is the model: "gives 28 points to
// track, fewer than the 40 ...". Empty for kMinPointsToTrack or more.
std::string few_points_to_track(int points);

// The line said once when the target `name` is activated with a model of
// `width` x `height` pixels that gives `points` points to track (without a
// line end); empty for a model with enough points.
std::string target_activation_line(const std::string& name, int width, int height, int points);

}  // namespace slam

#endif  // ORBWEAVE_TARGETS_POINTS_TO_TRACK_H
