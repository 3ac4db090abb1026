// The frame analyzer with maps, mappers, image targets and relocalization,
// whose components run threads of their own.
#include "api/video_frame_analyzer.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <TooN/LU.h>
#include <TooN/so3.h>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/api_context.h"
#include "api/video_frame_analyzer_impl.h"
#include "config/debug_settings.h"
#include "slam/map/pose_optimizer.h"
#include "slam/mapping/basic_initializer.h"
#include "slam/tracking/relocalizer.h"
#include "slam/tracking/tracker_impl.h"
#include "targets/image_model.h"
#include "targets/points_to_track.h"
#include "tests/support/allocation_watch.h"
#include "tests/support/api_fixture.h"
#include "tests/support/hostile_files.h"
#include "tests/support/initialisation.h"
#include "tests/support/watchdog.h"
#include "tools/evaluate/evaluation_sequences.h"
#include "tools/scene/api_host.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/photo.h"
#include "tools/scene/photo_pairs.h"
#include "tools/scene/render.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/sequence.h"
#include "tools/scene/target_scene.h"

namespace {

using slam::VideoFrameAnalyzer;
using support::to_pose;
typedef VideoFrameAnalyzer::Reading Reading;

// Frame k of the sequence through the analyzer (GRAY 8, accelerometer = truth).
void feed(VideoFrameAnalyzer& analyzer, const SIFT::Pyramid& pyramid, const TooN::Vector<3>& gravity) {
  const std::vector<unsigned char> pixels = support::gray_frame(pyramid);
  const Reading accelerometer = TooN::makeVector(float(gravity[0]), float(gravity[1]), float(gravity[2]));
  analyzer.process_frame(pixels.data(), 1.0 / 30, ORBWEAVE_GRAY_8, pyramid.levels[0].image.width,
                         pyramid.levels[0].image.height, accelerometer, boost::none, boost::none, boost::none,
                         false, 0);
}

class AnalyzerMapTest : public ::testing::Test {
 protected:
  AnalyzerMapTest() : sequence_(support::smooth_sequence()) {
    config_.set("vision.camera_parameters", support::camera_parameters_for(sequence_.camera()));
    analyzer_.set_video_size(320, 240, 127);
  }
  void frame(int k) { feed(analyzer_, *sequence_.pyramid(k), sequence_.frame(k).gravity); }
  void blank() {
    static const boost::shared_ptr<SIFT::Pyramid> grey = support::uniform_pyramid(320, 240, 90);
    feed(analyzer_, *grey, sequence_.frame(0).gravity);
  }

