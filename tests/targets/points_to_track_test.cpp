#include "targets/points_to_track.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// A model is named below 40 points to track, and only there; the kit's line
// at activation names the target, the model's size and what to do.
TEST(PointsToTrack, AModelWithTooFewIsNamedWithWhatHappensAndWhatToDo) {
  const std::string few =
      "gives 39 points to track, fewer than the 40 a target needs: such a target is usually not found, whatever "
      "its width in the frames, and where it is found its pose may wander";
  EXPECT_EQ(slam::few_points_to_track(39), few);
  EXPECT_EQ(slam::target_activation_line("box", 110, 76, 39),
            "Image target \"box\": its model, 110x76 pixels, " + few +
                "; make it again at a larger width (make_target_model names the width that gives 40)");
  for (const int points : {40, 41, 1000}) {
    EXPECT_EQ(slam::few_points_to_track(points), "") << points;
    EXPECT_EQ(slam::target_activation_line("box", 110, 76, points), "") << points;
  }
  EXPECT_NE(slam::few_points_to_track(0).find("gives 0 points to track"), std::string::npos);
}

}  // namespace
