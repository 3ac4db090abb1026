// The homography tracker on images with a known homography: an exact pixel
// shift of a texture, a rendered walk over a textured plane, and homographies
// that predict nothing usable.
#include "slam/tracking/homography_tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "tools/scene/photo.h"
#include "tools/scene/scene.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/sequence.h"
#include "tools/scene/texture.h"

namespace {

using TooN::makeVector;
typedef boost::shared_ptr<SIFT::Pyramid> PyramidPtr;

const int kWidth = 320, kHeight = 240;

// Pyramids of two crops of one texture, the second showing the first's content
// moved by (dx, dy) pixels.
struct ShiftedPair {
  ShiftedPair(int dx, int dy) {
    const int margin = 24;
    vision::Image<unsigned char> texture(kWidth + 2 * margin, kHeight + 2 * margin);
    support::fill_texture(texture, 17);
    reference = crop(texture, margin, margin);
    shifted = crop(texture, margin - dx, margin - dy);
  }
  static PyramidPtr crop(const vision::Image<unsigned char>& texture, int left, int top) {
    vision::Image<unsigned char> image(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) image(x, y) = texture(left + x, top + y);
    PyramidPtr pyramid = boost::make_shared<SIFT::Pyramid>();
    pyramid->set_image(image);
    return pyramid;
  }
  PyramidPtr reference, shifted;
};

TooN::Matrix<3> normalised(const TooN::Matrix<3>& h) { return h / h[2][2]; }

double largest_difference(const TooN::Matrix<3>& a, const TooN::Matrix<3>& b) {
  double worst = 0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a[r][c] - b[r][c]));
  return worst;
}

// A fresh tracker starts on its first frame and tracks every start corner in
// place, all flagged; the pairs are each start corner with itself.
TEST(HomographyTracker, FirstFrameStartsAndTracksInPlace) {
  support::ScopedBaseConfig config;
  const vision::CameraModel camera = support::scene_camera(kWidth, kHeight);
  const ShiftedPair images(0, 0);
  slam::HomographyTracker tracker;
  EXPECT_FALSE(tracker.get_reference_image());
  tracker.track(images.reference, camera);
  EXPECT_EQ(tracker.get_reference_image(), images.reference);
  const int n = tracker.num_tracked();
  EXPECT_GT(n, 50);
  EXPECT_LE(n, 150);
  EXPECT_EQ(tracker.tracked_flags(), std::vector<bool>(n, true));
  EXPECT_EQ(largest_difference(tracker.homography(), TooN::Identity), 0.0);
  EXPECT_EQ(tracker.residual_scale(), 0.0);
  const std::vector<slam::HomographyTracker::CornerPair>& pairs = tracker.correspondences();
  ASSERT_EQ(static_cast<int>(pairs.size()), n);
  for (size_t k = 0; k < pairs.size(); ++k) {
    EXPECT_EQ(tracker.tracked_indices()[k], k);
    EXPECT_EQ(pairs[k].first.x, pairs[k].second.x);
    EXPECT_EQ(pairs[k].first.level, pairs[k].second.level);
    const slam::HomographyTracker::TrackedCorner& record = tracker.tracked_corners()[k];
    const double s = std::ldexp(1.0, pairs[k].first.level);
    EXPECT_EQ(record.first, record.second);
    EXPECT_EQ(record.first_weight, 1 / s);
    EXPECT_DOUBLE_EQ(record.error_scale, 1 / (s * std::sqrt(2.0)));
  }
  // Start corners are spread: no two of one level closer than 8 level pixels
  // in both directions.
  for (size_t a = 0; a < pairs.size(); ++a)
    for (size_t b = a + 1; b < pairs.size(); ++b) {
      const SIFT::DetectedCorner &p = pairs[a].first, &q = pairs[b].first;
      if (p.level == q.level) {
        EXPECT_FALSE(std::abs(p.x - q.x) < 7 && std::abs(p.y - q.y) < 7);
      }
    }
  tracker.reset();
  EXPECT_FALSE(tracker.get_reference_image());
  EXPECT_EQ(tracker.num_tracked(), 0);
  EXPECT_TRUE(tracker.correspondences().empty());
}

