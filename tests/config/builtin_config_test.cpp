/*
 * Pins the built-in configuration texts and how they are chosen for a machine name. A machine name
 * expands to section names from general to specific; the base text is loaded first and matching
 * device texts are laid over it, later assignments replacing earlier ones. Some tests load texts
 * into local objects, others go through the process-wide slam::global_config, which loads only
 * once until its flag is cleared. Those tests therefore reload it before checking values, and do
 * not depend on what an earlier test left behind.
 */
#include "config/builtin_config.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"

namespace {

typedef slam::Config::ValueList ValueList;

// The camera strings are compared as text, not as numbers, so trailing zeros and the number of
// digits have to match the built-in texts exactly.
const char* const kBaseCamera =
    "1.07215627486307;0.000197018211308926;1.3370000000;0.4904834000;0.4815242000";
const char* const kIPad2Camera =
    "1.22437572958131;0;1.33333333333333;0.503291820665282;0.514136575280172";
const char* const kIPadMiniCamera = "0.9244;0;1.333;0.5;0.5";
const char* const kIPad3Camera = "0.9885;0;1.3333333;0.5;0.5";
const char* const kIPhone4Camera =
    "0.964043715214422;0.000243542541275513;1.3370003945;0.4988408000;0.5009234000";
const char* const kIPhone4SCamera = "0.99532;0;1.33766;0.498363;0.509004";
const char* const kIPhone5Camera =
    "0.940662110694414;0;1.33755020489967;0.500709675772277;0.508641163461963";
const char* const kIPod4Camera =
    "1.22436548405348;0;1.33333333333333;0.523580400934383;0.509627822043084";
const char* const kIPod5Camera = "0.94472;0;1.3333;0.5;0.5";
const char* const kGalaxyS2Camera = "0.867991;0;1.33298;0.503561;0.501954";
const char* const kGalaxyNoteCamera = "0.904107;0;1.33049;0.488288;0.495277";
const char* const kLgP990Camera = "1.35522;0;0.75264;0.489908;0.503319";

// Loads the configuration for a machine name as a fresh context creation would.
void init_config_for(const char* machine_name) {
  // Without this, the call below would return with the previous machine's values still in place.
  slam::clear_config_loaded_flag();
  orbweave_init_config(machine_name);
}

std::string global_value(const char* key) {
  const ValueList values = slam::global_config.get_values(key);
  // A key that is unset or holds several values yields a marker such as "<0 values>", so a failed
  // comparison shows the reason instead of stopping the test.
  return values.size() == 1 ? values.front() : "<" + std::to_string(values.size()) + " values>";
}

std::size_t global_key_count() {
  // Repeated assignments to one key count once, which is why the base text gives 55 and not 64.
  return std::distance(slam::global_config.begin(), slam::global_config.end());
}

TEST(BuiltinConfig, EveryTextHasItsAssignments) {
  const struct {
    const char* name;
    // Counts assignment lines in the raw text, while keys counts what remains after loading; the
    // two differ when a text assigns a key more than once.
    int assignments;
    std::size_t keys;
    const char* camera;  // nullptr when the text leaves the camera alone
  } texts[] = {
      {"Orbweave", 64, 55, kBaseCamera},
      {"Orbweave_GT-I9100", 7, 7, kGalaxyS2Camera},
      {"Orbweave_GT-N7000", 7, 7, kGalaxyNoteCamera},
      {"Orbweave_iPad2,1", 2, 2, kIPad2Camera},
      {"Orbweave_iPad2,2", 2, 2, kIPad2Camera},
      {"Orbweave_iPad2,3", 2, 2, kIPad2Camera},
      {"Orbweave_iPad2,4", 2, 2, kIPad2Camera},
      {"Orbweave_iPad2,5", 2, 2, kIPadMiniCamera},
      {"Orbweave_iPad2,6", 2, 2, kIPadMiniCamera},
      {"Orbweave_iPad2,7", 2, 2, kIPadMiniCamera},
      {"Orbweave_iPad2", 15, 15, nullptr},
      {"Orbweave_iPad3", 13, 13, kIPad3Camera},
      {"Orbweave_iPhone2,1", 13, 13, kBaseCamera},
      {"Orbweave_iPhone3", 18, 18, kIPhone4Camera},
      {"Orbweave_iPhone4", 17, 17, kIPhone4SCamera},
      {"Orbweave_iPhone5", 16, 16, kIPhone5Camera},
      {"Orbweave_iPod4", 15, 15, kIPod4Camera},
      {"Orbweave_iPod5", 16, 16, kIPod5Camera},
      {"Orbweave_LG-P990", 1, 1, kLgP990Camera},
      {"Orbweave_SDK_iPad2", 2, 2, nullptr},
      {"Orbweave_SDK_iPhone4,1", 2, 2, nullptr},
  };
  // Equal sizes, together with the lookup of each listed name below, mean that a text added to or
  // removed from the built-in set also needs a change in this table.
  EXPECT_EQ(slam::builtin_config_texts.size(), sizeof texts / sizeof texts[0]);
  for (const auto& t : texts) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(slam::builtin_config_texts.count(t.name), 1u);
    // Every assignment line holds '=' outside its comment.
    std::istringstream lines(slam::builtin_config_texts.at(t.name));
    int assignments = 0;
    for (std::string line; std::getline(lines, line);) {
      // For a line without '#', find() gives npos and substr() keeps the whole line.
      if (line.substr(0, line.find('#')).find('=') != std::string::npos) ++assignments;
    }
    EXPECT_EQ(assignments, t.assignments);

    ::testing::internal::CaptureStderr();
    // A fresh object per text, so the key count includes nothing from the base or from the
    // previous entry.
    slam::Config config;
    config.load_builtin(t.name);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // In the base text three [vision] keys, the hypothesis count, blur_search_image and
    // search_corners, are assigned four times each. Nine of the 64 assignments thus replace
    // earlier ones, leaving 55 keys.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(config.begin(), config.end())), t.keys);
    EXPECT_EQ(config.get_values("vision.camera_parameters"),
              t.camera ? ValueList{t.camera} : ValueList());
  }
}

