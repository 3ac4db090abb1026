// The C interface's context with a map: tracking a loaded map and losing it,
// map files. Maps run their relocalizer's worker thread.
#include "api/api_context.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <TooN/so3.h>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "config/debug_settings.h"
#include "slam/map/map_serialization.h"
#include "slam/map/thrift_codec.h"
#include "slam/mapping/map_loader.h"
#include "slam/tracking/tracker.h"
#include "slam/tracking/tracker_impl.h"
#include "tests/support/api_fixture.h"
#include "tests/support/watchdog.h"
#include "tools/scene/api_host.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/sequence.h"
#include "vision/file_io.h"

namespace {

using support::ApiContextTest;
using support::all_finite;
using support::expect_neutral_queries;
using support::feed_gray;
using support::is_identity;
using support::to_pose;

// A loaded map is tracked from its first frame, but until the pose is
// confirmed the state is ORBWEAVE_RELOCALIZING and the host gets no pose; then
// ORBWEAVE_TRACKING_SLAM_MAP with the poses, and when the view is lost,
// relocalizing without them again.
TEST_F(ApiContextTest, TrackingALoadedMapAndLosingIt) {
  track_smooth_map(0);
  int confirming = 0;
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    feed_gray(*support::smooth_sequence().pyramid(k), support::smooth_sequence().frame(k).gravity, 1 + k / 30.0);
    const slam::Tracker* tracker = api_context()->analyzer.get_tracker();
    if (orbweave_get_state() != ORBWEAVE_RELOCALIZING) continue;
    expect_neutral_queries("a pose being confirmed", true);
    confirming += tracker != nullptr && tracker->is_tracking();
  }
  EXPECT_GT(confirming, 0) << "no tracked frame before the pose was confirmed: nothing was tested";
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  EXPECT_FALSE(is_identity(orbweave_get_camera_matrix()));
  EXPECT_EQ(orbweave_point_cloud_size(), 1u);
  orbweave_point_cloud* cloud = orbweave_get_points();
  ASSERT_NE(cloud, nullptr);
  EXPECT_GT(cloud->size, 50u);
  const orbweave_vector_2 size = orbweave_get_image_dimensions();
  EXPECT_EQ(size.x, 320);
  EXPECT_EQ(size.y, 240);
  const orbweave_vector_3 up = orbweave_get_gravity_vector();
  EXPECT_NEAR(up.z, 1, 0.05);  // the loaded map's base frame is the floor

  // Time stamps that repeat, go backwards or are not numbers never give the
  // host a non-finite matrix.
  const support::Sequence& sequence = support::smooth_sequence();
  const double stamps[] = {10, 10, 9, NAN, 11, INFINITY, 12};
  for (int k = 0; k < 7; ++k) {
    feed_gray(*sequence.pyramid(6 + k), sequence.frame(6 + k).gravity, stamps[k]);
    EXPECT_TRUE(all_finite(orbweave_get_camera_matrix())) << k;
    EXPECT_TRUE(all_finite(orbweave_get_camera_pose())) << k;
  }

  // Uniform frames: relocalizing; the cloud taken before is the caller's.
  const boost::shared_ptr<SIFT::Pyramid> grey = support::uniform_pyramid(320, 240, 90);
  for (int k = 0; k < 3; ++k) feed_gray(*grey, sequence.frame(13).gravity, 13 + k);
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_RELOCALIZING);
  expect_neutral_queries("relocalizing", true);
  EXPECT_EQ(orbweave_get_points(), nullptr);
  EXPECT_EQ(orbweave_point_cloud_size(), 1u);
  const orbweave_vector_3 still_up = orbweave_get_gravity_vector();
  EXPECT_NEAR(still_up.z, 1, 0.05);
  orbweave_destroy();
  EXPECT_GT(cloud->points[0].x * 0 + 1, 0);  // still readable after the context went
  orbweave_destroy_point_cloud(cloud);
}

// The smooth sequence's map moved by `to_new` (scene coordinates to the
// map's), with its planes detected from there. Without sensors its keyframes
// have no gravity.
boost::shared_ptr<slam::Map> moved_map(const TooN::SE3<double>& to_new, bool sensors) {
  const boost::shared_ptr<slam::Map> map = boost::make_shared<slam::Map>(support::smooth_sequence_map());
  for (slam::Point& point : map->points) {
    point.position = to_new * point.position;
    if (point.normal) point.normal = to_new.get_rotation() * *point.normal;
  }
  for (slam::Camera& camera : map->cameras) {
    camera.pose = camera.pose * to_new.inverse();
    if (!sensors) camera.gravity_acceleration = TooN::makeVector(NAN, NAN, NAN);
  }
  for (slam::Camera& camera : map->cameras) camera.reproject_measurements();
  ++map->version;
  map->clear_planes();
  map->update_planes(0);
  return map;
}