  support::ScopedBaseConfig config_;
  const support::Sequence& sequence_;
  VideoFrameAnalyzer analyzer_;
};

TEST_F(AnalyzerMapTest, SetMapWithoutAndWithAStartedSlam) {
  VideoFrameAnalyzer::Impl& impl = slam::impl_of(analyzer_);
  frame(0);
  // Never started: tracked as loaded, no mapper, its planes from its frame.
  analyzer_.set_map(boost::shared_ptr<slam::Map>());
  EXPECT_STREQ(analyzer_.state_name(), "idle");
  boost::shared_ptr<slam::Map> map = boost::make_shared<slam::Map>(support::smooth_sequence_map());
  analyzer_.set_map(map);
  EXPECT_STREQ(analyzer_.state_name(), "track_slam_map");
  EXPECT_EQ(impl.mapper, nullptr);
  EXPECT_EQ(impl.tracker->map(), map);
  EXPECT_EQ(map->planes.size(), 1u);
  for (int k = 1; k < 8; ++k) frame(k);
  EXPECT_EQ(analyzer_.get_state(), ORBWEAVE_TRACKING_SLAM_MAP);

  // Once an initialisation ran for a frame, a loaded map gets a mapper that
  // publishes it at once; the initialisation state is left (initializer reset).
  analyzer_.request_start_slam();
  frame(8);
  EXPECT_STREQ(analyzer_.state_name(), "idle");
  analyzer_.request_start_slam();
  frame(9);
  ASSERT_STREQ(analyzer_.state_name(), "track_initial_features");
  EXPECT_TRUE(impl.slam_started);
  analyzer_.reset();
  map = boost::make_shared<slam::Map>(support::smooth_sequence_map());
  analyzer_.set_map(map);
  ASSERT_NE(impl.mapper, nullptr);
  // Published at once (its loop may already have published a newer copy).
  ASSERT_TRUE(impl.mapper->get_map());
  EXPECT_EQ(impl.tracker->map()->cameras.size(), map->cameras.size());
  EXPECT_FALSE(impl.reset_requested);
  for (int k = 11; k < 20; ++k) frame(k);
  EXPECT_EQ(analyzer_.get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
}

// A loaded map's tracker judges its first frame's reading against the last
// frame's before the load: a reading that jumped since then is a jolt and
// does not reject the unconfirmed pose; one as far off as the last frame's
// (a third of g sideways, 19 degrees, held) does.
TEST_F(AnalyzerMapTest, ALoadedMapsFirstReadingIsJudgedAgainstTheLastOneBeforeTheLoad) {
  const TooN::Vector<3> sideways = TooN::makeVector(0.35, 0.0, 0.0);
  struct Case {
    const char* name;
    bool off_before_the_load;  // the last frame's reading is already off
    bool tracked;
  };
  const Case cases[] = {{"jolt on the first frame", false, true}, {"held off since the last frame", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoFrameAnalyzer analyzer;
    analyzer.set_video_size(320, 240, 127);
    feed(analyzer, *sequence_.pyramid(0), sequence_.frame(0).gravity);
    feed(analyzer, *sequence_.pyramid(1), sequence_.frame(1).gravity + (c.off_before_the_load ? sideways
                                                                                                : TooN::Zeros));
    analyzer.set_map(boost::make_shared<slam::Map>(support::smooth_sequence_map()));
    feed(analyzer, *sequence_.pyramid(2), sequence_.frame(2).gravity + sideways);
    ASSERT_NE(slam::impl_of(analyzer).tracker, nullptr);
    EXPECT_EQ(slam::impl_of(analyzer).tracker->is_tracking(), c.tracked);
  }
}

TEST_F(AnalyzerMapTest, FailureCountWhileTrackingAndLost) {
  VideoFrameAnalyzer::Impl& impl = slam::impl_of(analyzer_);
  analyzer_.set_map(boost::make_shared<slam::Map>(support::smooth_sequence_map()));
  for (int k = 0; k < 5; ++k) frame(k);
  EXPECT_EQ(analyzer_.failure_count(), 0);
  // Lost frames count up to 10 and stay there.
  std::vector<int> counts;
  for (int k = 0; k < 14; ++k) {
    blank();
    counts.push_back(analyzer_.failure_count());
  }
  const std::vector<int> expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 10, 10};
  // A relocalization may set it to 2 or 5 on a blank frame only by a false
  // match; a blank frame has no corners, so the sequence is exact.
  EXPECT_EQ(counts, expected);
  // Tracked frames count down (the tracker may need a few frames and a
  // relocalization to find the scene again).
  int last = analyzer_.failure_count();
  bool decreased = false;
  for (int k = 5; k < 40; ++k) {
    frame(k);
    if (analyzer_.failure_count() < last) decreased = true;
    last = analyzer_.failure_count();
  }
  EXPECT_TRUE(decreased);
  EXPECT_TRUE(impl.tracker->is_tracking());
  EXPECT_LT(analyzer_.failure_count(), 5);
}

// A lost camera found again through the relocalizer's worker: every lost frame
// from the fifth on collects a finished relocalization and hands a new one to
// the worker (the thumbnail comparison accepts nothing here). The pose the
// worker found is collected on a later frame, which sets the lost-frame count
// to 2, and the tracker follows the camera from there. The camera is shown 76
// frames (half a metre) further along the walk than where it was lost, too
// far for the tracker to find it from there on its own.
TEST_F(AnalyzerMapTest, ALostCameraIsFoundThroughTheRelocalizersWorker) {
  VideoFrameAnalyzer::Impl& impl = slam::impl_of(analyzer_);
  impl.relocalization_ssd_threshold = 0;
  // Its keyframes entered in its relocalizer, as loading a map enters them.
  const boost::shared_ptr<slam::Map> map = boost::make_shared<slam::Map>(support::smooth_sequence_map());
  map->relocalizer = boost::make_shared<slam::Relocalizer>();
  map->relocalizer->add_map(*map);
  analyzer_.set_map(map);
  for (int k = 0; k < 5; ++k) frame(k);
  ASSERT_TRUE(impl.tracker->is_tracking());
  for (int k = 0; k < 5; ++k) blank();
  ASSERT_EQ(analyzer_.failure_count(), 5);
  // The worker's speed is not this test's to judge: frames come until the
  // camera is found, for a minute at most.
  const std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool collected = false;
  int lost = 0;
  while (!impl.tracker->is_tracking() && std::chrono::steady_clock::now() < end) {
    frame(80);
    collected = collected || analyzer_.failure_count() == 2;
    lost += impl.tracker->is_tracking() ? 0 : 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(collected);
  ASSERT_TRUE(impl.tracker->is_tracking()) << "not found after " << lost << " frames";
  for (int k = 0; k < 4; ++k) frame(80);
  EXPECT_TRUE(impl.tracker->is_tracking());
  EXPECT_EQ(analyzer_.get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  const TooN::Vector<3> centre = impl.tracker->pose().inverse().get_translation();
  EXPECT_LT(TooN::norm(centre - sequence_.frame(80).pose.inverse().get_translation()), 0.02);
}

// The map-expansion switch: with it off, a tracked map under a mapper gains
// no keyframe and the reason is kKeyframesDisabled; on again, it grows.
TEST(AnalyzerMapExpansion, OffKeepsTheKeyframeCountOnItGrows) {
  support::ScopedBaseConfig config;
  const support::Sequence& sequence = support::smooth_sequence();
  config.set("vision.camera_parameters", support::camera_parameters_for(sequence.camera()));
  const double wait_seconds = static_cast<double>(support::watchdog_bound(30).count());
  auto run = [&](bool expansion, slam::Tracker::KeyframeReason& reason) {
    VideoFrameAnalyzer analyzer;
    analyzer.set_video_size(320, 240, 127);
    analyzer.set_map_expansion(expansion);
    // A started SLAM gives the loaded map a mapper.
    feed(analyzer, *sequence.pyramid(0), sequence.frame(0).gravity);
    analyzer.request_start_slam();
    feed(analyzer, *sequence.pyramid(0), sequence.frame(0).gravity);
    analyzer.reset();
    analyzer.set_map(boost::make_shared<slam::Map>(support::smooth_sequence_map()));
    const std::size_t before = analyzer.get_tracker()->map()->cameras.size();
    reason = slam::Tracker::KeyframeReason::kNone;
    for (int k = 0; k < sequence.size(); ++k) {
      feed(analyzer, *sequence.pyramid(k), sequence.frame(k).gravity);
      if (k == 60) analyzer.set_map_expansion(expansion);  // a repeated call changes nothing
      if (!expansion && analyzer.get_tracker()->keyframe_reason() != slam::Tracker::KeyframeReason::kNone)
        reason = analyzer.get_tracker()->keyframe_reason();
      // Let the mapper keep up with the frames: every keyframe queued so far
      // is in the published map before the next frame (on a loaded machine a
      // keyframe taken off the queue may still be in the mapper's hands).
      slam::impl_of(analyzer).mapper->wait_for_queued_keyframes(wait_seconds);
    }
    EXPECT_EQ(slam::impl_of(analyzer).mapper->wait_for_queued_keyframes(wait_seconds), 0u);
    return static_cast<int>(slam::impl_of(analyzer).mapper->get_map()->cameras.size()) - static_cast<int>(before);
  };
  slam::Tracker::KeyframeReason reason_off = slam::Tracker::KeyframeReason::kNone, reason_on = reason_off;
  EXPECT_EQ(run(false, reason_off), 0);
  EXPECT_EQ(reason_off, slam::Tracker::KeyframeReason::kKeyframesDisabled);
  EXPECT_GT(run(true, reason_on), 0);
}

// The frame on which the stereo initialisation's map arrives is already
// tracked on it: the validation's first frame, not an idle one. Its pose is
// unconfirmed, and a jolted accelerometer reading on it (a third of g
// sideways since the frame before, 19 degrees off gravity) must not reject
// it: the new tracker knows the reading of the frame before its first.
TEST(AnalyzerInitialisation, TheFrameTheFirstMapArrivesOnIsTracked) {
  support::ScopedBaseConfig config;
  const support::TwoViewInitialisation& init = support::sideways_initialisation();
  ASSERT_GE(init.frame, 0);
  const support::Sequence& sequence = support::sideways_sequence();
  config.set("vision.camera_parameters", support::camera_parameters_for(sequence.camera()));
  for (const bool jolted : {false, true}) {
    SCOPED_TRACE(jolted ? "jolted reading" : "steady reading");
    VideoFrameAnalyzer analyzer;
    analyzer.set_video_size(sequence.camera().width, sequence.camera().height, 127);
    VideoFrameAnalyzer::Impl& impl = slam::impl_of(analyzer);
    // The frame before, while idle: only its reading counts.
    feed(analyzer, *sequence.pyramid(init.frame), sequence.frame(init.frame).gravity);
    impl.set_state("track_initial_features");
    impl.push_state("wait_for_mapper_initialization");
    impl.mapper = new slam::Mapper();
    impl.mapper->start_stereo_initialization(init.camera, init.pose, init.correspondences, init.corner_ids,
                                             init.reference, init.current, init.reference_gravity,
                                             init.current_gravity);
    for (int wait = 0; wait < 60000 && impl.mapper->stereo_initializing(); ++wait) usleep(1000);
    ASSERT_FALSE(impl.mapper->stereo_initializing());
    const int k = init.frame + 1;
    const TooN::Vector<3> reading = sequence.frame(k).gravity + (jolted ? TooN::makeVector(0.35, 0.0, 0.0)
                                                                        : TooN::Vector<3>(TooN::Zeros));
    feed(analyzer, *sequence.pyramid(k), reading);
    EXPECT_STREQ(analyzer.state_name(), "validate_slam_map");
    ASSERT_NE(impl.tracker, nullptr);
    EXPECT_EQ(impl.tracker->frame_count(), 1);
    EXPECT_LT(impl.tracker->num_good_frames(), slam::Tracker::kConfirmedGoodFrames);
    EXPECT_TRUE(impl.tracker->is_tracking());
  }
}

// A first map that arrives long after the pair it was built from (a slow or
// busy device; twenty frames here, 20 cm of the walk): the frame it arrives on
// is tracked where the camera is by then, not searched for around the pair's
// pose, which would fail and start the initialisation again.
TEST(AnalyzerInitialisation, AMapThatArrivesLateIsTrackedWhereTheCameraIsNow) {
  support::ScopedBaseConfig config;
  const support::Sequence& sequence = support::sideways_sequence();
  config.set("vision.camera_parameters", support::camera_parameters_for(sequence.camera()));
  VideoFrameAnalyzer analyzer;
  analyzer.set_video_size(sequence.camera().width, sequence.camera().height, 127);
  VideoFrameAnalyzer::Impl& impl = slam::impl_of(analyzer);
  analyzer.request_start_slam();
  int accepted = -1, reference = -1;
  boost::shared_ptr<SIFT::Pyramid> reference_image;
  for (int k = 0; k < 60 && accepted < 0; ++k) {
    feed(analyzer, *sequence.pyramid(k), sequence.frame(k).gravity);
    if (impl.initializer->reference_image() != reference_image) {
      reference_image = impl.initializer->reference_image();
      reference = k;
    }
    if (std::string(analyzer.state_name()) == "wait_for_mapper_initialization") accepted = k;
  }
  ASSERT_GE(accepted, 0);
  // The worker finishes while the initializer follows the next frames, as the
  // wait does, without the map being picked up.
  for (int wait = 0; wait < 60000 && impl.mapper->stereo_initializing(); ++wait) usleep(1000);
  const int arrival = accepted + 21;
  for (int k = accepted + 1; k < arrival; ++k)
    impl.initializer->process(sequence.pyramid(k), impl.camera_model, sequence.frame(k).gravity, boost::none,
                              1.0 / 30);
  feed(analyzer, *sequence.pyramid(arrival), sequence.frame(arrival).gravity);
  ASSERT_STREQ(analyzer.state_name(), "validate_slam_map");
  ASSERT_TRUE(impl.tracker->is_tracking());

  // The map is the reference camera's frame at the scale of its second camera.
  const TooN::SE3<double> to_map = sequence.frame(reference).pose.inverse();
  const TooN::SE3<double> pair = sequence.frame(accepted).pose * to_map;
  const TooN::SE3<double> now = sequence.frame(arrival).pose * to_map;
  const boost::shared_ptr<slam::Map> map = impl.tracker->map();
  const double scale = TooN::norm(map->cameras[1].centre()) /
                       TooN::norm(pair.inverse().get_translation());
  const TooN::Vector<3> truth = scale * now.inverse().get_translation();
  const TooN::Vector<3> centre = impl.tracker->pose().inverse().get_translation();
  EXPECT_LT(TooN::norm(centre - truth), 0.05 * TooN::norm(truth)) << "centre " << centre << ", truth " << truth;
}

// ---- Image targets ----

class AnalyzerTargetTest : public support::ApiContextTest {
 protected:
  // Writes a model trained from a photograph into `path`.
  static void write_model(const std::string& path, const std::string& photo, int width = 300) {
    std::ofstream(path, std::ios::binary) << support::target_model_file(photo, width);
  }
  // The width of models that tests only register, activate or read: such a
  // model is trained in a fraction of the time of one that finds the target.
  static const int kSmallModel = 120;

  // A context for frames that show the astronaut target (or only the
  // background), with the target registered from `model_path` and active;
  // each scan finishes within its frame.
  void show_astronaut(const std::string& model_path) {
    write_model(model_path, "astronaut.png");
    const support::TargetFrame shown = support::render_target_frame(
        {support::TargetPlacement(support::target_photo("astronaut.png", 300), 1.2, 10)}, "gravel.png");
    const std::vector<unsigned char> pixels = support::gray_frame(*shown.pyramid);
    frame_.assign(pixels.begin(), pixels.end());
    const std::vector<unsigned char> background =
        support::gray_frame(*support::render_target_frame({}, "gravel.png").pyramid);
    background_.assign(background.begin(), background.end());
    support::create_for_camera(shown.camera, ORBWEAVE_GRAY_8);
    slam::debug_settings.synchronous_target_scan = true;
    orbweave_add_image_target("astronaut", model_path.c_str(), 0.25f, 0.2f);
    orbweave_activate_image_target("astronaut");
    orbweave_on_accelerometer_update(0, 1, 0, 0);
  }
  void TearDown() override {
    slam::debug_settings.synchronous_target_scan = false;
    support::ApiContextTest::TearDown();
  }

  // One frame, with the target or without it; the state after it. Whatever
  // orbweave_get_tracked_images reports is a registered target with its
  // registered size.
  orbweave_state frame(bool target_shown = true) {
    time_ += 1.0 / 30;
    orbweave_on_camera_frame(target_shown ? frame_.data() : background_.data(), time_);
    const orbweave_tracked_images images = orbweave_get_tracked_images();
    for (int i = 0; i < images.count; ++i) {
      const auto found = slam::impl_of(api_context()->analyzer).targets.find(images.images[i].name);
      EXPECT_NE(found, slam::impl_of(api_context()->analyzer).targets.end()) << "reported \"" << images.images[i].name
                                                                     << "\", which is not registered";
      if (found == slam::impl_of(api_context()->analyzer).targets.end()) continue;
      EXPECT_EQ(images.images[i].width, found->second.width);
      EXPECT_EQ(images.images[i].height, found->second.height);
    }
    return orbweave_get_state();
  }

  // Frames until the target is tracked (at most `limit`).
  bool track(int limit = 60) {
    for (int k = 0; k < limit; ++k) {
      if (frame() == ORBWEAVE_TRACKING_IMAGES) return true;
    }
    return false;
  }

 private:
  std::vector<char> frame_;
  std::vector<char> background_;
  double time_ = 0;
};

TEST_F(AnalyzerTargetTest, ModelPathsAndBadModels) {
  const std::string folder = temp_folder();
  ASSERT_EQ(chdir(folder.c_str()), 0);
  // A same-named file in /tmp is never read for a relative path.
  const std::string decoy = "/tmp/orbweave-relative-" + std::to_string(getpid()) + ".model";
  write_model(decoy, "astronaut.png", kSmallModel);
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  VideoFrameAnalyzer::Impl& impl = slam::impl_of(api_context()->analyzer);
  const std::string relative = decoy.substr(5);
  orbweave_add_image_target("decoy", relative.c_str(), 1, -1);
  EXPECT_EQ(impl.targets.count("decoy"), 0u);
  std::remove(decoy.c_str());

  // Missing and bad files register nothing, and standard error says in one
  // line the target, the file and why; a later good add works.
  write_model("good.model", "astronaut.png", kSmallModel);
  const std::string good = support::target_model_file("astronaut.png", kSmallModel);
  std::ofstream("cut.model", std::ios::binary) << good.substr(0, good.size() / 2);
  std::ofstream("text.model") << "not a model";
  // Cut inside the header (signature, version, flags: 27 bytes), and written
  // by a newer archive library (version 10 in the header).
  std::ofstream("header.model", std::ios::binary) << good.substr(0, 20);
  std::string newer = good;
  ASSERT_EQ(newer.substr(24, 2), std::string("\x01\x09"));
  newer[25] = 10;
  std::ofstream("newer.model", std::ios::binary) << newer;
  ASSERT_EQ(mkdir("folder.model", 0700), 0);
  // A named pipe that nobody writes: opening it to read would wait for ever.
  ASSERT_EQ(mkfifo("pipe.model", 0600), 0);
  // Sparse files of zeros: 2 GiB - 1 (the most an int counts), one byte over
  // the largest model file, and the largest model file, which passes the size
  // check and is refused at its header. None is read or allocated.
  support::make_sparse_file("huge.model", 2147483647);
  support::make_sparse_file("over.model", ImageModel::kMaxFileBytes + 1);
  support::make_sparse_file("bound.model", ImageModel::kMaxFileBytes);
  const std::string too_large = "the file is larger than any model file can be (at most " +
                                std::to_string(ImageModel::kMaxFileBytes) + " bytes); the target is not registered\n";
  const std::string photo = support::photo_directory() + "/astronaut.png";
  const std::string not_a_model =
      "the file is not an image target model: it does not begin with a model file's header (make_target_model "
      "makes a model file from a photograph)";
  const struct {
    std::string path;
    std::string message;
    bool sparse = false;  // refused without reading or allocating its size
  } bad[] = {
      {"missing.model", "Cannot open image target model missing.model for target \"t\": No such file or directory\n"},
      {"folder.model", "Cannot open image target model folder.model for target \"t\": Is a directory\n"},
      {"pipe.model", "Cannot open image target model pipe.model for target \"t\": not a regular file\n"},
      {"header.model", "Cannot load image target model header.model for target \"t\": the file ends inside the model "
                       "file's header: it was cut short; the target is not registered\n"},
      {"newer.model", "Cannot load image target model newer.model for target \"t\": the model file was written in a "
                      "newer version of the model file format than this kit reads (make the model again with this "
                      "kit's make_target_model); the target is not registered\n"},
      {photo, "Cannot load image target model " + photo + " for target \"t\": " + not_a_model +
                  "; the target is not registered\n"},
      {"text.model", "Cannot load image target model text.model for target \"t\": " + not_a_model +
                         "; the target is not registered\n"},
      {"cut.model", "Cannot load image target model cut.model for target \"t\": the model file is damaged "
                    "(input stream error); the target is not registered\n"},
      {"huge.model", "Cannot load image target model huge.model for target \"t\": " + too_large, true},
      {"over.model", "Cannot load image target model over.model for target \"t\": " + too_large, true},
      {"bound.model",
       "Cannot load image target model bound.model for target \"t\": " + not_a_model + "; the target is not registered\n",
       true},
  };
  for (const auto& b : bad) {
    support::Watchdog watchdog("orbweave_add_image_target of " + b.path, 60);
    testing::internal::CaptureStderr();
    std::size_t peak = 0;
    {
      support::AllocationWatch watch;
      orbweave_add_image_target("t", b.path.c_str(), 1, -1);
      peak = watch.peak_bytes();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), b.message);
    EXPECT_EQ(impl.targets.count("t"), 0u);
    if (b.sparse) {
      EXPECT_LT(peak, std::size_t(64) << 10) << b.path;
    }
  }
  testing::internal::CaptureStderr();
  orbweave_add_image_target("t", "good.model", 0.3f, -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(impl.targets.count("t"), 1u);
  EXPECT_EQ(impl.target_names, std::vector<std::string>{"t"});
  // Registering a name again does nothing, and says so.
  testing::internal::CaptureStderr();
  orbweave_add_image_target("t", "good.model", 5, 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot register image target model good.model as \"t\": a target of that name is already "
            "registered\n");
  EXPECT_EQ(impl.targets["t"].width, 0.3f);
  // Removal forgets the name everywhere.
  orbweave_remove_image_target("t");
  EXPECT_TRUE(impl.targets.empty() && impl.target_names.empty());
  EXPECT_FALSE(impl.finder->is_target_active("t"));
  // Names that are not registered change nothing and are named.
  testing::internal::CaptureStderr();
  orbweave_activate_image_target("t");
  orbweave_deactivate_image_target("t");
  orbweave_remove_image_target("t");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "orbweave_activate_image_target: no image target named \"t\" is registered\n"
            "orbweave_deactivate_image_target: no image target named \"t\" is registered\n"
            "orbweave_remove_image_target: no image target named \"t\" is registered\n");
  EXPECT_FALSE(impl.finder->is_target_active("t"));
  ASSERT_EQ(chdir("/"), 0);
}

// A model file is read into one buffer and decoded from it in place: no copy
// of the whole file is made (a string stream over the bytes read held a second
// one). The file here is a model followed by 32 MiB of bytes that loading
// ignores, so that the file's bytes outweigh what the model itself takes.
TEST_F(AnalyzerTargetTest, AModelFileIsHeldOnceWhileItLoads) {
  const std::string folder = temp_folder();
  const std::string path = folder + "/long.model";
  const std::size_t trailing = std::size_t(32) << 20;
  std::ofstream(path, std::ios::binary) << support::target_model_file("astronaut.png", kSmallModel)
                                        << std::string(trailing, '\0');
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  orbweave_add_image_target("warm-up", path.c_str(), 1, -1);  // builds the finder
  std::size_t peak = 0;
  {
    support::AllocationWatch watch;
    orbweave_add_image_target("t", path.c_str(), 1, -1);
    peak = watch.peak_bytes();
  }
  EXPECT_EQ(slam::impl_of(api_context()->analyzer).targets.count("t"), 1u);
  EXPECT_GT(peak, trailing);
  EXPECT_LT(peak, trailing + trailing / 2);
}

// A model with too few points to track is named on standard error once per
// registered target and context, at its first activation, in the line of
// points_to_track.h; a model with enough is named nowhere, whatever the
// video's size. The line is decided at activation: no frame is needed. Here
// the box of OpenCV's photographs trained 80 pixels wide (26 points) and 110
// pixels wide (over 40).
TEST_F(AnalyzerTargetTest, AModelWithTooFewPointsIsNamedOnceWhenActivated) {
  ASSERT_TRUE(support::photo_pairs_installed())
      << "OpenCV's sample data (Debian's opencv-doc, scripts/install-deps) is not installed";
  const std::string box = support::photo_pair("box").print;
  const std::string folder = temp_folder();
  const std::string few = folder + "/box-80.model", enough = folder + "/box-110.model";
  std::ofstream(few, std::ios::binary) << support::target_model_file(box, 80);
  std::ofstream(enough, std::ios::binary) << support::target_model_file(box, 110);
  const auto line = [](const std::string& name) {
    const VideoFrameAnalyzer::Impl& impl = slam::impl_of(api_context()->analyzer);
    const boost::shared_ptr<SIFT::Pyramid> image = impl.finder->get_target_pyramid(name);
    const int points = static_cast<int>(impl.planar_map_handler->get_map(image, 1, -1)->points.size());
    EXPECT_LT(points, slam::kMinPointsToTrack);
    return slam::target_activation_line(name, image->levels[0].image.width, image->levels[0].image.height, points) +
           "\n";
  };
  for (int context = 0; context < 2; ++context) {
    SCOPED_TRACE("context " + std::to_string(context));
    orbweave_create(120, 160, 160, 120, ORBWEAVE_GRAY_8, "x86_64");
    orbweave_add_image_target("few", few.c_str(), 1, -1);
    orbweave_add_image_target("enough", enough.c_str(), 1, -1);
    testing::internal::CaptureStderr();
    orbweave_activate_image_target("few");
    orbweave_activate_image_target("enough");
    orbweave_deactivate_image_target("few");
    orbweave_activate_image_target("few");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line("few"));
    // Registered again, it is a new target, judged again.
    orbweave_remove_image_target("few");
    orbweave_add_image_target("few", few.c_str(), 1, -1);
    testing::internal::CaptureStderr();
    orbweave_activate_image_target("few");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line("few"));
    orbweave_destroy();
  }
}

TEST_F(AnalyzerTargetTest, RoundRobinActivation) {
  const std::string folder = temp_folder();
  const char* photos[] = {"astronaut.png", "coffee.png", "chelsea.png"};
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  VideoFrameAnalyzer::Impl& impl = slam::impl_of(api_context()->analyzer);
  for (int i = 0; i < 3; ++i) {
    const std::string path = folder + "/" + std::to_string(i) + ".model";
    write_model(path, photos[i], kSmallModel);
    orbweave_add_image_target(std::to_string(i).c_str(), path.c_str(), 1, -1);
  }
  ASSERT_EQ(impl.target_names.size(), 3u);
  std::vector<char> frame(640 * 480, 90);
  orbweave_on_accelerometer_update(0, 1, 0, 0);
  orbweave_on_camera_frame(frame.data(), 0);
  orbweave_activate_image_target("0");
  orbweave_on_camera_frame(frame.data(), 0.1);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_LOOKING_FOR_IMAGES);
  auto active = [&]() {
    std::string names;
    for (const std::string& name : impl.target_names) names += impl.finder->is_target_active(name) ? name : "-";
    return names;
  };
  // Three targets, five per frame: none is switched off, the cursor wraps.
  impl.scan_for_targets();
  EXPECT_EQ(active(), "012");
  // Two per frame: all off first, then two in turn.
  orbweave_set_config_value("slam.planar_object_finder.track_per_frame", "2");
  std::vector<std::string> seen;
  for (int k = 0; k < 3; ++k) {
    impl.scan_for_targets();
    seen.push_back(active());
  }
  // The first frame's five activations left the cursor on "2".
  EXPECT_EQ(seen, (std::vector<std::string>{"01-", "0-2", "-12"}));
  // The last tracked target goes first.
  impl.current_target = "1";
  impl.scan_for_targets();
  EXPECT_TRUE(impl.finder->is_target_active("1"));
  EXPECT_TRUE(impl.current_target.empty());
}

