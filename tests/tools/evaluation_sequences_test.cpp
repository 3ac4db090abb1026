#include "tools/evaluate/evaluation_sequences.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include <TooN/LU.h>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tools/scene/geometry_checks.h"
#include "tools/scene/photo.h"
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

// The pan: standing in the table's room, the camera turns from side to side
// by ±32 degrees and up and down by ±8 degrees about 25 degrees below the
// horizon while its centre stays within a few centimetres of where it
// started, and every frame sees the room's photographs (the table, the floor,
// the walls), not the empty background. Its runs are judged by the pan's own
// goals.
TEST(EvaluationSequences, ThePanTurnsMuchAndMovesLittleOverTheRoom) {
  const vision::CameraModel camera = support::device_camera("x86_64", evaluation::kVideoWidth,
                                                            evaluation::kVideoHeight);
  for (const unsigned seed : {0u, 2u}) {
    const evaluation::EvaluationSequence sequence = evaluation::evaluation_sequence("pan", seed);
    ASSERT_EQ(sequence.poses.size(), 360u);
    EXPECT_EQ(sequence.start_frame, 5);
    EXPECT_EQ(sequence.first_pose_goal, 120);
    EXPECT_EQ(sequence.largest_error_goal_mm, 50);
    const support::Scene& scene = evaluation::base_scene(sequence);
    const TooN::Vector<3> start = sequence.poses[0].inverse().get_translation();
    double lowest_heading = 0, highest_heading = 0, lowest_pitch = 90, highest_pitch = 0, farthest = 0;
    for (std::size_t k = 0; k < sequence.poses.size(); ++k) {
      // The optical axis in the world: heading from +y towards +x, pitch below the horizon.
      const TooN::Vector<3> axis = sequence.poses[k].get_rotation().inverse() * TooN::makeVector(0.0, 0.0, 1.0);
      const double heading = std::atan2(axis[0], axis[1]) * 180 / M_PI;
      const double pitch = -std::asin(axis[2]) * 180 / M_PI;
      lowest_heading = std::min(lowest_heading, heading);
      highest_heading = std::max(highest_heading, heading);
      lowest_pitch = std::min(lowest_pitch, pitch);
      highest_pitch = std::max(highest_pitch, pitch);
      farthest = std::max(farthest, TooN::norm(sequence.poses[k].inverse().get_translation() - start));
      if (k % 15 != 0) continue;
      int seen = 0, rays = 0;
      for (int y = 20; y < evaluation::kVideoHeight; y += 40)
        for (int x = 20; x < evaluation::kVideoWidth; x += 40) {
          TooN::Vector<3> point, normal;
          int plane = -1;
          ++rays;
          seen += scene.point_at(sequence.poses[k], camera, TooN::makeVector(x, y), point, normal, plane);
        }
      EXPECT_EQ(seen, rays) << "seed " << seed << ", frame " << k;
    }
    EXPECT_NEAR(lowest_heading, -32, 1.5) << "seed " << seed;
    EXPECT_NEAR(highest_heading, 32, 1.5) << "seed " << seed;
    EXPECT_NEAR(lowest_pitch, 17, 1.5) << "seed " << seed;
    EXPECT_NEAR(highest_pitch, 33, 1.5) << "seed " << seed;
    EXPECT_GT(farthest, 0.04) << "seed " << seed;
    EXPECT_LT(farthest, 0.08) << "seed " << seed;
  }
}

// Whether the point lies under or in the board of a surface scene: the ray
// up from it meets the board's rectangle at or above it.
bool under_board(const support::SurfaceDraw& draw, const TooN::Vector<3>& point) {
  const support::SlopeBoard& board = draw.board;
  const TooN::Vector<3> up = support::world_up();
  const double t = (board.centre - point) * board.normal / (up * board.normal);
  if (t < -0.003) return false;
  const TooN::Vector<3> hit = point + t * up - board.centre;
  const TooN::Vector<3> along = board.normal ^ board.x_axis;
  return std::fabs(hit * board.x_axis) <= 0.5 * draw.width && std::fabs(hit * along) <= 0.5 * draw.length;
}

