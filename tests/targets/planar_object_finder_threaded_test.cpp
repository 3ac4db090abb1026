#include "targets/planar_object_finder.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "targets/planar_object_finder_impl.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/target_scene.h"
#include "tools/scene/texture.h"
#include "tests/support/watchdog.h"
#include "tools/target_model_writer.h"
#include "vision/random.h"

namespace {

typedef slam::PlanarObjectFinder::Detection Detection;
typedef slam::PlanarObjectFinder::Impl Impl;

// A small model that loads (no features, so it never matches anything).
std::string empty_model_file() {
  tools::ModelContents contents;
  contents.pools.resize(64);
  vision::Image<unsigned char> image(48, 40);
  support::fill_texture(image, 2);
  tools::set_image(contents, image, tools::ImageKind::kRaw);
  std::ostringstream out;
  tools::write_model(out, contents);
  return out.str();
}

// Adds a model file; what add_target said when it refused it, "" when it was
// added.
std::string add(slam::PlanarObjectFinder& finder, const std::string& id, const std::string& file) {
  std::istringstream in(file);
  std::string problem;
  const bool added = finder.add_target(id, in, problem);
  EXPECT_EQ(added, problem.empty()) << problem;
  return problem;
}

boost::shared_ptr<SIFT::Pyramid> small_frame() { return support::textured_pyramid(96, 72, 5); }

// A pass takes well under a second on the small frames and a few seconds on
// full ones under ThreadSanitizer; a watchdog ends a test whose wait for a pass,
// or the finder's destruction, hangs.
const int kWatchdogSeconds = 60;

// One pass through the scanner thread.
boost::optional<std::vector<Detection> > run_pass(slam::PlanarObjectFinder& finder,
                                                  const boost::shared_ptr<SIFT::Pyramid>& frame,
                                                  const vision::CameraModel& camera, bool restart = false) {
  support::Watchdog watchdog("a scan pass", kWatchdogSeconds);
  finder.get_detections();
  finder.scan(frame, camera, restart);
  finder.wait_for_scan();
  return finder.get_detections();
}

TEST(PlanarObjectFinder, TargetListOperations) {
  support::ScopedBaseConfig config;
  slam::PlanarObjectFinder finder;
  EXPECT_FALSE(finder.get_detections());
  EXPECT_EQ(finder.current_pass(), -2);
  EXPECT_FALSE(finder.is_scanning());

  // A model that fails to load is not added, and the call says why: a file
  // that is no model file at all, or a model file cut short. It prints nothing.
  const std::string model = empty_model_file();
  testing::internal::CaptureStderr();
  EXPECT_EQ(add(finder, "image_1", "not a model"), NotAModelFileError().what());
  EXPECT_EQ(add(finder, "image_1", model.substr(0, model.size() / 2)),
            "the model file is damaged (input stream error)");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(finder.is_target_active("image_1"));
  EXPECT_THROW(finder.get_target_pyramid("image_1"), std::invalid_argument);

  // Two targets under one id: only the first is reachable.
  add(finder, "twin", empty_model_file());
  add(finder, "twin", empty_model_file());
  add(finder, "other", empty_model_file());
  finder.activate_target("twin");
  finder.activate_target("nobody");
  EXPECT_TRUE(finder.is_target_active("twin"));
  EXPECT_FALSE(finder.is_target_active("other"));
  Impl& impl = *slam::impl_of(finder);
  {
    boost::mutex::scoped_lock lock(impl.target_mutex);
    ASSERT_EQ(impl.targets.size(), 3u);
    EXPECT_TRUE(impl.targets[0]->active);
    EXPECT_FALSE(impl.targets[1]->active);
  }
  EXPECT_EQ(finder.get_target_pyramid("other")->levels[0].image.width, 48);
  try {
    finder.get_target_pyramid("nobody");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid target_id");
  }
  finder.deactivate_target("twin");
  EXPECT_FALSE(finder.is_target_active("twin"));

  // remove_target takes every target of the id and renumbers the rest.
  finder.remove_target("twin");
  {
    boost::mutex::scoped_lock lock(impl.target_mutex);
    ASSERT_EQ(impl.targets.size(), 1u);
    EXPECT_EQ(impl.targets[0]->index, 0);
  }
  EXPECT_EQ(impl.get_target_sift_data(0).size, TooN::makeVector(48.0, 40.0));
  EXPECT_THROW(impl.get_target_sift_data(1), std::invalid_argument);
  impl.remove_all_targets();
  EXPECT_THROW(finder.get_target_pyramid("other"), std::invalid_argument);
}

TEST(PlanarObjectFinder, ConfigurationAtConstruction) {
  {
    support::ScopedBaseConfig config;
    slam::PlanarObjectFinder finder;
    EXPECT_EQ(slam::impl_of(finder)->fast_thresholds, (std::vector<int>{20, 15, 10}));
    EXPECT_EQ(slam::impl_of(finder)->strategies.size(), 1u);
    EXPECT_EQ(slam::impl_of(finder)->search_corners, 800);
  }
  {
    support::ScopedConfig config("slam.planar_object_finder.fast_thresholds", "30");
    config.set("slam.planar_object_finder.search_strategies",
               "\"[slam.planar_object_finder]\nsearch_corners=600\",\"[vision]\nx=1\"");
    config.set("slam.planar_object_finder.num_fast_strategies", "5");
    slam::PlanarObjectFinder finder;
    const Impl& impl = *slam::impl_of(finder);
    EXPECT_EQ(impl.fast_thresholds, std::vector<int>{30});
    ASSERT_EQ(impl.strategies.size(), 2u);
    EXPECT_EQ(impl.strategies[0]->get_values("slam.planar_object_finder.search_corners"),
              slam::Config::ValueList{"600"});
    EXPECT_EQ(impl.strategies[1]->get_values("vision.x"), slam::Config::ValueList{"1"});
    // More fast strategies than strategies: clamped.
    EXPECT_EQ(impl.num_fast_strategies, 2);
  }
  {
    support::ScopedConfig config("slam.planar_object_finder.search_strategies", "");
    config.set("slam.planar_object_finder.num_fast_strategies", "0");
    slam::PlanarObjectFinder finder;
    EXPECT_EQ(slam::impl_of(finder)->strategies.size(), 1u);
    EXPECT_EQ(slam::impl_of(finder)->num_fast_strategies, 1);
  }
  {
    support::ScopedConfig config("slam.planar_object_finder.search_strategies", "no assignment here");
    EXPECT_ANY_THROW(slam::PlanarObjectFinder finder);
  }
}

TEST(PlanarObjectFinder, PassCounterAndStrategyRotation) {
  support::ScopedBaseConfig config;
  const boost::shared_ptr<SIFT::Pyramid> frame = small_frame();
  const vision::CameraModel camera(96, 72, 80.0, 80.0, 47.5, 35.5, 0.0);
  {
    slam::PlanarObjectFinder finder;
    add(finder, "t", empty_model_file());
    // No active target: the pass ends at once, without results or a new count.
    EXPECT_FALSE(run_pass(finder, frame, camera));
    EXPECT_EQ(finder.current_pass(), -2);
    finder.activate_target("t");
    // One strategy: 1, 2, ..., 7, then -1 from the eighth pass on.
    for (int pass = 1; pass <= 9; ++pass) {
      const boost::optional<std::vector<Detection> > found = run_pass(finder, frame, camera);
      ASSERT_TRUE(found);
      EXPECT_TRUE(found->empty());
      EXPECT_EQ(finder.current_pass(), pass < 8 ? pass : -1);
    }
    run_pass(finder, frame, camera, true);
    EXPECT_EQ(finder.current_pass(), 0);
  }
  {
    // Two strategies, one of them fast: a restart on every pass always uses
    // the first; without restarts they alternate, and a pass of the last one
    // counts a round.
    support::ScopedConfig strategies("slam.planar_object_finder.search_strategies", "\"\",\"\"");
    strategies.set("slam.planar_object_finder.num_fast_strategies", "0");
    slam::PlanarObjectFinder finder;
    add(finder, "t", empty_model_file());
    finder.activate_target("t");
    for (int pass = 0; pass < 3; ++pass) {
      run_pass(finder, frame, camera, true);
      EXPECT_EQ(slam::impl_of(finder)->strategy_index, 0);
      EXPECT_EQ(finder.current_pass(), 0);
    }
    run_pass(finder, frame, camera);
    EXPECT_EQ(slam::impl_of(finder)->strategy_index, 1);
    EXPECT_EQ(finder.current_pass(), 1);
    run_pass(finder, frame, camera);
    EXPECT_EQ(slam::impl_of(finder)->strategy_index, 0);
    EXPECT_EQ(finder.current_pass(), 1);
  }
}

// A strategy's values reach the scanner thread's lookups only, and the
// scanner blurs a pyramid of its own, never the submitted frame.
TEST(PlanarObjectFinder, StrategiesAndBlurStayOnTheScannerThread) {
  support::ScopedBaseConfig config;
  config.set("slam.planar_object_finder.search_strategies",
             "\"[slam.planar_object_finder]\nblur_search_image=1\nsearch_image_blur=2\"");
  slam::PlanarObjectFinder finder;
  add(finder, "t", empty_model_file());
  finder.activate_target("t");
  const boost::shared_ptr<SIFT::Pyramid> frame = small_frame();
  std::vector<unsigned char> before(frame->levels[0].image.data,
                                    frame->levels[0].image.data + 96 * 72);
  run_pass(finder, frame, vision::CameraModel(96, 72, 80.0, 80.0, 47.5, 35.5, 0.0));
  EXPECT_FALSE(slam::global_config.get_bool("slam.planar_object_finder.blur_search_image", false));
  EXPECT_EQ(std::vector<unsigned char>(frame->levels[0].image.data, frame->levels[0].image.data + 96 * 72), before);
  EXPECT_TRUE(frame->corners.empty());
  EXPECT_TRUE(frame->fast_corners.empty());
  // The scanner's own level 0 is the blurred frame.
  const vision::ImageSlice<unsigned char>& own = slam::impl_of(finder)->search_pyramid->levels[0].image;
  int changed = 0;
  for (int y = 2; y < 70; ++y)
    for (int x = 2; x < 94; ++x) changed += own(x, y) != frame->levels[0].image(x, y);
  EXPECT_GT(changed, 1000);
}

// While passes run with a strategy installed, the owner's thread reads the
// configuration without it: the strategy is the scanner thread's overlay only.
// The passes are long (three targets on a full frame, blurred), and the owner
// reads all through them, hundreds of times per pass.
TEST(PlanarObjectFinder, StrategyIsNotSeenByOtherThreadsDuringAPass) {
  support::ScopedBaseConfig config;
  config.set("slam.planar_object_finder.search_strategies",
             "\"[slam.planar_object_finder]\nblur_search_image=1\n[test]\nstrategy_marker=1\"");
  const support::TargetFrame frame = support::render_target_frame(
      {support::TargetPlacement(support::target_photo("astronaut.png", 300), 1.0, 0)}, "gravel.png");
  slam::PlanarObjectFinder finder;
  for (const char* id : {"a", "b", "c"}) {
    add(finder, id, support::target_model_file("astronaut.png", 300));
    finder.activate_target(id);
  }
  support::Watchdog watchdog("pass 0", kWatchdogSeconds);
  long reads = 0;
  for (int pass = 0; pass < 10; ++pass) {
    watchdog.rearm("pass " + std::to_string(pass));
    finder.scan(frame.pyramid, frame.camera, false);
    for (;;) {
      ++reads;
      ASSERT_EQ(slam::global_config.get_values("test.strategy_marker"), slam::Config::ValueList())
          << "pass " << pass << ", read " << reads;
      if (finder.get_detections()) break;
      std::this_thread::yield();
    }
  }
  EXPECT_GT(reads, 10);
}

TEST(PlanarObjectFinder, AbortDropsPendingDetections) {
  support::ScopedBaseConfig config;
  support::Watchdog watchdog("a pass and the finder's destruction", kWatchdogSeconds);
  slam::PlanarObjectFinder finder;
  add(finder, "t", empty_model_file());
  finder.activate_target("t");
  finder.scan(small_frame(), vision::CameraModel(96, 72, 80.0, 80.0, 47.5, 35.5, 0.0), false);
  finder.wait_for_scan();
  finder.abort_scan();
  EXPECT_FALSE(finder.get_detections());
}

// The finder stops its scanner before its own fields go: destroying it in the
// middle of a pass is clean.
TEST(PlanarObjectFinder, DestructionDuringAPassIsClean) {
  support::ScopedBaseConfig config;
  const support::TargetFrame frame = support::render_target_frame(
      {support::TargetPlacement(support::target_photo("astronaut.png", 300), 1.0, 0)}, "gravel.png");
  support::Watchdog watchdog("round 0", kWatchdogSeconds);
  for (int round = 0; round < 5; ++round) {
    watchdog.rearm("round " + std::to_string(round));
    std::unique_ptr<slam::PlanarObjectFinder> finder(new slam::PlanarObjectFinder);
    add(*finder, "t", support::target_model_file("astronaut.png", 300));
    finder->activate_target("t");
    finder->scan(frame.pyramid, frame.camera, false);
    for (int spin = 0; spin < 1000000 && !finder->is_scanning(); ++spin) std::this_thread::yield();
    finder.reset();
  }
}

// ---------------------------------------------------------------------------
// Verification on matches of known geometry, driven stage by stage on the
// test's thread.

// A model of `count` features on a grid, levels 0, no level scales.
boost::shared_ptr<ImageModel> grid_model(const std::string& id, int count) {
  boost::shared_ptr<ImageModel> model = boost::make_shared<ImageModel>(id);
  for (int i = 0; i < count; ++i) {
    vision::SIFTFeature feature;
    feature.position = TooN::makeVector(20.0 + 37 * (i % 7) + 3 * (i / 7), 15.0 + 29 * (i / 7) + 2 * (i % 7));
    model->features.push_back(feature);
  }
  model->build_scale_table();
  return model;
}

// Matches of every feature of `model` at frame positions H · target.
std::vector<ImageModel::Match> matches_under(const ImageModel& model, const TooN::Matrix<3>& h, double angle,
                                             int first, int count) {
  std::vector<ImageModel::Match> matches;
  for (int i = first; i < first + count; ++i) {
    ImageModel::Match m;
    m.target = 0;
    m.distance = i % 3;
    m.scale = 0;
    m.feature = i;
    m.target_x = model.features[i].position[0];
    m.target_y = model.features[i].position[1];
    m.rotation_cos = std::cos(angle);
    m.rotation_sin = std::sin(angle);
    const TooN::Vector<3> f = h * TooN::makeVector(m.target_x, m.target_y, 1.0);
    m.frame_x = f[0] / f[2];
    m.frame_y = f[1] / f[2];
    m.level_factor = 1;
    m.frame_level = 0;
    matches.push_back(m);
  }
  return matches;
}

// Runs voting, ranking and verification over `lists` (one per model) as a pass
// would, and returns the detections.
std::vector<Detection> verify(slam::PlanarObjectFinder& finder,
                              const std::vector<boost::shared_ptr<ImageModel> >& models,
                              const std::vector<std::vector<ImageModel::Match> >& lists) {
  Impl& impl = *slam::impl_of(finder);
  impl.snapshot = models;
  impl.target_bits.assign(models.size(), true);
  impl.match_lists = lists;
  impl.fill_vote_bins();
  impl.rank_bins();
  impl.verify_bins();
  impl.finish_pass();
  const boost::optional<std::vector<Detection> > found = finder.get_detections();
  return found ? *found : std::vector<Detection>();
}

TEST(PlanarObjectFinderVerification, InlierCountsAndOneDetectionPerTarget) {
  support::ScopedBaseConfig config;
  vision::seed_random(1);
  slam::PlanarObjectFinder finder;
  TooN::Matrix<3> h = TooN::Identity;
  h(0, 0) = h(1, 1) = 1.1;
  h(0, 2) = 40;
  h(1, 2) = 25;
  const boost::shared_ptr<ImageModel> model = grid_model("grid", 60);
  // 15 inliers after refinement make a detection; 14 do not.
  for (const int count : {14, 15}) {
    const std::vector<Detection> found = verify(finder, {model}, {matches_under(*model, h, 0, 0, count)});
    ASSERT_EQ(found.size(), count == 15 ? 1u : 0u) << count;
    if (count == 15) {
      EXPECT_EQ(found[0].target_id, "grid");
      EXPECT_EQ(found[0].inliers, 15);
      EXPECT_EQ(found[0].target_index, 0);
      EXPECT_LT(support::homography_mapping_distance(found[0].homography, h), 1e-6);
      EXPECT_EQ(found[0].homography(2, 2), 1.0);
    }
  }
  // Two bins that both verify (matches rotated by 0 and by 180 degrees): one
  // detection.
  std::vector<ImageModel::Match> both = matches_under(*model, h, 0, 0, 30);
  const std::vector<ImageModel::Match> turned = matches_under(*model, h, M_PI, 30, 30);
  both.insert(both.end(), turned.begin(), turned.end());
  EXPECT_EQ(verify(finder, {model}, {both}).size(), 1u);
}

// Matches outside a target's scale bins, or without a rotation, are skipped
// rather than voted out of range.
TEST(PlanarObjectFinderVerification, OutOfRangeBinsAreSkipped) {
  support::ScopedBaseConfig config;
  slam::PlanarObjectFinder finder;
  const boost::shared_ptr<ImageModel> model = grid_model("grid", 20);
  std::vector<ImageModel::Match> odd = matches_under(*model, TooN::Identity, 0, 0, 20);
  odd[0].scale = -100;
  odd[1].scale = 100;
  odd[2].scale = -16;  // the bin just below the first
  odd[3].rotation_cos = odd[3].rotation_sin = std::nan("");
  EXPECT_NO_THROW(verify(finder, {model}, {odd}));
  int voted = 0;
  for (const auto& scale_bins : slam::impl_of(finder)->grid_all[0])
    for (const auto& bin : scale_bins) voted += static_cast<int>(bin.size());
  EXPECT_EQ(voted, 16);
}

// Matches name their target by its place in the pass's snapshot: a target
// removed after the snapshot renumbers the list, but not the pass.
TEST(PlanarObjectFinderVerification, TargetsRemovedDuringAPassKeepTheirPlace) {
  support::ScopedBaseConfig config;
  vision::seed_random(2);
  slam::PlanarObjectFinder finder;
  add(finder, "first", support::target_model_file("astronaut.png", 300));
  add(finder, "second", support::target_model_file("coffee.png", 300));
  const support::TargetFrame frame = support::render_target_frame(
      {support::TargetPlacement(support::target_photo("coffee.png", 300), 1.0, 10)}, "gravel.png");
  Impl& impl = *slam::impl_of(finder);
  impl.frame = frame.pyramid;
  impl.camera_model = boost::make_shared<vision::CameraModel>(frame.camera);
  {
    boost::mutex::scoped_lock lock(impl.target_mutex);
    impl.snapshot = impl.targets;
  }
  impl.target_bits.assign(2, true);
  impl.remove_target("first");
  impl.prepare_search_image();
  impl.match_features();
  impl.fill_vote_bins();
  impl.rank_bins();
  impl.verify_bins();
  impl.finish_pass();
  const boost::optional<std::vector<Detection> > found = finder.get_detections();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].target_id, "second");
  EXPECT_EQ((*found)[0].target_index, 1);
  EXPECT_LT(support::target_corner_error((*found)[0].homography, frame.homographies[0], 300, 200), 2.0);
}