// The smooth sequence's map moved into the frame of its first keyframe's
// camera, where a map made by orbweave_start_slam starts.
boost::shared_ptr<slam::Map> map_in_first_camera_frame(bool sensors) {
  return moved_map(support::smooth_sequence_map().cameras[0].pose, sensors);
}

// The world frame of the header: once the map has its first plane (here the
// floor), the origin lies on it, y is up, x is the first camera's x laid onto
// the floor, and the up direction is (0, 1, 0). The map is metric here, so the
// camera's height shows as its y. A host without motion sensors (one
// device-motion reading of NaNs) gets the same frame and no up direction.
TEST_F(ApiContextTest, TheWorldFrameSitsOnTheFirstPlane) {
  const support::Sequence& sequence = support::smooth_sequence();
  const TooN::SO3<double> first_rotation = sequence.frame(0).pose.get_rotation();
  TooN::Vector<3> first_x = first_rotation.inverse() * TooN::makeVector(1.0, 0.0, 0.0);
  first_x[2] = 0;
  first_x /= TooN::norm(first_x);
  for (bool sensors : {true, false}) {
    SCOPED_TRACE(sensors ? "with an accelerometer" : "without motion sensors");
    const boost::shared_ptr<slam::Map> map = map_in_first_camera_frame(sensors);
    ASSERT_FALSE(map->planes.empty());
    // The floor's normal: the scene's up in the first camera's frame.
    ASSERT_GT(map->planes.front().plane.normal * (first_rotation * TooN::makeVector(0.0, 0.0, 1.0)), 0.999);

    support::create_for_camera(sequence.camera(), ORBWEAVE_GRAY_8);
    api_context()->analyzer.set_map(map);
    if (!sensors) orbweave_on_device_motion_update(NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, 0);
    int checked = 0;
    for (int k = 0; k < 30; ++k) {
      if (sensors) {
        feed_gray(*sequence.pyramid(k), sequence.frame(k).gravity, 1 + k / 30.0);
      } else {
        std::vector<unsigned char> frame = support::gray_frame(*sequence.pyramid(k));
        orbweave_on_camera_frame(reinterpret_cast<char*>(frame.data()), 1 + k / 30.0);
      }
      if (orbweave_get_state() != ORBWEAVE_TRACKING_SLAM_MAP) continue;
      ++checked;
      SCOPED_TRACE(k);
      // World to camera by the kit, and the scene's rotation of the true
      // camera: world directions in scene coordinates.
      const TooN::SE3<double> world_to_camera = to_pose(orbweave_get_camera_matrix());
      const TooN::SE3<double>& truth = sequence.frame(k).pose;
      const TooN::SO3<double> world_in_scene = truth.get_rotation().inverse() * world_to_camera.get_rotation();
      EXPECT_LT(TooN::norm(world_in_scene * TooN::makeVector(0.0, 1.0, 0.0) - TooN::makeVector(0.0, 0.0, 1.0)),
                0.02);
      EXPECT_LT(TooN::norm(world_in_scene * TooN::makeVector(1.0, 0.0, 0.0) - first_x), 0.02);
      const TooN::Vector<3> origin_in_scene = truth.inverse() * world_to_camera.get_translation();
      EXPECT_NEAR(origin_in_scene[2], 0, 0.01);  // on the floor
      const TooN::Vector<3> centre = to_pose(orbweave_get_camera_pose()).get_translation();
      EXPECT_NEAR(centre[1], truth.inverse().get_translation()[2], 0.01);
      const orbweave_vector_3 up = orbweave_get_gravity_vector();
      const TooN::Vector<3> expected_up = sensors ? TooN::makeVector(0.0, 1.0, 0.0) : TooN::makeVector(0.0, 0.0, 0.0);
      EXPECT_LT(TooN::norm(TooN::makeVector(up.x, up.y, up.z) - expected_up), 0.01);
    }
    EXPECT_GT(checked, 20);
    orbweave_destroy();
  }
}

// Where the host's world frame lies in the scene, as the camera matrix of
// frame k shows it: its rotation and its origin in scene coordinates.
struct SceneFrame {
  TooN::SO3<double> rotation;
  TooN::Vector<3> origin;
};