// Removing the target being tracked ends its tracking: the kit goes back to
// idle and reports no tracked image; the name added and activated again is
// found and tracked again, with its new size.
TEST_F(AnalyzerTargetTest, RemovingTheTrackedTargetEndsItsTracking) {
  const std::string path = temp_folder() + "/astronaut.model";
  show_astronaut(path);
  ASSERT_TRUE(track());
  orbweave_remove_image_target("astronaut");
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_IDLE);
  EXPECT_EQ(orbweave_get_tracked_images().count, 0);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(frame(), ORBWEAVE_IDLE) << "frame " << k;
  orbweave_add_image_target("astronaut", path.c_str(), 0.5f, 0.4f);
  orbweave_activate_image_target("astronaut");
  ASSERT_TRUE(track());
  const orbweave_tracked_images images = orbweave_get_tracked_images();
  ASSERT_EQ(images.count, 1);
  EXPECT_STREQ(images.images[0].name, "astronaut");
  EXPECT_EQ(images.images[0].width, 0.5f);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(frame(), ORBWEAVE_TRACKING_IMAGES) << "frame " << k;
}

// A target that leaves the view: the kit stays in ORBWEAVE_TRACKING_IMAGES for
// a while and searches for it again; while it holds no name it reports no
// image (never a name the host did not register), and then it scans.
TEST_F(AnalyzerTargetTest, ALostTargetIsNeverReportedUnderAnotherName) {
  show_astronaut(temp_folder() + "/astronaut.model");
  ASSERT_TRUE(track());
  bool searching = false;
  for (int k = 0; k < 40 && frame(false) == ORBWEAVE_TRACKING_IMAGES; ++k) {
    searching = searching || orbweave_get_tracked_images().count == 0;
  }
  EXPECT_TRUE(searching);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_LOOKING_FOR_IMAGES);
}