// ---------------------------------------------------------------------------
// End to end: targets trained from photographs by the model writer, rendered
// into 640x480 frames in front of a textured background with pixel noise.
// (The detection rate over scales and rotations, a property of the pass, is
// measured on the test's thread in target_detection_rate_test.cpp.)

const int kTargetWidth = 300;

struct Scene {
  const char* photo;
  double scale;
  double rotation;
  double tilt;
};

// Whether one pass over the scene finds the target with at least 15 inliers
// and its corners within `tolerance` pixels; the corner error goes to `error`.
bool detect(slam::PlanarObjectFinder& finder, const Scene& scene, double tolerance, double* error = nullptr) {
  const support::TexturePtr photo = support::target_photo(scene.photo, kTargetWidth);
  support::TargetPlacement placement(photo, scene.scale, scene.rotation);
  placement.tilt = scene.tilt;
  const support::TargetFrame frame = support::render_target_frame({placement}, "gravel.png");
  const boost::optional<std::vector<Detection> > found = run_pass(finder, frame.pyramid, frame.camera);
  if (!found || found->empty()) return false;
  const Detection& detection = found->front();
  const double corner_error =
      support::target_corner_error(detection.homography, frame.homographies[0], photo->width, photo->height);
  if (error != nullptr) *error = corner_error;
  EXPECT_EQ(detection.target_id, scene.photo);
  EXPECT_EQ(detection.frame, frame.pyramid);
  EXPECT_EQ(detection.target_width, photo->width);
  return detection.inliers >= 15 && corner_error <= tolerance;
}