// Content moved by whole pixels under a pinhole camera is the homography
// [[1, 0, dx/f], [0, 1, dy/f], [0, 0, 1]]. Level-0 corners are found at the
// moved positions (within the rounding of the resampled template; coarser
// levels see a half-sampled shift, which is not exact, and the robust cut-off
// then counts many of them as outliers).
TEST(HomographyTracker, PixelShiftGivesTheTranslationHomography) {
  support::ScopedBaseConfig config;
  const vision::CameraModel camera = support::scene_camera(kWidth, kHeight);
  const int shifts[][2] = {{3, -2}, {-6, 4}, {7, 0}};
  for (const auto& shift : shifts) {
    SCOPED_TRACE(testing::Message() << "shift " << shift[0] << ", " << shift[1]);
    const ShiftedPair images(shift[0], shift[1]);
    slam::HomographyTracker tracker;
    tracker.track(images.reference, camera);
    const int started = tracker.num_tracked();
    tracker.track(images.shifted, camera);
    TooN::Matrix<3> expected = TooN::Identity;
    expected[0][2] = shift[0] / camera.fx;
    expected[1][2] = shift[1] / camera.fy;
    EXPECT_LT(largest_difference(normalised(tracker.homography()), expected), 1e-4);
    EXPECT_GT(tracker.num_tracked(), started * 3 / 4);
    int inliers = 0, level_zero = 0, exact = 0;
    for (bool flag : tracker.tracked_flags()) inliers += flag;
    const std::vector<slam::HomographyTracker::CornerPair>& pairs = tracker.correspondences();
    EXPECT_EQ(static_cast<int>(pairs.size()), inliers);
    for (const auto& pair : pairs) {
      if (pair.first.level != 0) continue;
      ++level_zero;
      exact += std::abs(pair.second.x - pair.first.x - shift[0]) < 0.05 &&
               std::abs(pair.second.y - pair.first.y - shift[1]) < 0.05;
    }
    EXPECT_GT(level_zero, 10);
    EXPECT_EQ(exact, level_zero);
    EXPECT_GT(tracker.residual_scale(), 0.0);
    EXPECT_LT(tracker.residual_scale(), 1e-8);
  }
}

// A textured plane (the floor) seen from about 1 m: over a walk of 15 cm with
// a few degrees of turn, the tracked homography stays within 5e-3 per entry of
// the true R + t·nᵀ/d (both scaled to H33 = 1), frame after frame.
TEST(HomographyTracker, FollowsARenderedPlane) {
  support::ScopedBaseConfig config;
  support::Scene plane;
  plane.add_floor_tile(support::load_photo("coffee.png"), 0, 0, 1.6);
  const support::Sequence walk = support::Sequence::from_trajectory(
      plane, support::sequence_camera(), 30, [](double t) {
        const double s = t / 1.0;  // 0 .. ~1 over the walk
        const TooN::Vector<3> eye = makeVector(0.15 * s, -0.35 + 0.05 * s, 0.95);
        const TooN::Vector<3> target = makeVector(0.05 * std::sin(3 * s), 0.04 * s, 0.0);
        return support::scene_look_at(eye, target);
      });
  const TooN::SE3<double> reference = walk.frame(0).pose;
  const TooN::Vector<3> normal = reference.get_rotation() * makeVector(0.0, 0.0, 1.0);
  const double distance = normal * reference.get_translation();
  slam::HomographyTracker tracker;
  tracker.track(walk.pyramid(0), walk.camera());
  double worst = 0;
  for (int k = 1; k < walk.size(); ++k) {
    tracker.track(walk.pyramid(k), walk.camera());
    const TooN::SE3<double> relative = walk.frame(k).pose * reference.inverse();
    const TooN::Matrix<3> truth = relative.get_rotation().get_matrix() +
                                  relative.get_translation().as_col() * normal.as_row() / distance;
    worst = std::max(worst, largest_difference(normalised(tracker.homography()), normalised(truth)));
    ASSERT_GE(tracker.num_tracked(), 50) << "frame " << k;
  }
  EXPECT_LT(worst, 5e-3);
  // The walk's end lies 15 cm and a few degrees from its start.
  EXPECT_GT(TooN::norm((walk.frame(walk.size() - 1).pose * reference.inverse()).ln()), 0.1);
}