// The tracked image's name stays readable until the next
// orbweave_get_tracked_images, also when a second orbweave_create replaces
// the context it came from (AddressSanitizer watches the read).
TEST_F(AnalyzerTargetTest, TrackedImagesOutliveASecondCreate) {
  show_astronaut(temp_folder() + "/astronaut.model");
  ASSERT_TRUE(track());
  const orbweave_tracked_images images = orbweave_get_tracked_images();
  ASSERT_EQ(images.count, 1);
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_WAITING_FOR_CAMERA_FRAMES);
  EXPECT_EQ(std::string(images.images[0].name), "astronaut");
  EXPECT_EQ(images.images[0].width, 0.25f);
  EXPECT_EQ(orbweave_get_tracked_images().count, 0);
}

TEST_F(AnalyzerTargetTest, ARenderedTargetIsFoundTrackedAndStartsSlam) {
  const std::string folder = temp_folder();
  const std::string path = folder + "/astronaut.model";
  write_model(path, "astronaut.png");
  const support::TargetFrame shown = support::render_target_frame(
      {support::TargetPlacement(support::target_photo("astronaut.png", 300), 1.2, 10)}, "gravel.png");
  support::create_for_camera(shown.camera, ORBWEAVE_GRAY_8);
  orbweave_set_config_value("slam.planar_object_finder.track_per_frame", "5");
  orbweave_add_image_target("astronaut", path.c_str(), 0.25f, 0.2f);
  orbweave_activate_image_target("astronaut");
  const std::vector<unsigned char> pixels = support::gray_frame(*shown.pyramid);
  std::vector<char> frame(pixels.begin(), pixels.end());
  orbweave_on_accelerometer_update(0, 1, 0, 0);
  bool looking = false, tracking = false;
  for (int k = 0; k < 300 && !tracking; ++k) {
    orbweave_on_camera_frame(frame.data(), k / 30.0);
    looking = looking || orbweave_get_state() == ORBWEAVE_LOOKING_FOR_IMAGES;
    tracking = orbweave_get_state() == ORBWEAVE_TRACKING_IMAGES;
    if (!tracking) usleep(20000);  // the scanner works on its own thread
  }
  EXPECT_TRUE(looking);
  ASSERT_TRUE(tracking);
  const orbweave_tracked_images images = orbweave_get_tracked_images();
  ASSERT_EQ(images.count, 1);
  EXPECT_STREQ(images.images[0].name, "astronaut");
  EXPECT_FLOAT_EQ(images.images[0].width, 0.25f);
  EXPECT_FLOAT_EQ(images.images[0].height, 0.2f);
  // The host's start (reset + start) runs the initialisation; a second start
  // returns to idle, where the active target is found again and, SLAM having
  // been started, its map is tracked and extended as a SLAM map.
  orbweave_reset();
  orbweave_start_slam();
  orbweave_on_camera_frame(frame.data(), 11);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_INITIALIZING);
  orbweave_start_slam();
  bool slam_map = false;
  for (int k = 0; k < 300 && !slam_map; ++k) {
    orbweave_on_camera_frame(frame.data(), 12 + k / 30.0);
    slam_map = orbweave_get_state() == ORBWEAVE_TRACKING_SLAM_MAP;
    if (!slam_map) usleep(20000);
  }
  EXPECT_TRUE(slam_map);
  EXPECT_NE(slam::impl_of(api_context()->analyzer).mapper, nullptr);
}