// Line order matters here, because it decides which repeated assignment wins. A bracketed name
// after a comma belongs to the value and opens no section, so the assignments that follow it stay
// in [vision].
TEST(BuiltinConfig, BaseTextLeadingLines) {
  const std::vector<std::string> expected = {
      "[slam.planar_object_finder]",
      "search_strategies = [slam.planar_object_finder]",
      "blur_search_image = 0",
      "search_corners = 800",
      "[vision]",
      "find_homography_ransac.num_hypotheses = 100,[slam.planar_object_finder]",
      "blur_search_image = 1",
      "search_corners = 600",
      "[vision]",
      "find_homography_ransac.num_hypotheses = 200,[slam.planar_object_finder]",
      "blur_search_image = 1",
      "search_corners = 800",
      "[vision]",
      "find_homography_ransac.num_hypotheses = 100,[slam.planar_object_finder]",
      "blur_search_image = 0",
      "search_corners = 800",
      "bin_priority_queue.min_elements_per_target = 10,[slam.planar_object_finder]",
      "blur_search_image = 0",
      "search_corners = 1600",
      "[vision]",
      "find_homography_ransac.num_hypotheses = 500",
      "num_fast_strategies = 2",
      "track_per_frame = 15",
  };
  std::istringstream lines(slam::builtin_config_texts.at("Orbweave"));
  for (const std::string& line : expected) {
    std::string actual;
    // Stops at a text that ends early, since comparing further lines would only repeat the
    // failure.
    ASSERT_TRUE(std::getline(lines, actual));
    EXPECT_EQ(actual, line);
  }
}