// A false match that leads a corner away: for three frames the corner's own
// neighbourhood is blanked and a copy of it stands 6, 12 and 18 pixels to
// the right (each within the 7-pixel window of where the last one stood),
// then the scene is as it was. The copy is an outlier of the homography,
// which every other corner pins to the identity, and the corner is found in
// its place, an inlier, from the first frame it is back. Searched only where
// its false matches had moved it, the window stayed 18 pixels away and never
// found the corner again.
TEST(HomographyTracker, AFalseMatchDoesNotLeadTheCornerAway) {
  support::ScopedBaseConfig config;
  const vision::CameraModel camera = support::scene_camera(kWidth, kHeight);
  const ShiftedPair images(0, 0);
  const vision::ImageSlice<unsigned char>& original = images.reference->levels[0].image;
  slam::HomographyTracker tracker;
  tracker.track(images.reference, camera);
  // A level-0 start corner with room for the copies on its right.
  const std::vector<slam::HomographyTracker::CornerPair>& starts = tracker.correspondences();
  int chosen = -1;
  for (size_t k = 0; k < starts.size() && chosen < 0; ++k) {
    const SIFT::DetectedCorner& c = starts[k].first;
    if (c.level == 0 && c.x > 30 && c.x < kWidth - 60 && c.y > 30 && c.y < kHeight - 30) chosen = static_cast<int>(k);
  }
  ASSERT_GE(chosen, 0);
  const int cx = static_cast<int>(starts[chosen].first.x), cy = static_cast<int>(starts[chosen].first.y);
  std::mt19937 random(5);
  std::uniform_int_distribution<int> noise(-2, 2);
  const auto frame = [&](int copy_shift) {
    vision::Image<unsigned char> image(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) image(x, y) = original(x, y);
    if (copy_shift > 0) {
      for (int y = cy - 6; y < cy + 6; ++y)
        for (int x = cx - 6; x < cx + 6; ++x) image(x, y) = 128;
      for (int y = cy - 6; y < cy + 6; ++y)
        for (int x = cx - 6; x < cx + 6; ++x) image(x + copy_shift, y) = original(x, y);
    }
    // A camera's noise, so that the refinement's residuals have a scale.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) image(x, y) = static_cast<unsigned char>(std::clamp(image(x, y) + noise(random), 0, 255));
    PyramidPtr pyramid = boost::make_shared<SIFT::Pyramid>();
    pyramid->set_image(image);
    return pyramid;
  };
  // Where the corner was found in the last frame, if it was an inlier.
  const auto found = [&]() -> boost::optional<TooN::Vector<2> > {
    for (int r = 0; r < tracker.num_tracked(); ++r) {
      if (static_cast<int>(tracker.tracked_indices()[r]) != chosen || !tracker.tracked_flags()[r]) continue;
      const TooN::Vector<3>& ray = tracker.tracked_corners()[r].second;
      return camera.project(makeVector(ray[0] / ray[2], ray[1] / ray[2], 1.0));
    }
    return boost::none;
  };
  for (const int shift : {6, 12, 18}) {
    tracker.track(frame(shift), camera);
    EXPECT_FALSE(found()) << "copy " << shift << " pixels away";
  }
  for (int k = 0; k < 3; ++k) {
    tracker.track(frame(0), camera);
    EXPECT_LT(largest_difference(normalised(tracker.homography()), TooN::Identity), 1e-3);
    const boost::optional<TooN::Vector<2> > position = found();
    ASSERT_TRUE(position) << "frame " << k << " after the copies";
    EXPECT_LT(TooN::norm(*position - makeVector(starts[chosen].first.x, starts[chosen].first.y)), 0.1);
  }
}