// The world frame of a map built from a target is the target's own frame
// (origin at the image centre on its surface, x along its width, y out of its
// face, z down its height, in the registered width's units), and it stays on
// the target while a still camera watches it: a map revision re-fits the
// target's plane, but neither the plane's frame nor the host's poses move.
TEST_F(AnalyzerTargetTest, TheWorldFrameIsTheTargetsAndStaysOnIt) {
  const std::string folder = temp_folder();
  const std::string path = folder + "/astronaut.model";
  write_model(path, "astronaut.png");
  support::TargetPlacement placement(support::target_photo("astronaut.png", 300), 1.0, 0);
  placement.tilt = 25 * M_PI / 180;
  // A still camera: the same view with the sensor's noise of each frame.
  std::vector<std::vector<char> > frames;
  support::TargetFrame shown;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    shown = support::render_target_frame({placement}, "gravel.png", 3, seed);
    const std::vector<unsigned char> pixels = support::gray_frame(*shown.pyramid);
    frames.emplace_back(pixels.begin(), pixels.end());
  }
  // The truth: the frame's camera sits at the scene's origin; the target's
  // centre at depth 2, its axes turned by the tilt, 300 texels of 2/500 units.
  const double width = 0.25;
  const double units = width / (300 * 2.0 / 500);
  const TooN::SO3<double> tilt = TooN::SO3<double>::exp(TooN::makeVector(placement.tilt, 0.0, 0.0));
  TooN::Matrix<3> axes;  // the target's x, y (out of its face) and z in scene coordinates, as columns
  axes.T()[0] = tilt * TooN::makeVector(1.0, 0.0, 0.0);
  axes.T()[1] = tilt * TooN::makeVector(0.0, 0.0, -1.0);
  axes.T()[2] = tilt * TooN::makeVector(0.0, 1.0, 0.0);
  const TooN::Vector<3> true_centre = axes.T() * TooN::makeVector(0.0, 0.0, -2.0) * units;
  const TooN::SO3<double> true_rotation(axes.T());  // camera (the scene's axes) to world

  support::create_for_camera(shown.camera, ORBWEAVE_GRAY_8);
  orbweave_add_image_target("astronaut", path.c_str(), static_cast<float>(width), -1);
  orbweave_activate_image_target("astronaut");
  orbweave_on_accelerometer_update(0, 1, 0, 0);
  int k = 0;
  for (; k < 300 && orbweave_get_state() != ORBWEAVE_TRACKING_IMAGES; ++k) {
    orbweave_on_camera_frame(frames[k % 4].data(), k / 30.0);
    if (orbweave_get_state() != ORBWEAVE_TRACKING_IMAGES) usleep(20000);  // the scanner's thread
  }
  ASSERT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_IMAGES);
  const TooN::SE3<double> first = to_pose(orbweave_get_camera_pose());
  EXPECT_LT(TooN::norm(first.get_translation() - true_centre), 0.02 * width)
      << first.get_translation() << " against " << true_centre;
  EXPECT_LT(TooN::norm((true_rotation.inverse() * first.get_rotation()).ln()), 1 * M_PI / 180);
  const TooN::SE3<double> plane_frame = *api_context()->tracker_map()->plane_frame();

  // Watch until the map has been revised, and ten frames more.
  const int first_revision = orbweave_get_point_cloud_revision();
  int revisions = 0, previous = first_revision, after = 0;
  for (const int end = k + 600; k < end && after < 10; ++k) {
    orbweave_on_camera_frame(frames[k % 4].data(), k / 30.0);
    ASSERT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_IMAGES) << k;
    const int revision = orbweave_get_point_cloud_revision();
    if (revision != previous) ++revisions;
    previous = revision;
    if (revisions >= 1) ++after;
    const TooN::SE3<double> now = to_pose(orbweave_get_camera_pose());
    EXPECT_LT(TooN::norm(now.get_translation() - first.get_translation()), 0.01 * width) << k;
    EXPECT_LT(TooN::norm((first.get_rotation().inverse() * now.get_rotation()).ln()), 0.5 * M_PI / 180) << k;
    if (revisions < 1) usleep(10000);  // time for the mapper
  }
  EXPECT_GE(revisions, 1) << "the map was not revised: nothing was tested";
  const TooN::SE3<double> plane_now = *api_context()->tracker_map()->plane_frame();
  EXPECT_LT(TooN::norm((plane_frame.inverse() * plane_now).ln()), 1e-9);
}

