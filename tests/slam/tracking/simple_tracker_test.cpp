#include "slam/tracking/simple_tracker.h"

#include <cmath>
#include <limits>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tools/scene/texture.h"

namespace {

typedef boost::shared_ptr<SIFT::Pyramid> PyramidPtr;

PyramidPtr pyramid_of(const vision::ImageSlice<unsigned char>& image) {
  PyramidPtr pyramid = boost::make_shared<SIFT::Pyramid>();
  pyramid->set_image(image);
  return pyramid;
}

// A width x height window of a large texture whose top-left pixel is (left, top):
// windows at different offsets are exact shifts of one another.
class ShiftedTexture {
 public:
  ShiftedTexture() : texture_(400, 400) { support::fill_texture(texture_, 21); }

  vision::ImageSlice<unsigned char> view(int left, int top, int width = 256, int height = 192) const {
    return vision::ImageSlice<unsigned char>(width, height, texture_.stride,
                                             texture_.data + top * texture_.stride + left);
  }
  PyramidPtr window(int left, int top, int width = 256, int height = 192) const {
    return pyramid_of(view(left, top, width, height));
  }

 private:
  vision::Image<unsigned char> texture_;
};

// An exact shift of the frame moves every track by exactly the shift at its level.
TEST(SimpleTracker, ExactShiftMovesEveryTrackByTheShift) {
  const ShiftedTexture texture;
  const PyramidPtr reference = texture.window(64, 64);
  const PyramidPtr frame = texture.window(64 - 4, 64 + 4);  // content moves by (+4, −4)
  slam::SimpleTracker tracker;
  tracker.reset(reference);
  const SIFT::DetectedCorner corners[] = {
      {60, 50, 0, 1}, {120.5f, 90.25f, 0, 1}, {200, 140, 0, 1}, {40, 30, 1, 1}, {90, 70, 1, 1}, {30, 20, 2, 1},
  };
  for (const SIFT::DetectedCorner& c : corners) tracker.add_patch(c);
  ASSERT_EQ(tracker.tracks().size(), 6u);

  EXPECT_TRUE(tracker.track(*frame));
  ASSERT_EQ(tracker.tracks().size(), 6u);
  for (size_t i = 0; i < tracker.tracks().size(); ++i) {
    const slam::SimpleTracker::Track& t = tracker.tracks()[i];
    const float scale = std::ldexp(1.0f, -t.first.level);
    EXPECT_EQ(t.second.x, t.first.x + 4 * scale) << i;
    EXPECT_EQ(t.second.y, t.first.y - 4 * scale) << i;
    EXPECT_EQ(t.second.level, t.first.level);
  }
  // A second frame at the same place keeps every track where it is.
  EXPECT_TRUE(tracker.track(*frame));
  EXPECT_EQ(tracker.tracks()[0].second.x, tracker.tracks()[0].first.x + 4);
}

// A best match on the window's edge (here a shift of exactly 8 pixels, SSD 0)
// is no local minimum and removes the track.
TEST(SimpleTracker, MinimumOnTheWindowEdgeRemovesTheTrack) {
  const ShiftedTexture texture;
  slam::SimpleTracker tracker;
  tracker.reset(texture.window(64, 64));
  tracker.add_patch(SIFT::DetectedCorner(100, 80, 0, 1));
  EXPECT_FALSE(tracker.track(*texture.window(64 - 8, 64)));
  EXPECT_TRUE(tracker.tracks().empty());
  EXPECT_TRUE(tracker.patches().empty());
}

// The forward SSD limit: a block whose squared differences from the patch sum to
// 119999 is accepted, 120000 is not. The patch is a flat block of 100 on a 255
// background, so every other position (which includes background pixels) scores
// far worse and the backward check finds the start exactly.
TEST(SimpleTracker, ForwardSsdLimit) {
  struct Case {
    int a, b, c;  // differences of the found block: one pixel a, one b, 62 pixels c
    bool kept;
  } cases[] = {
      {81, 96, 41, true},    // 81² + 96² + 62·41² = 119999
      {80, 120, 40, false},  // 80² + 120² + 62·40² = 120000
  };
  for (const Case& c : cases) {
    vision::Image<unsigned char> reference(64, 64), frame(64, 64);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) reference(x, y) = frame(x, y) = 255;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        reference(26 + x, 26 + y) = 100;
        const int d = (x == 0 && y == 0) ? c.a : (x == 1 && y == 0) ? c.b : c.c;
        frame(29 + x, 28 + y) = static_cast<unsigned char>(100 + d);  // moved by (3, 2)
      }
    slam::SimpleTracker tracker;
    tracker.reset(pyramid_of(reference));
    tracker.add_patch(SIFT::DetectedCorner(30, 30, 0, 1));
    ASSERT_EQ(slam::SimpleTracker::patch_ssd(tracker.patches()[0], frame, 33, 32),
              c.a * c.a + c.b * c.b + 62 * c.c * c.c);
    EXPECT_EQ(tracker.track(*pyramid_of(frame)), c.kept) << c.a << " " << c.b << " " << c.c;
    ASSERT_EQ(tracker.tracks().size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(tracker.tracks()[0].second.x, 33);
      EXPECT_EQ(tracker.tracks()[0].second.y, 32);
    }
  }
}

