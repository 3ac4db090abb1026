/*
 * Builds the warning for a model with too few points; target_activation_line embeds the fragment
 * from few_points_to_track, which alone tests the threshold.
 */
#include "targets/points_to_track.h"

namespace slam {

std::string few_points_to_track(int points) {
  // The minimum itself passes: 40 points return empty, 39 return the text.
  if (points >= kMinPointsToTrack) return std::string();
  return "gives " + std::to_string(points) + " points to track, fewer than the " +
         std::to_string(kMinPointsToTrack) +
         " a target needs: such a target is usually not found, whatever its width in the frames, and where it is "
         "found its pose may wander";
}

std::string target_activation_line(const std::string& name, int width, int height, int points) {
  const std::string few = few_points_to_track(points);
  if (few.empty()) return few;
  // The fragment starts with its verb and ends without punctuation, so it must follow "its model"
  // and precede the semicolon.
  return "Image target \"" + name + "\": its model, " + std::to_string(width) + "x" + std::to_string(height) +
         " pixels, " + few + "; make it again at a larger width (make_target_model names the width that gives " +
         std::to_string(kMinPointsToTrack) + ")";
}

}  // namespace slam