// The surface family: every slot draws another scene for another seed, its
// board within the stated ranges (the slot's tenth of 0 to 60 degrees, 0.45
// to 1.3 m by 0.4 to 1.0 m, turned by at most 12 degrees), on the desk or on
// the floor in front of it, no box in it or under it; the path starts still
// and then moves sideways, stays in the room in front of the board's face
// and keeps the board in view (a quarter of the first frame, a tenth of
// every later one); and the surfaces the run is judged against hold the
// board with its true normal.
TEST(EvaluationSequences, TheSurfaceFamilyDrawsAnotherSceneInRangeForEverySeed) {
  const vision::CameraModel camera = support::device_camera("x86_64", evaluation::kVideoWidth,
                                                            evaluation::kVideoHeight);
  const std::vector<std::string>& names = evaluation::surface_family_names();
  ASSERT_EQ(names.size(), static_cast<std::size_t>(support::kSurfaceSlots));
  int on_floor = 0, orbits = 0;
  for (int slot = 1; slot <= support::kSurfaceSlots; ++slot) {
    EXPECT_EQ(names[slot - 1], "surface" + std::to_string(slot));
    double slopes[2];
    for (const unsigned seed : {1u, 2u}) {
      const std::string label = names[slot - 1] + "-" + std::to_string(seed);
      const support::SurfaceDraw draw = support::surface_draw(support::SurfaceSceneKey{slot, seed});
      slopes[seed - 1] = draw.slope_degrees;
      EXPECT_GE(draw.slope_degrees, 6.0 * (slot - 1)) << label;
      EXPECT_LE(draw.slope_degrees, 6.0 * slot) << label;
      EXPECT_LE(std::fabs(draw.yaw_degrees), 12.0) << label;
      EXPECT_TRUE(draw.width >= 0.45 && draw.width <= 1.3) << label;
      EXPECT_TRUE(draw.length >= 0.4 && draw.length <= 1.0) << label;
      EXPECT_LE(draw.boxes.size(), 3u) << label;
      const support::SlopeBoard& board = draw.board;
      EXPECT_NEAR(TooN::norm(board.normal), 1, 1e-9) << label;
      EXPECT_NEAR(std::acos(board.normal[2]) * 180 / M_PI, draw.slope_degrees, 1e-6) << label;
      EXPECT_LT(board.normal[1], 1e-9) << label;  // facing the camera's side (−y)
      // The lower corners on the desk top, or the whole board in front of the desk on the floor.
      const TooN::Vector<3> along = board.normal ^ board.x_axis;  // up the slope
      for (const double side : {-0.5, 0.5}) {
        const TooN::Vector<3> lower = board.centre + side * draw.width * board.x_axis - 0.5 * draw.length * along;
        const TooN::Vector<3> upper = lower + draw.length * along;
        if (draw.on_floor) {
          EXPECT_NEAR(lower[2], 0.005, 1e-9) << label;
          EXPECT_LT(std::max(lower[1], upper[1]), -0.6) << label;
        } else {
          EXPECT_NEAR(lower[2], 0.755, 1e-9) << label;
          EXPECT_LE(std::fabs(lower[0]), 0.8) << label;
          EXPECT_GE(lower[1], -0.6) << label;
        }
      }
      on_floor += draw.on_floor;
      // No box in the board or under it: its corners and the middle of its faces.
      for (const support::SurfaceBox& box : draw.boxes) {
        const TooN::Vector<3> w = TooN::makeVector(std::cos(box.yaw), std::sin(box.yaw), 0.0);
        const TooN::Vector<3> d = TooN::makeVector(-std::sin(box.yaw), std::cos(box.yaw), 0.0);
        for (double a = -0.5; a <= 0.5; a += 0.25)
          for (double b = -0.5; b <= 0.5; b += 0.25)
            for (const double h : {0.0, box.height}) {
              const TooN::Vector<3> point =
                  TooN::makeVector(box.x, box.y, 0.75 + h) + a * box.width * w + b * box.depth * d;
              EXPECT_FALSE(under_board(draw, point)) << label;
              EXPECT_LE(std::max(std::fabs(point[0]) - 0.8, std::fabs(point[1]) - 0.6), 1e-9) << label;
            }
      }

      const evaluation::EvaluationSequence sequence = evaluation::evaluation_sequence(names[slot - 1], seed);
      ASSERT_EQ(sequence.poses.size(), 180u) << label;
      EXPECT_EQ(sequence.start_frame, 5) << label;
      EXPECT_FALSE(sequence.description.empty()) << label;
      orbits += sequence.description.find("orbit") != std::string::npos;
      bool has_board = false, has_desk = false;
      for (const evaluation::EvaluationSurfaceOption& option : sequence.surface_options) {
        if (option.name == "desk") has_desk = std::fabs(option.point[2] - 0.75) < 1e-9 && option.normal[2] == 1;
        if (option.name != "board") continue;
        has_board = TooN::norm(option.normal - board.normal) < 1e-9 &&
                    std::fabs((option.point - board.centre) * board.normal) < 1e-9;
      }
      EXPECT_TRUE(has_board) << label;
      EXPECT_TRUE(has_desk) << label;
      std::vector<support::RealSurface> surfaces;
      const support::Scene& scene = support::surface_scene(support::SurfaceSceneKey{slot, seed}, &surfaces);
      EXPECT_EQ(&scene, &evaluation::base_scene(sequence)) << label;
      int board_plane = -1;
      for (const support::RealSurface& surface : surfaces)
        if (surface.name == "board") board_plane = surface.plane;
      ASSERT_GE(board_plane, 0) << label;
      // Each box's top and four sides are listed, each on a rendered face
      // that faces the same way.
      int box_faces = 0;
      for (const support::RealSurface& surface : surfaces) {
        if (surface.name != "box-top" && surface.name != "box-side") continue;
        ++box_faces;
        bool rendered = false;
        for (std::size_t k = 0; k < scene.planes.size() && !rendered; ++k) {
          const support::TexturedPlane& face = scene.planes[k];
          const TooN::Vector<3> middle = face.point_at(0.5 * face.texture->width, 0.5 * face.texture->height);
          rendered = TooN::norm(scene.outward_normals[k] - surface.normal) < 1e-9 &&
                     std::fabs((middle - surface.point) * surface.normal) < 0.003;
        }
        EXPECT_TRUE(rendered) << label << ", " << surface.name;
      }
      EXPECT_EQ(box_faces % 5, 0) << label;
      // Rendered from the side the camera sees it from.
      EXPECT_LT(TooN::norm(scene.outward_normals[board_plane] - board.normal), 1e-9) << label;
      const auto centre = [&](int k) { return TooN::Vector<3>(sequence.poses[k].inverse().get_translation()); };
      // Still for 0.5 s (the hand's tremor only), then under way sideways.
      EXPECT_LT(TooN::norm(centre(14) - centre(0)), 0.01) << label;
      EXPECT_GT(TooN::norm(centre(75) - centre(0)), 0.08) << label;
      for (std::size_t k = 0; k < sequence.poses.size(); k += 30) {
        const TooN::Vector<3> eye = centre(static_cast<int>(k));
        EXPECT_TRUE(std::fabs(eye[0]) < 1.9 && std::fabs(eye[1]) < 1.9 && eye[2] < 1.9) << label << ", frame " << k;
        EXPECT_GT((eye - board.centre) * board.normal, 0.2) << label << ", frame " << k;
        int rays = 0, on_board = 0;
        for (int y = 20; y < evaluation::kVideoHeight; y += 40)
          for (int x = 20; x < evaluation::kVideoWidth; x += 40) {
            TooN::Vector<3> point, normal;
            int plane = -1;
            ++rays;
            if (scene.point_at(sequence.poses[k], camera, TooN::makeVector(x, y), point, normal, plane))
              on_board += plane == board_plane;
          }
        EXPECT_GE(on_board, k == 0 ? rays / 4 : rays / 10) << label << ", frame " << k;
      }
    }
    EXPECT_NE(slopes[0], slopes[1]) << names[slot - 1];
  }
  // Of twenty draws, some on the floor and some orbits, most not.
  EXPECT_TRUE(on_floor >= 1 && on_floor <= 10) << on_floor;
  EXPECT_TRUE(orbits >= 1 && orbits <= 12) << orbits;
}

