#include "targets/planar_object_finder.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "targets/planar_object_finder_impl.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/photo.h"
#include "tools/scene/photo_pairs.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/target_scene.h"
#include "vision/random.h"

namespace {

typedef slam::PlanarObjectFinder::BinPriorityQueue Queue;

std::vector<int> counts(const Queue& queue) {
  std::vector<int> out;
  for (const Queue::Bin& bin : queue.bins()) out.push_back(bin.count);
  return out;
}

TEST(BinPriorityQueue, KeepsTheHighestBins) {
  Queue queue;
  queue.reset(5, 2);
  for (int count = 1; count <= 6; ++count) queue.push(0, count, 0, count);
  EXPECT_EQ(counts(queue), (std::vector<int>{2, 3, 4, 5, 6}));
  // Below the lowest count held, with enough bins of its target: dropped.
  queue.push(0, 9, 0, 1);
  EXPECT_EQ(counts(queue), (std::vector<int>{2, 3, 4, 5, 6}));
}

TEST(BinPriorityQueue, EveryTargetKeepsItsShare) {
  Queue queue;
  queue.reset(3, 2);
  for (int count = 10; count < 16; ++count) queue.push(0, 0, count % 12, count);
  EXPECT_EQ(counts(queue), (std::vector<int>{13, 14, 15}));
  // Target 1's weak bins are far below the lowest count held, but it holds
  // fewer than two: they go in, and trimming takes from a target only while it
  // holds two or more.
  queue.push(1, 0, 0, 1);
  EXPECT_EQ(counts(queue), (std::vector<int>{1, 13, 14, 15}));
  queue.push(1, 0, 1, 2);
  EXPECT_EQ(counts(queue), (std::vector<int>{2, 13, 14, 15}));
  // Equal counts keep their order of arrival.
  Queue ties;
  ties.reset(5, 1);
  ties.push(0, 1, 0, 4);
  ties.push(0, 2, 0, 4);
  ties.push(0, 3, 0, 3);
  ASSERT_EQ(ties.bins().size(), 3u);
  EXPECT_EQ(ties.bins()[0].scale, 3);
  EXPECT_EQ(ties.bins()[1].scale, 1);
  EXPECT_EQ(ties.bins()[2].scale, 2);
}

TEST(PlanarObjectFinderPass, RotationBins) {
  typedef slam::PlanarObjectFinder::Impl Impl;
  EXPECT_EQ(Impl::rotation_bin(-1, 0), 0);   // atan2 = pi wraps to bin 0
  EXPECT_EQ(Impl::rotation_bin(-1, -0.0), 0);
  EXPECT_EQ(Impl::rotation_bin(1, 0), 6);
  EXPECT_EQ(Impl::rotation_bin(0, 1), 9);
  EXPECT_EQ(Impl::rotation_bin(0, -1), 3);
  EXPECT_EQ(Impl::rotation_bin(std::cos(-2.9), std::sin(-2.9)), 0);
  EXPECT_EQ(Impl::rotation_bin(std::nan(""), 0), -1);
}

TEST(PlanarObjectFinderPass, PlausibleHomographies) {
  typedef slam::PlanarObjectFinder::Impl Impl;
  TooN::Matrix<3> h = TooN::Identity;
  EXPECT_TRUE(Impl::homography_is_plausible(h));
  h(0, 0) = 3.9;
  EXPECT_TRUE(Impl::homography_is_plausible(h));
  h(0, 0) = 4.1;  // columns four times apart in length
  EXPECT_FALSE(Impl::homography_is_plausible(h));
  h = TooN::Identity;
  h(0, 1) = 2.5;  // columns nearly parallel: cos = 2.5 / sqrt(7.25) > 0.9
  EXPECT_FALSE(Impl::homography_is_plausible(h));
  h(0, 1) = 1.5;
  EXPECT_TRUE(Impl::homography_is_plausible(h));
  h(0, 0) = std::nan("");
  EXPECT_FALSE(Impl::homography_is_plausible(h));
}

// True when the two images hold the same pixels.
bool same_pixels(const vision::ImageSlice<unsigned char>& a, const vision::ImageSlice<unsigned char>& b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (int y = 0; y < a.height; ++y) {
    if (!std::equal(a.row(y), a.row(y) + a.width, b.row(y))) return false;
  }
  return true;
}

// A pass after one that missed a target builds the frame's coarser levels
// from the frame blurred, where a print shown wider than its model is
// matched, and keeps level 0 as the frame came: level 0 matches a print at
// its model's width or smaller, and there its corners keep their places. A
// sharp pass builds every level from the frame as it came.
TEST(PlanarObjectFinderPass, ABlurredPassBlursTheCoarserLevelsOnly) {
  support::ScopedBaseConfig config;
  slam::PlanarObjectFinder finder;
  slam::PlanarObjectFinder::Impl& impl = *slam::impl_of(finder);
  const support::TexturePtr photo = support::load_photo("coffee.png");
  impl.frame = boost::make_shared<SIFT::Pyramid>();
  impl.frame->set_image(photo->slice());
  for (const bool blurred : {false, true, false}) {
    SCOPED_TRACE(blurred ? "blurred" : "sharp");
    impl.coarse_blur_pass = blurred;
    impl.prepare_search_image();
    const SIFT::Pyramid& search = *impl.search_pyramid;
    EXPECT_TRUE(same_pixels(search.levels[0].image, photo->slice()));
    EXPECT_EQ(same_pixels(search.levels[1].image, impl.frame->levels[1].image), !blurred);
  }
}

// ---------------------------------------------------------------------------
// Real photographs: OpenCV's sample pairs (tools/scene/photo_pairs.h), a print
// in a photograph of a scene taken under other light and from aside. Each
// pass runs on the test's thread as the scanner thread runs it, the search
// strategies of the base configuration taking turns.

typedef slam::PlanarObjectFinder::Detection Detection;

// One pass over `frame` as the scanner thread runs it; its first detection,
// or none.
boost::optional<Detection> pass_over(slam::PlanarObjectFinder& finder, const support::TexturePtr& frame) {
  slam::PlanarObjectFinder::Impl& impl = *slam::impl_of(finder);
  const boost::shared_ptr<SIFT::Pyramid> pyramid = boost::make_shared<SIFT::Pyramid>();
  pyramid->set_image(frame->slice());
  const boost::shared_ptr<vision::CameraModel> camera = boost::make_shared<vision::CameraModel>(
      frame->width, frame->height, frame->width, frame->width, (frame->width - 1) / 2.0, (frame->height - 1) / 2.0,
      0.0);
  impl.scan(pyramid, camera);
  const boost::optional<std::vector<Detection> > found = impl.take_results();
  if (found && !found->empty()) return found->front();
  return boost::none;
}

// The first of `passes` passes over `frame` that detects a target, or none.
boost::optional<Detection> first_detection(slam::PlanarObjectFinder& finder, const support::TexturePtr& frame,
                                           int passes) {
  for (int pass = 0; pass < passes; ++pass) {
    const boost::optional<Detection> found = pass_over(finder, frame);
    if (found) return found;
  }
  return boost::none;
}

// One pass over `frame`, sharp or with blurred coarser levels.
boost::optional<Detection> one_pass(slam::PlanarObjectFinder& finder, const support::TexturePtr& frame,
                                    bool blurred) {
  slam::impl_of(finder)->coarse_blur_pass = blurred;
  return pass_over(finder, frame);
}

void add_active(slam::PlanarObjectFinder& finder, const std::string& id, const std::string& file) {
  std::istringstream in(file);
  std::string problem;
  ASSERT_TRUE(finder.add_target(id, in, problem)) << problem;
  finder.activate_target(id);
}

// The print's width in the frame over its model's: prints that show from half
// to twice their model's width are found within ten passes, down to the box
// at 173 pixels, which the pyramid level that matches a print larger than its
// model (the level that halves it) shows 87 pixels wide. Each case fails with
// one of the finder's former faults: corners of coarser levels ranked against
// level 0's and binned as if they were level-0 pixels (the coarse levels got
// 2 to 160 of 800 corners, so a print twice its model's width was missed);
// descriptors trained at the exact places where the target's geometry puts
// its corners, where FAST seldom finds them in a frame; and coarser levels
// halved on every pass from the
// frame as it came, whose fine texture and aliasing the model's views never
// show (the box at 173 pixels with a model 123 wide found 5 to 9 correct
// matches, too few for any bin to verify).
TEST(RealPhotographs, PrintsAreFoundFromHalfToTwiceTheirModelsWidth) {
  ASSERT_TRUE(support::photo_pairs_installed())
      << "OpenCV's sample data (Debian's opencv-doc, scripts/install-deps) is not installed";
  support::ScopedBaseConfig config;
  vision::seed_random(11);
  const struct {
    const char* pair;
    int frame_width;
    double ratio;  // shown width over the model's
  } cases[] = {
      {"graffiti", 640, 2.0},  // the print 481 pixels wide, its model 241
      {"graffiti", 480, 2.0},  // 361 and 180
      {"box", 800, 2.0},       // 270 and 135
      {"box", 512, 0.7},       // 173 and 247: the scene's clutter outranks its bin
      {"box", 384, 0.7},       // 130 and 185
      {"box", 512, 0.5},       // 173 and 346
      {"box", 512, 1.41},      // 173 and 123: matched on the coarser levels only
      {"box", 512, 2.0},       // 173 and 87
  };
  for (const auto& c : cases) {
    const support::PhotoPair pair = support::photo_pair(c.pair);
    const support::TexturePtr print = support::load_photo(pair.print);
    const double shown = support::shown_width(
        support::print_in_frame(pair, c.frame_width, print->width).corners, double(print->width) / print->height);
    const int model_width = static_cast<int>(std::lround(shown / c.ratio));
    const support::PrintInFrame truth = support::print_in_frame(pair, c.frame_width, model_width);
    SCOPED_TRACE(std::string(c.pair) + " in a frame " + std::to_string(c.frame_width) + " wide, model " +
                 std::to_string(model_width) + " wide, print " + std::to_string(std::lround(shown)));
    slam::PlanarObjectFinder finder;
    add_active(finder, c.pair, support::target_model_file(pair.print, model_width));
    const boost::optional<Detection> found = first_detection(finder, support::pair_frame(pair, c.frame_width), 10);
    ASSERT_TRUE(found);
    EXPECT_GE(found->inliers, 15);
    EXPECT_LT(support::target_corner_error(found->homography, truth.homography, truth.model_width,
                                           truth.model_height),
              std::max(4.0, 0.02 * shown));
  }
}

// A pass verifies the 16 bins with the most votes: a print's own bin, among
// the hundreds of scale and rotation bins that chance matches of a cluttered
// scene fill, may rank well below the top five. In each case here one pass
// finds the box where it stands, and the same pass verifying five bins does
// not (its bin ranks 6th to 8th, 15th and 6th).
TEST(RealPhotographs, APrintsBinMayRankBelowTheTopFive) {
  ASSERT_TRUE(support::photo_pairs_installed())
      << "OpenCV's sample data (Debian's opencv-doc, scripts/install-deps) is not installed";
  support::ScopedBaseConfig config;
  const struct {
    int frame_width;
    double ratio;  // shown width over the model's
    bool blurred;  // the pass blurs the coarser levels
  } cases[] = {{384, 0.7, false}, {512, 0.7, false}, {800, 0.5, true}};
  const support::PhotoPair pair = support::photo_pair("box");
  const support::TexturePtr print = support::load_photo(pair.print);
  for (const auto& c : cases) {
    const double shown = support::shown_width(
        support::print_in_frame(pair, c.frame_width, print->width).corners, double(print->width) / print->height);
    const int model_width = static_cast<int>(std::lround(shown / c.ratio));
    const support::PrintInFrame truth = support::print_in_frame(pair, c.frame_width, model_width);
    SCOPED_TRACE("a frame " + std::to_string(c.frame_width) + " wide, model " + std::to_string(model_width) +
                 " wide, print " + std::to_string(std::lround(shown)));
    slam::PlanarObjectFinder finder;
    add_active(finder, "box", support::target_model_file(pair.print, model_width));
    const support::TexturePtr frame = support::pair_frame(pair, c.frame_width);
    const auto right = [&](const boost::optional<Detection>& found) {
      return found && support::target_corner_error(found->homography, truth.homography, truth.model_width,
                                                    truth.model_height) < std::max(4.0, 0.02 * shown);
    };
    vision::seed_random(13);
    EXPECT_TRUE(right(one_pass(finder, frame, c.blurred)));
    support::ScopedConfig five("slam.planar_object_finder.bin_priority_queue.min_elements", "5");
    vision::seed_random(13);
    EXPECT_FALSE(right(one_pass(finder, frame, c.blurred)));
  }
}

// A frame without the print gives no detection in ten passes: each pair's
// print at a small and a large model width, against the other pair's scene
// and two of skimage's photographs.
TEST(RealPhotographs, FramesWithoutThePrintGiveNone) {
  ASSERT_TRUE(support::photo_pairs_installed())
      << "OpenCV's sample data (Debian's opencv-doc, scripts/install-deps) is not installed";
  support::ScopedBaseConfig config;
  vision::seed_random(12);
  const struct {
    const char* pair;
    const char* other;
    int model_width;
  } cases[] = {{"box", "graffiti", 135}, {"box", "graffiti", 346}, {"graffiti", "box", 241}, {"graffiti", "box", 602}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pair) + " " + std::to_string(c.model_width));
    slam::PlanarObjectFinder finder;
    add_active(finder, c.pair, support::target_model_file(support::photo_pair(c.pair).print, c.model_width));
    const support::PhotoPair other = support::photo_pair(c.other);
    for (const support::TexturePtr& frame :
         {support::pair_frame(other, 640), support::load_photo("chelsea.png"), support::load_photo("gravel.png")}) {
      EXPECT_FALSE(first_detection(finder, frame, 10)) << frame->width << "x" << frame->height;
    }
  }
}

}  // namespace