void add_photo_target(slam::PlanarObjectFinder& finder, const char* photo) {
  add(finder, photo, support::target_model_file(photo, kTargetWidth));
  finder.activate_target(photo);
}

TEST(TargetDetection, RenderedTargetsAreFound) {
  support::ScopedBaseConfig config;
  vision::seed_random(3);
  slam::PlanarObjectFinder finder;
  add_photo_target(finder, "astronaut.png");
  const Scene scenes[] = {
      {"astronaut.png", 1.0, 0, 0.1},  {"astronaut.png", 0.6, 40, -0.15}, {"astronaut.png", 0.8, -25, 0.15},
      {"astronaut.png", 1.2, 15, 0.1}, {"astronaut.png", 1.5, -40, 0.0},
  };
  for (const Scene& scene : scenes) {
    double error = -1;
    EXPECT_TRUE(detect(finder, scene, 2.0, &error))
        << scene.photo << " scale " << scene.scale << " rotation " << scene.rotation << ": corner error " << error;
  }
}

TEST(TargetDetection, FramesWithoutTheTargetGiveNone) {
  support::ScopedBaseConfig config;
  slam::PlanarObjectFinder finder;
  add_photo_target(finder, "astronaut.png");
  add_photo_target(finder, "coffee.png");
  for (const char* background : {"gravel.png", "brick.png", "chelsea.png"}) {
    const support::TargetFrame frame = support::render_target_frame({}, background);
    const boost::optional<std::vector<Detection> > found = run_pass(finder, frame.pyramid, frame.camera);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty()) << background;
  }
}