// The second window, at the homography's place: searched when the corner's
// deviation from the homography puts its first window more than half a
// window (in the search level's pixels) away from there, and its match taken
// when it is better than the first window's, also when the first window found
// one. A start corner of level 0 (searched on level 0) and one of level 1
// (searched on level 1, whose pixels are two of level 0) learn a deviation
// in one frame, where their neighbourhood stands moved to the right (a copy,
// the place itself blanked); in the next, the corner stands to the left of
// the homography's place, beyond the window of its deviation, with or without
// a noisy copy (a worse match) where the deviation puts it.
TEST(HomographyTracker, TheSecondWindowAtTheHomographysPlace) {
  support::ScopedBaseConfig config;
  const vision::CameraModel camera = support::scene_camera(kWidth, kHeight);
  const ShiftedPair images(0, 0);
  const vision::ImageSlice<unsigned char>& original = images.reference->levels[0].image;
  struct Case {
    const char* name;
    int level;         // the start corner's
    int deviation;     // level-0 pixels to the right, learned in the first frame
    int corner;        // where the corner stands in the second frame (level-0 pixels)
    bool decoy;        // a noisy copy where the deviation puts the corner
    bool found;        // whether it is found where it stands
  };
  const Case cases[] = {
      {"level 0, 7 of 7 pixels off, nothing in the first window", 0, 7, -2, false, true},
      {"level 0, 7 of 7 pixels off, a worse match in the first window", 0, 7, -2, true, true},
      {"level 1, 3 of 7 pixels off: the first window alone", 1, 6, -12, false, false},
      {"level 1, 4 of 7 pixels off", 1, 8, -12, false, true},
      {"level 1, 4 of 7 pixels off, a worse match in the first window", 1, 8, -12, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slam::HomographyTracker tracker;
    tracker.track(images.reference, camera);
    // A start corner of the level with room around it; its level-0 position.
    const std::vector<slam::HomographyTracker::CornerPair>& starts = tracker.correspondences();
    int chosen = -1;
    double X = 0, Y = 0;
    for (size_t k = 0; k < starts.size() && chosen < 0; ++k) {
      const SIFT::DetectedCorner& s = starts[k].first;
      X = SIFT::level_coordinate(s.x, s.level, 0);
      Y = SIFT::level_coordinate(s.y, s.level, 0);
      if (s.level == c.level && X > 60 && X < kWidth - 60 && Y > 40 && Y < kHeight - 40) chosen = static_cast<int>(k);
    }
    ASSERT_GE(chosen, 0);
    // The moved neighbourhood: a square of even bounds, so that level 1 sees
    // it moved by half the (even) shift, exactly.
    const int half = c.level == 0 ? 5 : 12;
    const int left = (static_cast<int>(X) - half) & ~1, top = (static_cast<int>(Y) - half) & ~1;
    std::mt19937 random(5);
    std::uniform_int_distribution<int> camera_noise(-2, 2), decoy_noise(-24, 24);
    const auto frame = [&](int corner, int decoy) {
      vision::Image<unsigned char> image(kWidth, kHeight);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) image(x, y) = original(x, y);
      for (int y = top; y < top + 2 * half; ++y)
        for (int x = left; x < left + 2 * half; ++x) image(x, y) = 128;
      // The corner's copy last: a decoy's square may reach into its square,
      // not into its patch.
      for (int y = top; y < top + 2 * half && decoy != 0; ++y)
        for (int x = left; x < left + 2 * half; ++x)
          image(x + decoy, y) = static_cast<unsigned char>(std::clamp(original(x, y) + decoy_noise(random), 0, 255));
      for (int y = top; y < top + 2 * half; ++y)
        for (int x = left; x < left + 2 * half; ++x) image(x + corner, y) = original(x, y);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          image(x, y) = static_cast<unsigned char>(std::clamp(image(x, y) + camera_noise(random), 0, 255));
      PyramidPtr pyramid = boost::make_shared<SIFT::Pyramid>();
      pyramid->set_image(image);
      return pyramid;
    };
    // Where the chosen corner was found in the last frame (level-0 pixels).
    const auto found = [&]() -> boost::optional<TooN::Vector<2> > {
      for (int r = 0; r < tracker.num_tracked(); ++r) {
        if (static_cast<int>(tracker.tracked_indices()[r]) != chosen) continue;
        const TooN::Vector<3>& ray = tracker.tracked_corners()[r].second;
        return camera.project(makeVector(ray[0] / ray[2], ray[1] / ray[2], 1.0));
      }
      return boost::none;
    };
    tracker.track(frame(c.deviation, 0), camera);
    const boost::optional<TooN::Vector<2> > learned = found();
    ASSERT_TRUE(learned);
    ASSERT_LT(TooN::norm(*learned - makeVector(X + c.deviation, Y)), 0.5);
    ASSERT_LT(largest_difference(normalised(tracker.homography()), TooN::Identity), 1e-3);
    tracker.track(frame(c.corner, c.decoy ? c.deviation : 0), camera);
    const boost::optional<TooN::Vector<2> > position = found();
    const bool where_it_stands = position && TooN::norm(*position - makeVector(X + c.corner, Y)) < 0.5;
    EXPECT_EQ(where_it_stands, c.found) << (position ? *position : makeVector(-1.0, -1.0)) << " for "
                                        << makeVector(X + c.corner, Y);
    if (c.decoy) {
      EXPECT_TRUE(position);
    }
  }
}