// A still camera on the evaluation's print (its sequence `sequence`), the
// model trained from the photograph itself (degrees 0) or from an off-axis
// photograph of it, registered with the print's width and height in a
// context whose camera has the focal length `focal_scale` times the true one.
class StillTargetView {
 public:
  StillTargetView(const std::string& folder, const std::string& sequence, char axis, double degrees,
                  double focal_scale, unsigned noise_seed)
      : still_(evaluation::evaluation_sequence(sequence, 1)),
        camera_(support::device_camera("x86_64", 640, 480)),
        scene_(evaluation::evaluation_scene(still_)),
        view_(scene_, camera_, {still_.poses[0]}),
        random_(noise_seed),
        axis_(axis),
        degrees_(degrees) {
    const evaluation::EvaluationTarget& print = still_.target;
    const std::string path = folder + "/astronaut.model";
    std::ofstream(path, std::ios::binary) << (degrees == 0 ? support::target_model_file(print.photo, 300)
                                                           : support::offaxis_model_file(print.photo, 300, axis, degrees));
    const vision::ImageSlice<unsigned char>& image = view_.pyramid(0)->levels[0].image;
    pixels_.resize(static_cast<size_t>(image.width) * image.height);
    host_camera_ = camera_;
    host_camera_.fx *= focal_scale;
    host_camera_.fy *= focal_scale;
    support::create_for_camera(host_camera_, ORBWEAVE_GRAY_8);
    orbweave_add_image_target("astronaut", path.c_str(), static_cast<float>(print.width),
                              static_cast<float>(print.height));
    orbweave_activate_image_target("astronaut");
    const TooN::Vector<3> gravity = support::gravity_in_camera(still_.poses[0]);
    orbweave_on_accelerometer_update(static_cast<float>(gravity[0]), static_cast<float>(gravity[1]),
                                     static_cast<float>(gravity[2]), 0);
  }