// The print's extent in one row or column of an off-axis photograph: the
// first and last pixel brighter than the background (the print is white).
std::pair<int, int> print_extent(const support::TexturePtr& picture, int index, bool row) {
  const int length = row ? picture->width : picture->height;
  int first = -1, last = -1;
  for (int i = 0; i < length; ++i) {
    const int value = row ? (*picture)(i, index) : (*picture)(index, i);
    if (value <= 200) continue;
    if (first < 0) first = i;
    last = i;
  }
  return {first, last};
}

// An off-axis photograph of a white print 200 x 100 pixels: the print's edge
// nearer the camera comes out longer than the far one and the two sides stay
// mirror images; the print keeps its width where the camera looks, at its
// centre; and the picture is cut to the print's outline.
TEST(EvaluationSequences, AnOffAxisPhotographSeesTheNearEdgeLongerAndKeepsTheWidthAtTheCentre) {
  const support::TexturePtr white = boost::make_shared<vision::Image<unsigned char> >(200, 100);
  for (int y = 0; y < white->height; ++y)
    for (int x = 0; x < white->width; ++x) (*white)(x, y) = 255;
  for (const double degrees : {10.0, 25.0}) {
    SCOPED_TRACE(degrees);
    // About the image's x axis, the camera towards the bottom edge: the bottom
    // row is longer than the top one, centred on the same column.
    const support::TexturePtr tilted = support::offaxis_photograph(white, 'x', degrees);
    const std::pair<int, int> top = print_extent(tilted, 1, true);
    const std::pair<int, int> bottom = print_extent(tilted, tilted->height - 2, true);
    EXPECT_LT(top.second - top.first + 10, bottom.second - bottom.first);
    EXPECT_NEAR(top.first + top.second, bottom.first + bottom.second, 2);
    EXPECT_LE(bottom.first, 2);
    EXPECT_GE(bottom.second, tilted->width - 3);
    // The row through the print's centre keeps its 200 pixels: the camera
    // turned about that row sees it at the distance of the head-on view.
    int centre_row = -1;
    for (int y = 0; y < tilted->height && centre_row < 0; ++y) {
      const std::pair<int, int> extent = print_extent(tilted, y, true);
      if (extent.second - extent.first + 1 >= 200) centre_row = y;
    }
    ASSERT_GE(centre_row, 0);
    const std::pair<int, int> middle = print_extent(tilted, centre_row, true);
    EXPECT_NEAR(middle.second - middle.first + 1, 200, 2);
    // The corners beyond the far edge show the background.
    EXPECT_EQ(static_cast<int>((*tilted)(0, 0)), static_cast<int>(support::Scene::kBackground));

    // About the y axis, the camera towards the right edge: the right column is
    // longer than the left one.
    const support::TexturePtr turned = support::offaxis_photograph(white, 'y', degrees);
    const std::pair<int, int> left = print_extent(turned, 1, false);
    const std::pair<int, int> right = print_extent(turned, turned->width - 2, false);
    EXPECT_LT(left.second - left.first + 5, right.second - right.first);
    EXPECT_NEAR(left.first + left.second, right.first + right.second, 2);
  }
  EXPECT_THROW(support::offaxis_photograph(white, 'z', 10), std::invalid_argument);
  EXPECT_THROW(support::offaxis_photograph(white, 'x', 85), std::invalid_argument);
}