TEST(BuiltinConfig, BaseTextValues) {
  // No device text matches this name, so the base text is loaded alone.
  init_config_for("x86_64");
  EXPECT_EQ(global_key_count(), 55u);
  const struct {
    const char* key;
    const char* value;
  } values[] = {
      {"slam.planar_object_finder.search_strategies", "[slam.planar_object_finder]"},
      {"slam.planar_object_finder.blur_search_image", "0"},
      {"slam.planar_object_finder.search_corners", "800"},
      {"vision.find_homography_ransac.num_hypotheses", "500"},
      {"vision.blur_search_image", "0"},
      {"vision.search_corners", "1600"},
      {"vision.bin_priority_queue.min_elements_per_target", "10,[slam.planar_object_finder]"},
      {"bundleadjuster.lambda", "0.001"},
      {"bundleadjuster.camera_rot_convergence_threshold", "0.0000001"},
      {"slam.tv.confidence_threshold", "0.8"},
      {"slam.tracker.ssd_threshold", "32768"},
      {"slam.mapper.measurement_culling_threshold", "-1"},
      {"slam.mapper.max_size", "40000"},
      {"slam.mapper.tracker_mode.num_keyframes_local_bundleadjust", "2"},
      {"slam.mapper.tracker_mode.max_size", "50000"},
      {"slam.planar_tracking_strategy", "onekeyframe"},
      {"slam.merge_points", "1"},
      {"vision.camera_parameters", kBaseCamera},
  };
  // The last assignment wins: vision.search_corners goes through 600, 800 and 800 before ending at
  // 1600, while the key of the same name under slam.planar_object_finder keeps its 800.
  for (const auto& v : values) EXPECT_EQ(global_value(v.key), v.value) << v.key;
  // The brackets are kept as part of the single list element; they are not list syntax.
  EXPECT_EQ(slam::global_config.get_string_list("slam.planar_object_finder.search_strategies", {}),
            std::vector<std::string>{"[slam.planar_object_finder]"});
  // The base text assigns track_per_frame after a [vision] header, so it does not appear under
  // this section.
  EXPECT_EQ(slam::global_config.get_values("slam.planar_object_finder.track_per_frame"),
            ValueList());
  // The fallback of 0 differs from the expected value, so a missing key would fail here.
  EXPECT_EQ(slam::global_config.get_double("bundleadjuster.point_convergence_threshold", 0), 1e-6);
}

// The machine name is cut first at the comma and then before its trailing digits: iPhone4,1 gives
// iPhone4 and iPhone. Digits alone are not enough for a cut, as x86_64 stays whole. The list is
// then repeated with the SDK_ prefix.
TEST(BuiltinConfig, SectionNames) {
  typedef std::vector<std::string> Names;
  const struct {
    const char* machine;
    Names names;
  } cases[] = {
      {"iPhone4,1",
       {"iOS", "iPhone", "iPhone4", "iPhone4,1", "SDK_iOS", "SDK_iPhone", "SDK_iPhone4",
        "SDK_iPhone4,1"}},
      {"iPad2,5",
       {"iOS", "iPad", "iPad2", "iPad2,5", "SDK_iOS", "SDK_iPad", "SDK_iPad2", "SDK_iPad2,5"}},
      {"iPhone2,1",
       {"iOS", "iPhone", "iPhone2", "iPhone2,1", "SDK_iOS", "SDK_iPhone", "SDK_iPhone2",
        "SDK_iPhone2,1"}},
      {"GT-I9100", {"iOS", "GT-I", "GT-I9100", "SDK_iOS", "SDK_GT-I", "SDK_GT-I9100"}},
      {"x86_64", {"iOS", "x86_64", "SDK_iOS", "SDK_x86_64"}},
      {"iPad", {"iOS", "iPad", "SDK_iOS", "SDK_iPad"}},
      {"iPhone10,3",
       {"iOS", "iPhone", "iPhone10", "iPhone10,3", "SDK_iOS", "SDK_iPhone", "SDK_iPhone10",
        "SDK_iPhone10,3"}},
      // At most two prefixes are cut.
      {"ab1cd2,3",
       {"iOS", "ab1cd", "ab1cd2", "ab1cd2,3", "SDK_iOS", "SDK_ab1cd", "SDK_ab1cd2",
        "SDK_ab1cd2,3"}},
      {"a,b", {"iOS", "a,b", "SDK_iOS", "SDK_a,b"}},
      {"ab", {"iOS", "ab", "SDK_iOS", "SDK_ab"}},
      {"", {"iOS", "", "SDK_iOS", "SDK_"}},
  };
  // Comparing whole vectors checks the order too. It has to run from general to specific, so that
  // a text for one model can override the text for its family.
  for (const auto& c : cases)
    EXPECT_EQ(slam::config_section_names(c.machine), c.names) << c.machine;
}