  const evaluation::EvaluationTarget& print() const { return still_.target; }

  // The view with the sensor's noise of a new frame.
  char* next_frame() {
    const vision::ImageSlice<unsigned char>& image = view_.pyramid(0)->levels[0].image;
    std::uniform_int_distribution<int> noise(-2, 2);
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        const int value = image(x, y) + noise(random_);
        pixels_[y * image.width + x] = static_cast<char>(std::max(0, std::min(255, value)));
      }
    return pixels_.data();
  }

  // Frames until the target is tracked (the scanner works on its own
  // thread); false when it is not within 300 frames.
  bool detect() {
    for (; frame_ < 300 && orbweave_get_state() != ORBWEAVE_TRACKING_IMAGES; ++frame_) {
      orbweave_on_camera_frame(next_frame(), frame_ / 30.0);
      if (orbweave_get_state() != ORBWEAVE_TRACKING_IMAGES) usleep(20000);
    }
    return orbweave_get_state() == ORBWEAVE_TRACKING_IMAGES;
  }

  // One more frame at the camera's pace.
  void frame() {
    orbweave_on_camera_frame(next_frame(), frame_++ / 30.0);
    usleep(33000);
  }

  // The camera's pose in the target's frame (camera to target) that best fits
  // where the view truly shows the model's pixels, through the host's camera:
  // the least-squares fit over a grid of the model's pixels, each carried to
  // the print (through the off-axis photograph's homography) and from there
  // into the frame. For the photograph itself and the true camera, the truth.
  TooN::SE3<double> best_fit(const TooN::SE3<double>& start) const {
    const evaluation::EvaluationTarget& print = still_.target;
    const support::TexturePtr photo = support::load_photo(print.photo);
    const support::TexturePtr picture =
        degrees_ == 0 ? photo : support::offaxis_photograph(photo, axis_, degrees_);
    const TooN::Matrix<3> to_print = degrees_ == 0 ? TooN::Matrix<3>(TooN::Identity)
                                                   : TooN::LU<3>(support::offaxis_homography(photo, axis_, degrees_))
                                                         .get_inverse();
    const support::TexturedPlane plane = support::TexturedPlane::centred(
        photo, print.centre, print.x_axis, print.x_axis ^ print.normal, print.width / photo->width);
    const TooN::Matrix<3> to_frame = support::plane_homography(plane, still_.poses[0], camera_);
    // The model: the picture resampled to 300 pixels across, centres kept.
    const double model_width = 300, scale = model_width / picture->width;
    const double model_height = std::max(1L, std::lround(picture->height * scale));
    std::vector<slam::Point> points;
    std::vector<TooN::Vector<2> > seen;
    for (int i = 0; i <= 20; ++i)
      for (int j = 0; j <= 20; ++j) {
        const double u = (model_width - 1) * i / 20, v = (model_height - 1) * j / 20;
        // The kit's target frame: x along the width, z down the image, on
        // the surface; the width's units for both.
        points.emplace_back(TooN::makeVector(print.width * ((u + 0.5) / model_width - 0.5), 0.0,
                                             print.width * ((v + 0.5) - model_height / 2) / model_width));
        const TooN::Vector<2> q = TooN::makeVector((u - (model_width - 1) / 2) / scale + (picture->width - 1) / 2.0,
                                                   (v - (model_height - 1) / 2) / scale + (picture->height - 1) / 2.0);
        seen.push_back(support::apply_homography(to_frame, support::apply_homography(to_print, q)));
      }
    slam::PoseOptimizer fit;
    for (size_t k = 0; k < points.size(); ++k)
      fit.measurements.push_back({host_camera_.unproject(seen[k]), 1.0, 1.0, &points[k]});
    TooN::SE3<double> pose = start.inverse();
    for (int round = 0; round < 10; ++round) fit.optimize(pose, 1e-3, 1e6);
    return pose.inverse();
  }

 private:
  const evaluation::EvaluationSequence still_;
  const vision::CameraModel camera_;
  vision::CameraModel host_camera_;
  const support::Scene scene_;  // the view holds it
  const support::Sequence view_;
  std::mt19937 random_;
  std::vector<char> pixels_;
  char axis_;
  double degrees_;
  int frame_ = 0;
};

// The largest changes between two camera poses (camera to target): of the
// centre, in units of `width`, and of the orientation, in degrees.
double centre_change(const TooN::SE3<double>& a, const TooN::SE3<double>& b, double width) {
  return TooN::norm(a.get_translation() - b.get_translation()) / width;
}
double turn_degrees(const TooN::SE3<double>& a, const TooN::SE3<double>& b) {
  return TooN::norm((a.get_rotation().inverse() * b.get_rotation()).ln()) * 180 / M_PI;
}

// A case of a still camera on the evaluation's print: the model trained from
// the print's own photograph (degrees 0) or from one turned `degrees` about
// the image axis `axis`, and the host's focal length `focal_scale` times the
// true one. Each case is a test of its own.
struct StillCase {
  const char* sequence;  // the evaluation's still target sequence
  char axis;
  double degrees;
  double focal_scale;
};

// "floor25_x15_focal110": the case's name among the tests.
std::string still_case_name(const testing::TestParamInfo<StillCase>& info) {
  const StillCase& c = info.param;
  return std::string(c.sequence) + "_" + c.axis + std::to_string(static_cast<int>(std::lround(c.degrees))) +
         "_focal" + std::to_string(static_cast<int>(std::lround(100 * c.focal_scale)));
}

std::string still_case_trace(const StillCase& c) {
  return std::string(c.sequence) + ", photograph " + std::to_string(c.degrees) + " degrees about " + c.axis +
         ", focal length x " + std::to_string(c.focal_scale);
}

// A print whose model was trained from a photograph taken by hand, off the
// print's axis: the model is the print's image under a homography that no
// camera explains together with the frames, so the pose at detection is a
// compromise, and the fit has two shallow minima a fifth of the print's
// width apart. A still camera (the evaluation's print of 0.30 m on the floor
// or a wall, 0.65 m away) then watches it while the mapper adds the first real
// keyframe and adjusts the map, and ten frames more: the pose the host
// receives stays where it was, also with the host's focal length 10 % off.
class OffAxisModel : public AnalyzerTargetTest, public testing::WithParamInterface<StillCase> {};

