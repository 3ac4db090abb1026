#include "tools/evaluate/evaluation_sequences.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "tools/scene/scene.h"

namespace {

// The walk around the table sees two levels of texture in every frame, the
// table top (with the tops of the things on it) and the floor around the
// table, each on at least a twelfth of the view, with the table in the
// middle of the view: the map it makes has the two levels.
TEST(EvaluationSequences, TheWalkAroundTheTableSeesTheTableTopAndTheFloorInEveryFrame) {
  const vision::CameraModel camera = support::device_camera("x86_64", evaluation::kVideoWidth,
                                                            evaluation::kVideoHeight);
  for (const unsigned seed : {0u, 3u}) {
    const evaluation::EvaluationSequence sequence = evaluation::evaluation_sequence("table", seed);
    ASSERT_EQ(sequence.poses.size(), 300u);
    EXPECT_EQ(sequence.start_frame, 5);
    const support::Scene& scene = evaluation::base_scene(sequence);
    for (std::size_t k = 0; k < sequence.poses.size(); k += 15) {
      int floor = 0, table = 0, rays = 0;
      for (int y = 20; y < evaluation::kVideoHeight; y += 40) {
        for (int x = 20; x < evaluation::kVideoWidth; x += 40) {
          TooN::Vector<3> point, normal;
          int plane = -1;
          ++rays;
          if (!scene.point_at(sequence.poses[k], camera, TooN::makeVector(x, y), point, normal, plane)) continue;
          if (normal[2] < 0.99) continue;  // a wall or a side face
          if (std::abs(point[2]) < 1e-6) ++floor;
          if (point[2] > 0.75 - 1e-6) ++table;  // the table top and the tops of the things on it
        }
      }
      EXPECT_GE(floor, rays / 12) << "seed " << seed << ", frame " << k;
      EXPECT_GE(table, rays / 12) << "seed " << seed << ", frame " << k;
      // The middle of the view falls on the table or on what stands on it.
      TooN::Vector<3> point, normal;
      int plane = -1;
      ASSERT_TRUE(scene.point_at(sequence.poses[k], camera, TooN::makeVector(320.0, 240.0), point, normal, plane));
      EXPECT_LT(std::hypot(point[0], point[1]), 0.5) << "seed " << seed << ", frame " << k;
      EXPECT_GT(point[2], 0.7) << "seed " << seed << ", frame " << k;
    }
  }
}

}  // namespace