// The turned view sees the print smaller than the other still views (its
// width about 206 of the 640 pixels, two thirds of what it spans from
// 0.65 m), its edges turned 25 degrees in the image, and the camera 10 degrees
// off its normal.
TEST(EvaluationSequences, TheTurnedViewSeesThePrintSmallerAndTurned) {
  const vision::CameraModel camera = support::device_camera("x86_64", evaluation::kVideoWidth,
                                                            evaluation::kVideoHeight);
  const evaluation::EvaluationSequence turned = evaluation::evaluation_sequence("turned", 1);
  const evaluation::EvaluationTarget& print = turned.target;
  ASSERT_EQ(turned.poses.size(), 150u);
  EXPECT_EQ(support::pose_distance(turned.poses.front(), turned.poses.back()), 0);
  const TooN::SE3<double>& pose = turned.poses[0];
  const TooN::Vector<3> down_image = print.x_axis ^ print.normal;
  const auto pixel = [&](double x, double z) {
    return camera.project(pose * (print.centre + x * print.x_axis + z * down_image));
  };
  // The print's centre line across, from its left edge to its right edge.
  const TooN::Vector<2> across = pixel(print.width / 2, 0) - pixel(-print.width / 2, 0);
  EXPECT_NEAR(TooN::norm(across), 206, 3);
  EXPECT_NEAR(std::abs(std::atan2(across[1], across[0])) * 180 / M_PI, 25, 1);
  EXPECT_LT(TooN::norm(pixel(0, 0) - TooN::makeVector(camera.cx, camera.cy)), 1);
  // 1.0 m from the print's centre, 10 degrees off its normal.
  const TooN::Vector<3> eye = -(pose.get_rotation().inverse() * pose.get_translation());
  EXPECT_NEAR(TooN::norm(eye - print.centre), 1.0, 1e-9);
  EXPECT_NEAR(std::acos(TooN::unit(eye - print.centre) * print.normal) * 180 / M_PI, 10, 1e-6);
}