// When the reference level leaves no room for any backward position, the
// backward check cannot object and a forward match keeps the track.
TEST(SimpleTracker, BackwardCheckWithoutRoomKeepsTheTrack) {
  vision::Image<unsigned char> reference(8, 40);
  support::fill_texture(reference, 3);
  slam::SimpleTracker tracker;
  tracker.reset(pyramid_of(reference));
  tracker.add_patch(SIFT::DetectedCorner(4, 20, 0, 1));
  ASSERT_EQ(tracker.tracks().size(), 1u);
  // The frame holds the patch's block around (10, 21), within the forward window.
  vision::Image<unsigned char> frame(40, 40);
  support::fill_texture(frame, 5);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) frame(6 + x, 17 + y) = reference(x, 16 + y);
  EXPECT_TRUE(tracker.track(*pyramid_of(frame)));
  ASSERT_EQ(tracker.tracks().size(), 1u);
  EXPECT_EQ(tracker.tracks()[0].second.x, 10);
  EXPECT_EQ(tracker.tracks()[0].second.y, 21);
}

// A rejected track is replaced by the last one, which is tracked next in the same
// call; rejecting the last track ends the loop.
TEST(SimpleTracker, RemovalMovesTheLastTrackIntoTheSlot) {
  const ShiftedTexture texture;
  slam::SimpleTracker tracker;
  tracker.reset(texture.window(64, 64));
  tracker.add_patch(SIFT::DetectedCorner(6, 100, 0, 1));    // lost
  tracker.add_patch(SIFT::DetectedCorner(100, 100, 0, 2));  // kept
  tracker.add_patch(SIFT::DetectedCorner(150, 60, 0, 3));   // kept, moved into slot 0
  tracker.add_patch(SIFT::DetectedCorner(8, 150, 0, 4));    // last, lost
  // The content moves 5 pixels left, and the frame's 20 leftmost columns are
  // blank, so nothing near the left edge can be found.
  vision::Image<unsigned char> frame(256, 192);
  const vision::ImageSlice<unsigned char> moved = texture.view(64 + 5, 64);
  for (int y = 0; y < 192; ++y)
    for (int x = 0; x < 256; ++x) frame(x, y) = x < 20 ? 0 : moved(x, y);
  EXPECT_TRUE(tracker.track(*pyramid_of(frame)));
  ASSERT_EQ(tracker.tracks().size(), 2u);
  EXPECT_EQ(tracker.tracks()[0].first.score, 3);
  EXPECT_EQ(tracker.tracks()[1].first.score, 2);
  EXPECT_EQ(tracker.tracks()[0].second.x, 145);  // tracked after the move
  EXPECT_EQ(tracker.tracks()[1].second.x, 95);
  EXPECT_EQ(tracker.patches().size(), 2u);
}

TEST(SimpleTracker, EmptyTrackerTracksNothing) {
  const ShiftedTexture texture;
  slam::SimpleTracker tracker;
  EXPECT_FALSE(tracker.track(*texture.window(0, 0)));
  tracker.reset(texture.window(0, 0));
  EXPECT_FALSE(tracker.track(*texture.window(0, 0)));
  EXPECT_TRUE(tracker.tracks().empty());
}

// add_patch takes only corners whose 8x8 block lies inside their level, on a
// level the pyramid has: 4 ≤ X ≤ width − 4 after truncation (likewise Y).
TEST(SimpleTracker, AddPatchIgnoresCornersOutsideTheirLevel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ShiftedTexture texture;
  const PyramidPtr reference = texture.window(0, 0, 256, 192);  // level 2: 64 x 48
  struct Case {
    SIFT::DetectedCorner corner;
    bool added;
  } cases[] = {
      {{4, 4, 0, 1}, true},         {{3.9f, 10, 0, 1}, false},   {{10, 3.9f, 0, 1}, false},
      {{252.9f, 10, 0, 1}, true},   {{253, 10, 0, 1}, false},    {{10, 188.5f, 0, 1}, true},
      {{10, 189, 0, 1}, false},     {{60.5f, 44.9f, 2, 1}, true}, {{61, 20, 2, 1}, false},
      {{10, 10, -1, 1}, false},     {{10, 10, 5, 1}, false},     {{nan, 10, 0, 1}, false},
      {{-1e30f, 10, 0, 1}, false},  {{1e30f, 10, 0, 1}, false},
  };
  for (const Case& c : cases) {
    slam::SimpleTracker tracker;
    tracker.add_patch(c.corner);  // no reference yet
    EXPECT_TRUE(tracker.tracks().empty());
    tracker.reset(reference);
    tracker.add_patch(c.corner);
    EXPECT_EQ(tracker.tracks().size(), c.added ? 1u : 0u)
        << c.corner.x << ", " << c.corner.y << " on level " << c.corner.level;
    if (c.added) {
      const int x = static_cast<int>(c.corner.x), y = static_cast<int>(c.corner.y);
      EXPECT_EQ(tracker.patches()[0][0], reference->levels[c.corner.level].image(x - 4, y - 4));
      EXPECT_EQ(tracker.patches()[0][63], reference->levels[c.corner.level].image(x + 3, y + 3));
    }
  }
}

}  // namespace