SceneFrame world_frame_in_scene(const support::Sequence& sequence, int k) {
  const TooN::SE3<double> world_to_camera = to_pose(orbweave_get_camera_matrix());
  const TooN::SE3<double>& truth = sequence.frame(k).pose;
  return {truth.get_rotation().inverse() * world_to_camera.get_rotation(),
          truth.inverse() * world_to_camera.get_translation()};
}

// Once the host has been given a pose, its world frame stays on the scene: a
// later map revision whose first plane came out of its re-fit tilted and
// shifted moves the plane, not the host's content, and a save keeps the frame
// the host draws in, so that the loaded map gives it back. A reset and a new
// map start a new frame.
TEST_F(ApiContextTest, TheWorldFrameStaysWhereTheHostFirstSawIt) {
  const support::Sequence& sequence = support::smooth_sequence();
  const boost::shared_ptr<slam::Map> map = map_in_first_camera_frame(true);
  const TooN::SE3<double> floor_frame = *map->plane_frame();
  support::create_for_camera(sequence.camera(), ORBWEAVE_GRAY_8);
  api_context()->analyzer.set_map(map);
  int k = 0;
  for (; k < 20 && orbweave_get_state() != ORBWEAVE_TRACKING_SLAM_MAP; ++k)
    feed_gray(*sequence.pyramid(k), sequence.frame(k).gravity, 1 + k / 30.0);
  ASSERT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  const SceneFrame seen = world_frame_in_scene(sequence, k - 1);
  const auto expect_seen = [&](const SceneFrame& now, double tolerance, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_LT(TooN::norm((seen.rotation.inverse() * now.rotation).ln()), tolerance / 0.3);  // 1 cm: 2°
    EXPECT_LT(TooN::norm(now.origin - seen.origin), tolerance);
  };

  // The mapper's next revision: the floor's fit turned by 6° and moved by 4 cm.
  const boost::shared_ptr<slam::Map> revised = boost::make_shared<slam::Map>(*api_context()->tracker_map());
  const TooN::SE3<double> refit =
      floor_frame * TooN::SE3<double>(TooN::SO3<double>(TooN::makeVector(0.1, 0.0, 0.0)), TooN::makeVector(0.04, 0.0, 0.0));
  revised->planes.front().set_pose(refit);
  revised->base_reference_frame = refit;
  ++revised->version;
  api_context()->analyzer.get_tracker()->set_map(revised);
  const int revised_at = k;
  for (; k < revised_at + 10; ++k) {
    feed_gray(*sequence.pyramid(k), sequence.frame(k).gravity, 1 + k / 30.0);
    ASSERT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP) << k;
    expect_seen(world_frame_in_scene(sequence, k), 0.003, "after the revision");
  }

  // Saved and loaded: the same frame again.
  const std::string path = temp_folder() + "/held";
  orbweave_save_current_map(path.c_str());
  orbweave_reset();
  orbweave_load_map(path.c_str());
  const int loaded_at = k;
  for (; k < loaded_at + 10; ++k) {
    feed_gray(*sequence.pyramid(k), sequence.frame(k).gravity, 1 + k / 30.0);
    if (orbweave_get_state() == ORBWEAVE_TRACKING_SLAM_MAP)
      expect_seen(world_frame_in_scene(sequence, k), 0.01, "after the load");
  }
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);

  // A reset and a new map: the new map's own first plane.
  orbweave_reset();
  api_context()->analyzer.set_map(revised);
  const int renewed_at = k;
  for (; k < renewed_at + 10; ++k) feed_gray(*sequence.pyramid(k), sequence.frame(k).gravity, 1 + k / 30.0);
  ASSERT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  const SceneFrame renewed = world_frame_in_scene(sequence, k - 1);
  EXPECT_GT(TooN::norm(renewed.origin - seen.origin), 0.03);
}