// The off-axis photograph's homography says where the picture shows each
// pixel of the print: the picture there holds the print's grey value (a
// texture with detail everywhere, so a homography off by a pixel would not).
TEST(EvaluationSequences, AnOffAxisPhotographsHomographyFindsThePrintsPixels) {
  const support::TexturePtr print = support::load_photo("astronaut.png");
  for (const char axis : {'x', 'y'}) {
    SCOPED_TRACE(axis);
    const support::TexturePtr picture = support::offaxis_photograph(print, axis, 20);
    const TooN::Matrix<3> h = support::offaxis_homography(print, axis, 20);
    double error = 0, shifted = 0;
    int count = 0;
    for (int y = 20; y < print->height - 20; y += 17)
      for (int x = 20; x < print->width - 20; x += 17) {
        const TooN::Vector<2> at = support::apply_homography(h, TooN::makeVector(x, y));
        const double value = (*print)(x, y);
        error += std::abs(support::sample_bilinear(*picture, at[0], at[1]) - value);
        shifted += std::abs(support::sample_bilinear(*picture, at[0] + 1, at[1] + 1) - value);
        ++count;
      }
    EXPECT_LT(error / count, 0.5 * shifted / count);
  }
  EXPECT_THROW(support::offaxis_homography(print, 'z', 10), std::invalid_argument);
}

// The graffiti frame and its truth agree: graf1 carried into the frame by the
// truth's homography matches the frame better than with the homography off by
// one pixel either way, so the resize and crop of the frame and the matrix A
// of the truth describe the same pixels.
TEST(EvaluationSequences, TheGraffitiFrameMatchesGraf1WhereTheTruthPutsIt) {
  ASSERT_TRUE(std::filesystem::exists(evaluation::graffiti_folder() + "/H1to3p.xml"))
      << "OpenCV's sample data (Debian's opencv-doc, scripts/install-deps) is not installed";
  const support::TexturePtr frame = evaluation::graffiti_frame();
  ASSERT_EQ(frame->width, 640);
  ASSERT_EQ(frame->height, 480);
  const support::TexturePtr model = support::load_photo(evaluation::graffiti_folder() + "/graf1.png");
  const TooN::Matrix<3> to_model = TooN::LU<3>(evaluation::graffiti_homography()).get_inverse();
  // The correlation of the frame with graf1 seen through the homography
  // moved by (dx, dy) pixels in the frame.
  const auto correlation = [&](double dx, double dy) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    int n = 0;
    for (int y = 8; y < frame->height - 8; y += 2)
      for (int x = 8; x < frame->width - 8; x += 2) {
        const TooN::Vector<2> p = support::apply_homography(to_model, TooN::makeVector(x - dx, y - dy));
        if (!(p[0] >= 0 && p[1] >= 0 && p[0] <= model->width - 1 && p[1] <= model->height - 1)) continue;
        const double a = (*frame)(x, y), b = support::sample_bilinear(*model, p[0], p[1]);
        sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
        ++n;
      }
    return (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
  };
  const double aligned = correlation(0, 0);
  EXPECT_GT(aligned, 0.8);
  for (const TooN::Vector<2>& shift : {TooN::makeVector(1.0, 0.0), TooN::makeVector(-1.0, 0.0),
                                       TooN::makeVector(0.0, 1.0), TooN::makeVector(0.0, -1.0)})
    EXPECT_GT(aligned, correlation(shift[0], shift[1]) + 0.02) << shift;
  // The corners are graf1's outer pixel edges through the same homography.
  const std::array<TooN::Vector<2>, 4> corners = evaluation::graffiti_corners();
  const TooN::Vector<2> top_left = support::apply_homography(to_model, corners[0]);
  const TooN::Vector<2> bottom_right = support::apply_homography(to_model, corners[2]);
  EXPECT_LT(TooN::norm(top_left - TooN::makeVector(-0.5, -0.5)), 1e-6);
  EXPECT_LT(TooN::norm(bottom_right - TooN::makeVector(799.5, 639.5)), 1e-6);
}

}  // namespace