// Three passes over one frame, the first of the finder: the astronaut at 0.8
// times its model's width is matched on every level, and each pass's corners
// must be within 2 pixels. The coarser levels built from the frame blurred by
// 1.25 pixels put them 2.8 pixels off, whether every pass blurs or every
// other one does; the finder blurs them only after a pass that missed.
TEST(TargetDetection, TwoTargetsAreToldApart) {
  support::ScopedBaseConfig config;
  vision::seed_random(4);
  slam::PlanarObjectFinder finder;
  const char* const photos[] = {"astronaut.png", "coffee.png"};
  std::vector<support::TargetPlacement> placements;
  for (int t = 0; t < 2; ++t) {
    add_photo_target(finder, photos[t]);
    placements.emplace_back(support::target_photo(photos[t], kTargetWidth), 0.8, t == 0 ? 20.0 : -10.0);
    placements.back().offset = TooN::makeVector(t == 0 ? -150.0 : 160.0, t == 0 ? -20.0 : 30.0);
  }
  const support::TargetFrame frame = support::render_target_frame(placements, "gravel.png");
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    const boost::optional<std::vector<Detection> > found = run_pass(finder, frame.pyramid, frame.camera);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    for (const Detection& detection : *found) {
      const int t = detection.target_id == photos[0] ? 0 : 1;
      EXPECT_EQ(detection.target_id, photos[t]);
      EXPECT_EQ(detection.target_index, t);
      const support::TexturePtr photo = support::target_photo(photos[t], kTargetWidth);
      EXPECT_LT(
          support::target_corner_error(detection.homography, frame.homographies[t], photo->width, photo->height),
          2.0)
          << photos[t];
    }
  }
}

}  // namespace