// After a reset a new map starts again at the version the one before it had
// reached: what the kit derived from the old map (the world frame that the
// up direction is given in, the point-cloud revision) is not taken for the
// new one's. The new map is the same scene in other coordinates, as the
// camera of another start sees it, and a map of its own (from a map file's
// bytes); neither is tracked yet, so no world frame is held.
TEST_F(ApiContextTest, ANewMapAtTheOldOnesVersionIsNotTakenForIt) {
  const boost::shared_ptr<slam::Map> first = map_in_first_camera_frame(true);
  std::vector<unsigned char> bytes;
  const TooN::SE3<double> elsewhere(TooN::SO3<double>(TooN::makeVector(0.3, -0.5, 0.2)),
                                    TooN::makeVector(0.4, 0.1, 1.0));
  slam::save_map(moved_map(elsewhere, true), "m", bytes);
  const boost::shared_ptr<slam::Map> second = slam::load_map(bytes.data(), static_cast<int>(bytes.size()));
  ASSERT_TRUE(second);
  ASSERT_NE(second->serial, first->serial);
  second->clear_planes();
  second->update_planes(0);
  second->version = first->version;

  support::create_for_camera(support::smooth_sequence().camera(), ORBWEAVE_GRAY_8);
  const auto up = []() {
    const orbweave_vector_3 v = orbweave_get_gravity_vector();
    return TooN::makeVector(v.x, v.y, v.z);
  };
  api_context()->analyzer.set_map(first);
  const int first_revision = orbweave_get_point_cloud_revision();
  EXPECT_GE(first_revision, 0);
  EXPECT_LT(TooN::norm(up() - TooN::makeVector(0.0, 1.0, 0.0)), 0.01);
  orbweave_reset();
  EXPECT_EQ(orbweave_get_point_cloud_revision(), -1);
  api_context()->analyzer.set_map(second);
  EXPECT_NE(orbweave_get_point_cloud_revision(), first_revision);
  EXPECT_LT(TooN::norm(up() - TooN::makeVector(0.0, 1.0, 0.0)), 0.01);
  // The revision changes with the map's own revisions as before.
  const int second_revision = orbweave_get_point_cloud_revision();
  ++second->version;
  EXPECT_NE(orbweave_get_point_cloud_revision(), second_revision);
}