// Homographies that predict nothing usable (singular, not finite, sending
// everything far outside the frame or behind the camera) leave every corner
// untracked and the homography as it was, without undefined behaviour.
TEST(HomographyTracker, DegenerateHomographiesTrackNothing) {
  support::ScopedBaseConfig config;
  const vision::CameraModel camera = support::scene_camera(kWidth, kHeight);
  const ShiftedPair images(2, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<TooN::Matrix<3> > degenerate;
  degenerate.push_back(TooN::Zeros);
  TooN::Matrix<3> h = TooN::Identity;
  h[0][0] = nan;
  degenerate.push_back(h);
  h = TooN::Identity;
  h[1][2] = inf;
  degenerate.push_back(h);
  h = TooN::Identity;
  h[0][2] = 1e12;  // far outside the frame
  degenerate.push_back(h);
  h = TooN::Identity;
  h[1][2] = -3e9;
  degenerate.push_back(h);
  h = TooN::Identity;
  h[0][0] = 1e-12;  // collapses the x axis: the warp is singular
  degenerate.push_back(h);
  h = TooN::Ones;  // every point onto one point
  degenerate.push_back(h);
  h = TooN::Identity * 1e308;
  h[2][2] = 1e-308;  // the division overflows
  degenerate.push_back(h);
  for (size_t d = 0; d < degenerate.size(); ++d) {
    SCOPED_TRACE(testing::Message() << "homography " << d);
    slam::HomographyTracker tracker;
    tracker.start(images.reference, camera, degenerate[d]);
    tracker.track(images.shifted, camera);
    EXPECT_EQ(tracker.num_tracked(), 0);
    EXPECT_TRUE(tracker.tracked_flags().empty());
    EXPECT_EQ(tracker.residual_scale(), 0.0);
    EXPECT_TRUE(tracker.correspondences().empty());
  }
  // No frame at all is a failed frame; no reference leaves none.
  slam::HomographyTracker tracker;
  tracker.track(images.reference, camera);
  tracker.track(PyramidPtr(), camera);
  EXPECT_EQ(tracker.num_tracked(), 0);
  EXPECT_EQ(tracker.residual_scale(), 0.0);
  tracker.start(PyramidPtr(), camera, TooN::Identity);
  EXPECT_FALSE(tracker.get_reference_image());
  tracker.track(PyramidPtr(), camera);
  EXPECT_EQ(tracker.num_tracked(), 0);
}

// A frame with fewer than 4 matches clears the flags and the residual scale
// and keeps the homography; a zoom by 2 is searched one level up.
TEST(HomographyTracker, FailedFramesKeepTheHomographyAndZoomsChangeLevel) {
  support::ScopedBaseConfig config;
  const vision::CameraModel camera = support::scene_camera(kWidth, kHeight);
  const ShiftedPair images(4, 0);
  slam::HomographyTracker tracker;
  tracker.track(images.reference, camera);
  tracker.track(images.shifted, camera);
  const TooN::Matrix<3> tracked = tracker.homography();
  {
    support::ScopedConfig strict("slam.homography_tracker.ssd_threshold", "-1");
    tracker.track(images.shifted, camera);
  }
  EXPECT_EQ(tracker.num_tracked(), 0);
  EXPECT_EQ(tracker.residual_scale(), 0.0);
  EXPECT_EQ(largest_difference(tracker.homography(), tracked), 0.0);

  // The floor from 1 m and from 0.5 m: twice the size.
  support::Scene plane;
  plane.add_floor_tile(support::load_photo("coffee.png"), 0, 0, 1.6);
  const TooN::Vector<3> eye = makeVector(0.0, -0.3, 0.95);
  const TooN::SE3<double> far = support::scene_look_at(eye, TooN::Zeros);
  const TooN::SE3<double> near = support::scene_look_at(eye * 0.5, TooN::Zeros);
  const PyramidPtr far_frame = support::render_pyramid(plane, far, camera);
  const PyramidPtr near_frame = support::render_pyramid(plane, near, camera);
  const TooN::SE3<double> relative = near * far.inverse();
  const TooN::Vector<3> normal = far.get_rotation() * makeVector(0.0, 0.0, 1.0);
  const TooN::Matrix<3> truth = relative.get_rotation().get_matrix() +
                                relative.get_translation().as_col() * normal.as_row() / (normal * far.get_translation());
  slam::HomographyTracker zoom;
  zoom.start(far_frame, camera, truth);
  zoom.track(near_frame, camera);
  ASSERT_GT(zoom.num_tracked(), 30);
  // Searched one level above the template's (which stays the start corner's).
  int level_up = 0;
  for (const auto& record : zoom.tracked_corners()) level_up += record.second_weight == record.first_weight / 2;
  EXPECT_GT(level_up, zoom.num_tracked() * 8 / 10);
  EXPECT_LT(largest_difference(normalised(zoom.homography()), normalised(truth)), 1e-2);
}

}  // namespace