// Each row gives the result of loading the base text plus the matching device texts, so a wrong
// choice of text shows up as a wrong key count or value.
TEST(BuiltinConfig, DeviceSelection) {
  const struct {
    const char* machine;
    // A device adds only keys the base lacks. GT-I9100 has seven assignments, six of which replace
    // base values, giving 55 + 1 = 56; LG-P990 only replaces the camera and stays at 55.
    std::size_t keys;
    const char* camera;
    const char* culling;           // slam.mapper.keyframe_culling_threshold
    const char* force_big_local;   // slam.mapper.force_big_local_bundleadjust_threshold
    const char* tracker_max_size;  // slam.mapper.tracker_mode.max_size
    const char* device_motion;     // slam.device_motion_available, "" when unset
  } devices[] = {
      {"iPhone2,1", 66, kBaseCamera, "40", "40", "50000", ""},
      {"iPhone3,1", 67, kIPhone4Camera, "150", "40", "29000", "1"},
      {"iPhone3,3", 67, kIPhone4Camera, "150", "40", "29000", "1"},
      {"iPhone4,1", 67, kIPhone4SCamera, "150", "150", "29000", "1"},
      {"iPhone5,2", 61, kIPhone5Camera, "200", "120", "150000", "1"},
      {"iPad2,1", 62, kIPad2Camera, "200", "200", "44000", "1"},
      {"iPad2,4", 62, kIPad2Camera, "200", "200", "44000", "1"},
      {"iPad2,5", 62, kIPadMiniCamera, "200", "200", "44000", "1"},
      {"iPad2,7", 62, kIPadMiniCamera, "200", "200", "44000", "1"},
      {"iPad3,4", 59, kIPad3Camera, "200", "200", "150000", "1"},
      {"iPod4,1", 67, kIPod4Camera, "40", "40", "50000", "1"},
      {"iPod5,1", 61, kIPod5Camera, "200", "120", "70000", "1"},
      {"GT-I9100", 56, kGalaxyS2Camera, "70", "40", "50000", ""},
      {"GT-N7000", 56, kGalaxyNoteCamera, "70", "40", "50000", ""},
      {"LG-P990", 55, kLgP990Camera, "40", "40", "50000", ""},
      {"x86_64", 55, kBaseCamera, "40", "40", "50000", ""},
      {"iPhone6,1", 55, kBaseCamera, "40", "40", "50000", ""},
      {"", 55, kBaseCamera, "40", "40", "50000", ""},
  };
  for (const auto& d : devices) {
    SCOPED_TRACE(d.machine);
    ::testing::internal::CaptureStderr();
    init_config_for(d.machine);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(global_key_count(), d.keys);
    EXPECT_EQ(global_value("vision.camera_parameters"), d.camera);
    EXPECT_EQ(global_value("slam.mapper.keyframe_culling_threshold"), d.culling);
    EXPECT_EQ(global_value("slam.mapper.force_big_local_bundleadjust_threshold"),
              d.force_big_local);
    EXPECT_EQ(global_value("slam.mapper.tracker_mode.max_size"), d.tracker_max_size);
    // Read directly, because an unset key must compare equal to an empty list here, and
    // global_value() would turn it into a marker string.
    EXPECT_EQ(slam::global_config.get_values("slam.device_motion_available"),
              *d.device_motion ? ValueList{d.device_motion} : ValueList());
  }

  // A few device-specific values beyond the camera.
  init_config_for("iPhone2,1");
  // The base text leaves this key unset, so the value can only come from the device text.
  EXPECT_EQ(global_value("slam.planar_object_finder.track_per_frame"), "15");
  EXPECT_EQ(global_value("slam.resolution"), "352x288");
  init_config_for("iPad2,3");
  // Replaces the base value "onekeyframe"; merge_points below likewise changes from 1 to 0.
  EXPECT_EQ(global_value("slam.planar_tracking_strategy"), "continuous");
  EXPECT_EQ(global_value("slam.merge_points"), "0");
  EXPECT_EQ(global_value("tilemoor.max_world_triangles"), "200000");
  init_config_for("iPod5,1");
  EXPECT_EQ(global_value("slam.resolution"), "medium");
  // The base value is 40000.
  EXPECT_EQ(global_value("slam.mapper.max_size"), "50000");
  init_config_for("GT-I9100");
  EXPECT_EQ(global_value("slam.tracker.min_final_pose_update_iterations"), "15");
  EXPECT_EQ(global_value("slam.mapper.num_keyframes_local_bundleadjust"), "12");
}