TEST_P(OffAxisModel, StaysWhereItWasFound) {
  const StillCase& c = GetParam();
  SCOPED_TRACE(still_case_trace(c));
  StillTargetView view(temp_folder(), c.sequence, c.axis, c.degrees, c.focal_scale, 7);
  ASSERT_TRUE(view.detect());
  const TooN::SE3<double> first = to_pose(orbweave_get_camera_pose());
  std::vector<int> target_points;
  for (const slam::Point& point : api_context()->tracker_map()->points)
    if (point.keep) target_points.push_back(point.id);
  // At the camera's pace until the map has been revised (its first real
  // keyframe adjusted), and ten frames more.
  int revisions = 0, previous = orbweave_get_point_cloud_revision(), after = 0;
  double moved = 0, turned = 0;
  for (int n = 0; n < 600 && after < 10; ++n) {
    view.frame();
    ASSERT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_IMAGES) << n;
    const int revision = orbweave_get_point_cloud_revision();
    if (revision != previous) ++revisions;
    previous = revision;
    if (revisions >= 1) ++after;
    const TooN::SE3<double> now = to_pose(orbweave_get_camera_pose());
    moved = std::max(moved, centre_change(first, now, view.print().width));
    turned = std::max(turned, turn_degrees(first, now));
  }
  EXPECT_GE(revisions, 1) << "the map was not revised: nothing was tested";
  // The target's points are the target: the keyframe, which stands where
  // the camera stood, takes none of them away (on the evaluation's runs the
  // third it could not find, gone, moved the pose of 4 in 48 of them by 2 to
  // 6 % of the width).
  const boost::shared_ptr<slam::Map> map = api_context()->tracker_map();
  int kept = 0;
  for (const int id : target_points) kept += map->point_index(id) >= 0;
  EXPECT_EQ(kept, static_cast<int>(target_points.size()));
  EXPECT_LT(moved, 0.02) << "the camera centre moved " << 100 * moved << " % of the width";
  EXPECT_LT(turned, 1.0) << "the camera turned " << turned << " degrees";
}

INSTANTIATE_TEST_SUITE_P(AnalyzerTargetTest, OffAxisModel,
                         testing::Values(StillCase{"floor0", 'y', 20, 1}, StillCase{"floor25", 'x', 25, 1},
                                         StillCase{"floor25", 'x', 15, 1.1}, StillCase{"wall0", 'x', 20, 1},
                                         StillCase{"wall35", 'y', 20, 0.9}),
                         still_case_name);

// The host's first pose is the detection frame's settled fit: one more look
// at that frame (a tracker of its own on a copy of the map, from the reported
// pose) moves it by little. With the print's own photograph as the model it
// is the truth. With a model from an off-axis photograph no camera explains
// the model, and the fit lies in a shallow valley, poses a fifth of the width
// apart fitting almost equally well: the settled fit is its minimum for all
// of the target's points, the same for two runs whose frames differ only in
// the sensor's noise (a fit of the first 100 points a look happened to match
// stopped anywhere along the valley: 9 and 16 % of the width and 2 and 5.5
// degrees apart in two such pairs of runs). Looks held by the still test (a
// look sees the image of the look before) stop with the fit on its way, and
// one more look moves it on. The frames after the detection keep the pose:
// looks that ended before the tracker had confirmed the pose left the next
// frames to be fitted afresh, which moved a head-on model's pose by 0.2 to
// 0.9 % of the width. (A model whose fit has two minima far apart, such as
// the print head-on with a model 20 degrees off its axis, can keep the looks
// wandering between them; it is not among the cases.)
class FirstPose : public AnalyzerTargetTest, public testing::WithParamInterface<StillCase> {};

TEST_P(FirstPose, IsTheSettledFitOfTheDetectionFrame) {
  const StillCase& c = GetParam();
  SCOPED_TRACE(still_case_trace(c));
  TooN::SE3<double> first[2];
  double width = 0;
  for (unsigned run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    StillTargetView view(temp_folder(), c.sequence, c.axis, c.degrees, c.focal_scale, 7 + run);
    ASSERT_TRUE(view.detect());
    first[run] = to_pose(orbweave_get_camera_pose());
    width = view.print().width;
    const slam::VideoFrameAnalyzer::Impl& impl = slam::impl_of(api_context()->analyzer);
    const boost::shared_ptr<slam::Map> copy = boost::make_shared<slam::Map>(*impl.tracker->map());
    slam::Tracker look(copy);
    look.set_pose(copy->cameras[0].id, impl.tracker->pose());
    slam::impl_of(look).num_good_frames = slam::Tracker::kConfirmedGoodFrames;  // confirmed, as after the looks
    look.set_still_hold(false);
    look.set_full_search(true);
    look.track(impl.frame_pyramid, impl.accelerometer, boost::none, boost::none, boost::none, impl.camera_model, 0,
               false, nullptr);
    ASSERT_TRUE(look.is_tracking());
    const TooN::SE3<double> settled = impl.tracker->pose().inverse(), again = look.pose().inverse();
    // A look moves it by less than two runs differ (below), far less than a
    // fit stopped along the valley (a tenth of the width): settlings that
    // end at the cap go back and forth by a few tenths of a per cent, by how
    // the detection frame's noise fell.
    EXPECT_LT(centre_change(settled, again, width), 0.01);
    EXPECT_LT(turn_degrees(settled, again), 0.3);
    if (c.degrees == 0 && c.focal_scale == 1) {
      const TooN::SE3<double> truth = view.best_fit(first[run]);
      EXPECT_LT(centre_change(first[run], truth, width), 0.01);
      EXPECT_LT(turn_degrees(first[run], truth), 0.3);
    }
    // The frames after it keep it: the tracker has confirmed the pose on
    // the detection frame, and the still hold applies from the next frame.
    for (int k = 0; k < 10; ++k) {
      view.frame();
      const TooN::SE3<double> now = to_pose(orbweave_get_camera_pose());
      EXPECT_LT(centre_change(first[run], now, width), 0.001) << k;
      EXPECT_LT(turn_degrees(first[run], now), 0.03) << k;
    }
    orbweave_destroy();
  }
  EXPECT_LT(centre_change(first[0], first[1], width), 0.01);
  EXPECT_LT(turn_degrees(first[0], first[1]), 0.3);
}

INSTANTIATE_TEST_SUITE_P(AnalyzerTargetTest, FirstPose,
                         testing::Values(StillCase{"floor25", 'x', 0, 1}, StillCase{"turned", 'x', 0, 1},
                                         StillCase{"floor25", 'x', 0, 0.9}, StillCase{"floor0", 'y', 20, 1},
                                         StillCase{"floor25", 'x', 25, 1}, StillCase{"floor35", 'y', 10, 1},
                                         StillCase{"wall35", 'y', 20, 0.9}),
                         still_case_name);

}  // namespace