// The host is given poses, and a save writes its map, only in the tracking
// states: a host's start on a rendered sideways walk, over a map the user
// saved before.
//   Poses: while a new map is checked (ORBWEAVE_INITIALIZING) the tracker
// follows it with provisional poses, but the camera matrix and pose stay
// identity and the conversions zero, and the points are the followed features
// as camera rays (z = 1, no ids), which an identity model-view matrix draws
// where they are seen; from the first ORBWEAVE_TRACKING_SLAM_MAP frame on the
// host gets the poses and the map's points.
//   Saves: after a reset and while the new map starts, a save writes nothing
// over the user's map file and says why on standard error. Once tracked, the map is saved, and a save right after the
// tracker has handed a keyframe to the mapper holds that keyframe: the save
// waits for the mapper to take it in, so the file holds the keyframes that the
// tracker, which takes the mapper's newest map at its next frame, then tracks.
TEST_F(ApiContextTest, PosesAreReportedAndMapsSavedOnlyInTheTrackingStates) {
  const std::string file = temp_folder() + "/user.map";
  std::vector<unsigned char> good;
  ASSERT_TRUE(slam::save_map(boost::make_shared<slam::Map>(support::smooth_sequence_map()), "m", good));
  ASSERT_TRUE(save_buffer_to_file(file, good));
  const auto file_bytes = [&file]() {
    std::size_t size = 0;
    const FileBytes bytes = load_file_to_buffer(file, slam::map_file_format(), &size);
    return bytes ? std::vector<unsigned char>(bytes.get(), bytes.get() + size) : std::vector<unsigned char>();
  };
  const auto refused_save = [&](const std::vector<unsigned char>& kept, const std::string& why) {
    testing::internal::CaptureStderr();
    orbweave_save_current_map(file.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error saving map to " + file + ": " + why + "\n");
    EXPECT_EQ(file_bytes(), kept);
  };
  const std::string kNoMap = "there is no map to save";
  const std::string kStarting = "a new map is being initialised (ORBWEAVE_INITIALIZING): a map is saved once it is tracked";

  const support::Sequence& sideways = support::sideways_sequence();
  support::create_for_camera(sideways.camera(), ORBWEAVE_GRAY_8);
  testing::internal::CaptureStdout();
  orbweave_load_map(file.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  orbweave_reset();
  refused_save(good, kNoMap);
  orbweave_start_slam();
  int provisional = 0, with_rays = 0, tracked = 0, k = 0;
  for (; k < sideways.size() && tracked < 5; ++k) {
    SCOPED_TRACE(k);
    feed_gray(*sideways.pyramid(k), sideways.frame(k).gravity, 1 + k / 30.0);
    const orbweave_state state = orbweave_get_state();
    const slam::Tracker* tracker = api_context()->analyzer.get_tracker();
    orbweave_point_cloud* cloud = orbweave_get_points();
    if (state == ORBWEAVE_TRACKING_SLAM_MAP) {
      ++tracked;
      EXPECT_FALSE(is_identity(orbweave_get_camera_matrix()));
      EXPECT_FALSE(is_identity(orbweave_get_camera_pose()));
      ASSERT_NE(cloud, nullptr);
      EXPECT_NE(cloud->point_ids, nullptr);
    } else {
      expect_neutral_queries("not tracking", true);
      if (state == ORBWEAVE_INITIALIZING) {
        ASSERT_NE(cloud, nullptr);
        EXPECT_EQ(cloud->point_ids, nullptr);
        for (unsigned i = 0; i < cloud->size; ++i) ASSERT_EQ(cloud->points[i].z, 1.0f) << i;
        if (tracker != nullptr && tracker->is_tracking()) {
          ++provisional;
          with_rays += cloud->size > 0;
        }
        refused_save(good, kStarting);
      }
    }
    orbweave_destroy_point_cloud(cloud);
    // The stereo initialisation and the mapper work beside the frames.
    if (state != ORBWEAVE_TRACKING_SLAM_MAP) usleep(20000);
  }
  EXPECT_GT(provisional, 0) << "no provisional pose was seen: nothing was tested";
  EXPECT_EQ(with_rays, provisional);
  ASSERT_GT(tracked, 0);

  // A keyframe forced at the next frame goes to the mapper's queue; the save
  // that follows at once holds it, with the keyframes of the tracked map.
  const std::size_t before = static_cast<std::size_t>(api_context()->keyframe_count());
  slam::debug_settings.force_keyframe = true;
  feed_gray(*sideways.pyramid(k), sideways.frame(k).gravity, 1 + k / 30.0);
  ASSERT_EQ(api_context()->tracker_keyframe_reason(), static_cast<int>(slam::Tracker::KeyframeReason::kForced));
  testing::internal::CaptureStderr();
  orbweave_save_current_map(file.c_str());
  const std::string said = testing::internal::GetCapturedStderr();
  const std::vector<unsigned char> saved_bytes = file_bytes();
  const boost::shared_ptr<slam::Map> saved =
      slam::load_map(saved_bytes.data(), static_cast<int>(saved_bytes.size()));
  ASSERT_TRUE(saved);
  // The same frame again: the tracker takes the mapper's newest map, and adds
  // no keyframe so soon after the last.
  feed_gray(*sideways.pyramid(k), sideways.frame(k).gravity, 1 + (k + 1) / 30.0);
  const std::vector<std::pair<int, TooN::SE3<double> > > keyframes = api_context()->keyframe_poses();
  if (said.empty()) {
    EXPECT_GT(saved->cameras.size(), before);
    ASSERT_EQ(saved->cameras.size(), keyframes.size());
    for (std::size_t i = 0; i < keyframes.size(); ++i) {
      const TooN::SE3<double> difference = saved->cameras[i].pose * keyframes[i].second.inverse();
      EXPECT_LT(TooN::norm(difference.get_translation()), 0.01) << i;
      EXPECT_LT(TooN::norm(difference.get_rotation().ln()), 0.01) << i;
    }
  } else {
    // A machine too busy for the mapper to keep up within the save's wait.
    EXPECT_EQ(said.rfind("Saved map to " + file + " without its newest ", 0), 0u) << said;
  }
  orbweave_reset();
  refused_save(saved_bytes, kNoMap);
}

// The rotation rate is the scene's turn as the camera sees it, the negated
// angular velocity of the device (see the header's "Sensor axes"): with it the
// motion model predicts each frame of a fast turn, with the device's own
// angular velocity in camera axes it predicts the turn backwards. A camera
// lost to a backward prediction is found again by relocalization, which runs
// on the frame thread here (DebugSettings::synchronous_relocalization): which
// frames are tracked then does not depend on when the relocalizer's worker
// gets a processor.
TEST_F(ApiContextTest, TheRotationRateDrivesTheMotionModel) {
  slam::debug_settings.synchronous_relocalization = true;
  const support::Sequence& sequence = support::rotation_sequence();
  // The mean angle between the predicted and the true camera rotation, over
  // the frames that follow a tracked frame.
  auto mean_prediction_error = [&](double sign) {
    support::create_for_camera(sequence.camera(), ORBWEAVE_GRAY_8);
    api_context()->analyzer.set_map(boost::make_shared<slam::Map>(support::rotation_sequence_map()));
    double sum = 0;
    int count = 0;
    bool tracked = false;
    for (int k = 0; k < sequence.size(); ++k) {
      const support::SequenceFrame& f = sequence.frame(k);
      const TooN::Vector<3> rate = sign * f.gyro;
      orbweave_on_device_motion_update(0, 0, 0, float(rate[0]), float(rate[1]), float(rate[2]), float(f.gravity[0]),
                                       float(f.gravity[1]), float(f.gravity[2]), 1 + f.time);
      const std::vector<unsigned char> frame = support::gray_frame(*sequence.pyramid(k));
      orbweave_on_camera_frame(reinterpret_cast<char*>(const_cast<unsigned char*>(frame.data())), 1 + f.time);
      const slam::Tracker* tracker = api_context()->analyzer.get_tracker();
      if (tracked && k >= 5) {
        const TooN::SO3<double> error =
            slam::impl_of(*tracker).predicted_pose.get_rotation() * f.pose.get_rotation().inverse();
        sum += TooN::norm(error.ln()) * 180 / M_PI;
        ++count;
      }
      tracked = tracker != nullptr && tracker->is_tracking();
    }
    orbweave_destroy();
    std::printf("sign %+.0f: %d frames after a tracked one, mean prediction error %.3f deg\n", sign, count,
                count > 0 ? sum / count : NAN);
    EXPECT_GT(count, sequence.size() / 2) << sign;
    return count > 0 ? sum / count : 1e9;
  };
  const double with_rate = mean_prediction_error(1);
  const double with_angular_velocity = mean_prediction_error(-1);
  slam::debug_settings.synchronous_relocalization = false;
  EXPECT_LT(with_rate, 0.3);
  EXPECT_GT(with_angular_velocity, 1.0);
}

TEST_F(ApiContextTest, MapFilesThatCannotBeLoaded) {
  track_smooth_map(5);
  ASSERT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  const std::string folder = temp_folder();
  std::vector<unsigned char> good;
  slam::save_map(boost::make_shared<slam::Map>(support::smooth_sequence_map()), "m", good);
  struct File {
    const char* name;
    std::vector<unsigned char> bytes;
    bool write;
    std::string reason;
  };
  std::vector<unsigned char> garbage(500);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 37 + 11);
  std::vector<unsigned char> zero_then_garbage = garbage;
  zero_then_garbage[0] = 0;
  const std::string mp4("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24);
  const std::string utf16("\xff\xfeM\0a\0p\0", 8);
  corvane::thrift::Map empty_record;
  empty_record.id = "m";
  std::vector<unsigned char> empty_map;
  slam::encode_thrift_record(empty_record, empty_map);
  const std::string kNoMap = slam::kNoMapInFile;
  const File files[] = {
      {"missing", {}, false, "No such file or directory"},
      {"zero-bytes", {}, true, kNoMap},
      {"one-zero-byte", {0}, true, kNoMap},
      {"zeros", std::vector<unsigned char>(1 << 20, 0), true, kNoMap},
      {"zero-then-garbage", zero_then_garbage, true, kNoMap},
      {"mp4", std::vector<unsigned char>(mp4.begin(), mp4.end()), true, kNoMap},
      {"utf16", std::vector<unsigned char>(utf16.begin(), utf16.end()), true, kNoMap},
      {"empty-map", empty_map, true, kNoMap},
      {"truncated", std::vector<unsigned char>(good.begin(), good.begin() + good.size() / 2), true, kNoMap},
      {"garbage", garbage, true, kNoMap},
      {"", {}, false, "Is a directory"},  // the folder itself
      {"pipe", {}, false, "not a regular file"},  // a named pipe without a writer
  };
  ASSERT_EQ(mkfifo((folder + "/pipe").c_str(), 0600), 0);
  const boost::shared_ptr<slam::Map> tracked = api_context()->tracker_map();
  for (const File& file : files) {
    const std::string path = folder + "/" + file.name;
    if (file.write) {
      ASSERT_TRUE(save_buffer_to_file(path, file.bytes));
    }
    // Opening the pipe to read would wait for a writer for ever.
    support::Watchdog watchdog(std::string("orbweave_load_map of ") + file.name, 60);
    testing::internal::CaptureStdout();
    orbweave_load_map(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error loading map from " + path + ": " + file.reason + "\n");
    EXPECT_EQ(api_context()->tracker_map(), tracked) << file.name;
  }
  testing::internal::CaptureStdout();
  orbweave_load_map(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error loading map from : No such file or directory\n");
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
}

TEST_F(ApiContextTest, SavingAndLoadingMaps) {
  const std::string folder = temp_folder();
  orbweave_create(240, 320, 320, 240, ORBWEAVE_GRAY_8, "x86_64");
  // Without a tracker nothing is written.
  orbweave_save_current_map((folder + "/none").c_str());
  EXPECT_FALSE(std::filesystem::exists(folder + "/none"));

  // A tracked map without keyframes or points (as a file of zeros gave one
  // before) is not saved: a good file there stays, and standard error says so.
  std::vector<unsigned char> good;
  ASSERT_TRUE(slam::save_map(boost::make_shared<slam::Map>(support::smooth_sequence_map()), "m", good));
  ASSERT_TRUE(save_buffer_to_file(folder + "/good", good));
  api_context()->analyzer.set_map(boost::make_shared<slam::Map>());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  orbweave_save_current_map((folder + "/good").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error saving map to " + folder + "/good: the map has no keyframe or no point to save\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::size_t size = 0;
  const FileBytes kept = load_file_to_buffer(folder + "/good", slam::map_file_format(), &size);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::vector<unsigned char>(kept.get(), kept.get() + size), good);

  // A save into a missing folder says so, and why, on standard error.
  orbweave_load_map((folder + "/good").c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  orbweave_save_current_map((folder + "/missing/map").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error saving map to " + folder + "/missing/map: No such file or directory\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  orbweave_save_current_map((folder + "/saved").c_str());
  EXPECT_TRUE(std::filesystem::exists(folder + "/saved"));
  // A link to a device is not followed into it. The device is the test's
  // own, made in its folder (as root; a named pipe for any other user): a save
  // that followed the link would write into it or replace it.
  const std::string node = folder + "/node";
  if (geteuid() == 0) {
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  } else {
    ASSERT_EQ(mkfifo(node.c_str(), 0600), 0);
  }
  ASSERT_EQ(symlink(node.c_str(), (folder + "/link").c_str()), 0);
  testing::internal::CaptureStderr();
  orbweave_save_current_map((folder + "/link").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error saving map to " + folder + "/link: not a regular file\n");
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/link"));
  struct stat status;
  ASSERT_EQ(lstat(node.c_str(), &status), 0);
  EXPECT_TRUE(geteuid() == 0 ? S_ISCHR(status.st_mode) : S_ISFIFO(status.st_mode));
}

// The host's round of a user who picks the wrong file: a map is saved, a file
// of zeros (what an interrupted copy leaves) is loaded by mistake, and the map
// is saved again. The load is refused and changes nothing, so the second save
// writes the tracked map again, not an empty one over the user's file.
TEST_F(ApiContextTest, AFileOfZerosLeavesTheSavedMapWhole) {
  track_smooth_map(5);
  ASSERT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  const std::string folder = temp_folder();
  const std::string map = folder + "/my.map", zeros = folder + "/download";
  orbweave_save_current_map(map.c_str());
  const std::uintmax_t saved_size = std::filesystem::file_size(map);
  ASSERT_GT(saved_size, 10000u);
  ASSERT_TRUE(save_buffer_to_file(zeros, std::vector<unsigned char>(839 * 1024, 0)));
  const orbweave_vector_2 dimensions = orbweave_get_image_dimensions();
  testing::internal::CaptureStdout();
  orbweave_load_map(zeros.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error loading map from " + zeros + ": " + slam::kNoMapInFile + "\n");
  EXPECT_EQ(orbweave_get_image_dimensions().x, dimensions.x);
  orbweave_save_current_map(map.c_str());
  EXPECT_GT(std::filesystem::file_size(map), saved_size / 2);
  testing::internal::CaptureStdout();
  orbweave_load_map(map.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(api_context()->keyframe_count(), 3);
}

// ---- Lifetime ----

// Destroy, reset and load while a stereo initialisation, the mapper's loop or
// a relocalization runs; after every destroy the process has no more threads
// than before the context. One test per operation, each through the three
// workers.
class ApiContextWhileWorkersRun : public ApiContextTest {
 protected:
  enum Event { kDestroy, kReset, kLoad };

  void SetUp() override {
    std::vector<unsigned char> saved;
    slam::save_map(boost::make_shared<slam::Map>(support::smooth_sequence_map()), "m", saved);
    map_path_ = temp_folder() + "/map";
    ASSERT_TRUE(save_buffer_to_file(map_path_, saved));
    // The baseline: the process-wide test map's relocalizer thread, and a
    // sanitizer runtime's own helper thread, exist from here on.
    std::thread([]() {}).join();
    baseline_ = support::thread_count();
  }

  // `event` while each of the workers runs, then a destroy.
  void during_every_worker(Event event) {
    const support::Sequence& sideways = support::sideways_sequence();
    enum Phase { kStereoInitialisation, kMapping, kRelocalization };
    for (Phase phase : {kStereoInitialisation, kMapping, kRelocalization}) {
      SCOPED_TRACE(testing::Message() << "phase " << phase);
      bool reached = false;
      if (phase == kRelocalization) {
        track_smooth_map(5);
        const boost::shared_ptr<SIFT::Pyramid> grey = support::uniform_pyramid(320, 240, 90);
        for (int k = 0; k < 6; ++k) feed_gray(*grey, support::smooth_sequence().frame(5).gravity, 2 + k / 30.0);
        reached = orbweave_get_state() == ORBWEAVE_RELOCALIZING;
      } else {
        support::create_for_camera(sideways.camera(), ORBWEAVE_GRAY_8);
        orbweave_reset();
        orbweave_start_slam();
        const char* wanted = phase == kStereoInitialisation ? "wait_for_mapper_initialization" : "validate_slam_map";
        for (int k = 0; k < sideways.size() && !reached; ++k) {
          feed_gray(*sideways.pyramid(k), sideways.frame(k).gravity, 1 + k / 30.0);
          reached = api_context()->analyzer.state_name() == std::string(wanted);
          if (phase == kMapping && !reached) usleep(20000);
        }
      }
      EXPECT_TRUE(reached);
      if (event == kReset) {
        orbweave_reset();
        EXPECT_EQ(orbweave_get_state(), ORBWEAVE_IDLE);
      } else if (event == kLoad) {
        testing::internal::CaptureStdout();
        orbweave_load_map(map_path_.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_STREQ(api_context()->analyzer.state_name(), "track_slam_map");
      }
      orbweave_destroy();
      EXPECT_EQ(support::thread_count(), baseline_);
    }
  }

  std::string map_path_;
  int baseline_ = 0;
};

TEST_F(ApiContextWhileWorkersRun, Destroy) { during_every_worker(kDestroy); }

TEST_F(ApiContextWhileWorkersRun, ResetThenDestroy) { during_every_worker(kReset); }

TEST_F(ApiContextWhileWorkersRun, LoadThenDestroy) { during_every_worker(kLoad); }

// A second creation while a map is tracked replaces the context: only the
// new one's threads remain (none yet). (A loaded map has a relocalizer thread
// of its own.)
TEST_F(ApiContextWhileWorkersRun, ASecondCreateWhileAMapIsTracked) {
  support::create_for_camera(support::smooth_sequence().camera(), ORBWEAVE_GRAY_8);
  orbweave_load_map(map_path_.c_str());
  for (int k = 0; k < 5; ++k) {
    feed_gray(*support::smooth_sequence().pyramid(k), support::smooth_sequence().frame(k).gravity, 1 + k / 30.0);
  }
  EXPECT_EQ(orbweave_get_state(), ORBWEAVE_TRACKING_SLAM_MAP);
  EXPECT_GT(support::thread_count(), baseline_);
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  EXPECT_EQ(support::thread_count(), baseline_);
  EXPECT_EQ(orbweave_get_context().video_width, 640);
}

// ---- The call lock ----

// The exit handler takes the context away under the call lock, on whatever
// thread ends the process. orbweave_set_config_value looks whether a context
// exists (to say when a key read at build time takes effect): it waits for the
// lock like every call that looks at the context, and then finds the context
// gone. (Looking outside the lock races with the handler's write, which
// ThreadSanitizer reports.)
TEST_F(ApiContextTest, SetConfigValueWaitsForTheCallLock) {
  support::create_for_camera(support::smooth_sequence().camera(), ORBWEAVE_GRAY_8);
  std::atomic<bool> done(false);
  std::thread setter;
  ApiContext* taken = nullptr;
  {
    ApiCall call;  // as the exit handler holds it
    setter = std::thread([&done]() {
      orbweave_set_config_value("slam.tracker.max_num_projections", "1000");
      // Relaxed: the test's own reads must not order the call before the write below.
      done.store(true, std::memory_order_relaxed);
    });
    // A second for the call to come back, which it must not while the lock
    // is held.
    for (int k = 0; k < 100 && !done.load(std::memory_order_relaxed); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(done.load(std::memory_order_relaxed))
        << "orbweave_set_config_value returned while another thread held the call lock";
    taken = exchange_api_context(nullptr);
  }
  setter.join();
  EXPECT_TRUE(done.load());
  {
    ApiCall call;
    exchange_api_context(taken);  // for TearDown to destroy
  }
}

}  // namespace