TEST(BuiltinConfig, LoadedOncePerProcessUntilCleared) {
  init_config_for("iPad3,1");
  // No built-in text sets this key, so it tells a skipped load, which keeps it, from a real one,
  // which drops it.
  slam::global_config.set_value("host.value", "1");
  orbweave_init_config("iPhone4,1");  // already loaded: nothing changes
  EXPECT_EQ(global_value("vision.camera_parameters"), kIPad3Camera);
  EXPECT_EQ(global_value("host.value"), "1");

  slam::Config overlay;
  // The overlay is registered by address and is a local object. The reload below detaches it,
  // which has to happen before it goes out of scope at the end of the test.
  slam::global_config.set_overlay(&overlay);
  slam::clear_config_loaded_flag();
  orbweave_init_config(nullptr);  // as the empty machine name: the base text alone
  // A reload empties the configuration first instead of adding to what was there.
  EXPECT_EQ(slam::global_config.get_values("host.value"), ValueList());
  EXPECT_EQ(global_value("vision.camera_parameters"), kBaseCamera);
  EXPECT_EQ(global_key_count(), 55u);
  overlay.set_value("vision.camera_parameters", "overlay");  // the overlay was cleared
  // With the overlay still attached, this would read "overlay".
  EXPECT_EQ(global_value("vision.camera_parameters"), kBaseCamera);
}

TEST(BuiltinConfig, ConstructorLoadsBaseAndDeviceText) {
  // The two names are joined with an underscore to find the device text, here Orbweave_iPad3. The
  // camera below comes from that text and the ssd threshold from the base, which shows that both
  // were loaded.
  slam::Config config("Orbweave", "iPad3");
  EXPECT_EQ(config.get_values("vision.camera_parameters"), ValueList{kIPad3Camera});
  EXPECT_EQ(config.get_values("slam.tracker.ssd_threshold"), ValueList{"32768"});

  ::testing::internal::CaptureStderr();
  // Unknown and null names are accepted quietly: nothing is written to stderr and the object stays
  // empty.
  slam::Config unknown("NoSuchText", "x");
  slam::Config null_names(nullptr, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(unknown.begin(), unknown.end());
  EXPECT_EQ(null_names.begin(), null_names.end());
}

}  // namespace
