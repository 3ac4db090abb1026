// The configuration calls of the C interface: what they tell the host about
// the order of calls and about the keys it sets.
#include <orbweave/orbweave.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_context.h"
#include "api/video_frame_analyzer_impl.h"
#include "config/builtin_config.h"
#include "config/config.h"
#include "config/key_ranges.h"
#include "tests/support/api_fixture.h"
#include "tools/scene/impl_access.h"

namespace {

typedef slam::Config::ValueList ValueList;
using support::ApiContextTest;

std::string set_value(const char* key, const char* value) {
  testing::internal::CaptureStderr();
  orbweave_set_config_value(key, value);
  return testing::internal::GetCapturedStderr();
}

const char* const kBuildLine =
    "orbweave_set_config_value: slam.tracker.max_pvs_size is read when a tracker is built (map start, map load, "
    "image-target map): the new value takes effect from then on; to have it from the start, set values between "
    "orbweave_init_config and orbweave_create\n";

// The one order that works is init, values, create; every other order gets a
// line, and so do unknown keys and keys the kit does not read.
TEST_F(ApiContextTest, SetConfigValueTellsTheHostWhatHappens) {
  // Before orbweave_init_config (as after orbweave_destroy): the value is
  // stored, and the line says it will be dropped.
  slam::clear_config_loaded_flag();
  EXPECT_EQ(set_value("slam.tracker.search_delta", "20"),
            "orbweave_set_config_value: slam.tracker.search_delta is set before orbweave_init_config, which starts "
            "the configuration afresh (orbweave_create calls it) and drops it: call orbweave_init_config first\n");
  EXPECT_EQ(slam::global_config.get_values("slam.tracker.search_delta"), ValueList{"20"});
  orbweave_init_config("x86_64");
  EXPECT_EQ(slam::global_config.get_values("slam.tracker.search_delta"), ValueList());

  // Between init and create: values of every kind of use are taken silently.
  EXPECT_EQ(set_value("slam.tracker.search_delta", "20"), "");
  EXPECT_EQ(set_value("slam.tracker.max_pvs_size", "400"), "");
  // An unknown key is stored all the same; the line catches a misspelling.
  EXPECT_EQ(set_value("slam.tracker.serch_delta", "20"),
            "orbweave_set_config_value: unknown key slam.tracker.serch_delta: no component reads it (stored "
            "anyway)\n");
  EXPECT_EQ(slam::global_config.get_values("slam.tracker.serch_delta"), ValueList{"20"});
  EXPECT_EQ(set_value("slam.max_fps", "30"),
            "orbweave_set_config_value: slam.max_fps is not read by the kit: the value is stored without effect\n");

  // After create: a key read when a component is built says when the value
  // counts; a key read on every use does not.
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  ASSERT_EQ(orbweave_get_state(), ORBWEAVE_WAITING_FOR_CAMERA_FRAMES);
  EXPECT_EQ(set_value("slam.tracker.max_pvs_size", "500"), kBuildLine);
  EXPECT_EQ(slam::global_config.get_values("slam.tracker.max_pvs_size"), ValueList{"500"});
  EXPECT_EQ(set_value("slam.tracker.search_delta", "12"), "");
  // A refused value gets its one line only.
  EXPECT_EQ(set_value("slam.tracker.max_pvs_size", "5000000"),
            "orbweave_set_config_value: slam.tracker.max_pvs_size = \"5000000\" refused (outside the range; valid: "
            "an integer in 1..65536); the key keeps \"500\"\n");
  EXPECT_EQ(set_value(nullptr, "1"), "");
  EXPECT_EQ(set_value("slam.tracker.max_pvs_size", nullptr), "");
  EXPECT_EQ(slam::global_config.get_values("slam.tracker.max_pvs_size"), ValueList{"500"});

  // orbweave_destroy allows the next creation to load afresh: values set now
  // would be lost, and the line says so.
  orbweave_destroy();
  EXPECT_NE(set_value("slam.tracker.search_delta", "14").find("before orbweave_init_config"), std::string::npos);
}

// A host that sets a value on every frame is told once per key and context
// when the value applies, not on every call; a new context tells it again.
TEST_F(ApiContextTest, SetConfigValueAdvisesOncePerKeyAndContext) {
  orbweave_init_config("x86_64");
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  std::string said;
  for (int frame = 0; frame < 200; ++frame) {
    said += set_value("slam.tracker.max_pvs_size", frame % 2 == 0 ? "500" : "400");
    said += set_value("slam.tracker.search_delta", "12");  // read on every use: nothing to tell
  }
  EXPECT_EQ(said, kBuildLine);
  EXPECT_EQ(slam::global_config.get_values("slam.tracker.max_pvs_size"), ValueList{"400"});
  // Each key once: another key is told its own line.
  EXPECT_NE(set_value("slam.mapper.max_keyframe_queue_size", "4"), "");
  EXPECT_EQ(set_value("slam.mapper.max_keyframe_queue_size", "5"), "");
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  EXPECT_EQ(set_value("slam.tracker.max_pvs_size", "500"), kBuildLine);
  EXPECT_EQ(set_value("slam.tracker.max_pvs_size", "400"), "");
}

// The other lines of orbweave_set_config_value (an unknown key, a key the kit
// does not read, a refused value) come once per key and context too, and once
// per key while there is no context, whatever the value; a refused value once
// per key and value, so that another refused value is not refused without a
// word. orbweave_destroy starts afresh. The values are still stored, or
// refused, every time.
TEST_F(ApiContextTest, SetConfigValueSaysEachLineOncePerKeyAndContext) {
  const std::string unknown =
      "orbweave_set_config_value: unknown key slam.tracker.serch_delta: no component reads it (stored anyway)\n";
  const std::string unread =
      "orbweave_set_config_value: slam.max_fps is not read by the kit: the value is stored without effect\n";
  const std::string refused =
      "orbweave_set_config_value: slam.tracker.max_pvs_size = \"5000000\" refused (outside the range; valid: an "
      "integer in 1..65536); the key keeps its default\n"
      "orbweave_set_config_value: slam.tracker.max_pvs_size = \"0\" refused (outside the range; valid: an "
      "integer in 1..65536); the key keeps its default\n";
  // A host setting three keys on every frame.
  const auto frames = []() {
    std::string said;
    for (int frame = 0; frame < 100; ++frame) {
      said += set_value("slam.tracker.serch_delta", std::to_string(frame).c_str());
      said += set_value("slam.max_fps", frame % 2 == 0 ? "30" : "60");
      said += set_value("slam.tracker.max_pvs_size", frame % 2 == 0 ? "5000000" : "0");
    }
    return said;
  };
  orbweave_init_config("x86_64");
  EXPECT_EQ(frames(), unknown + unread + refused);  // no context yet
  EXPECT_EQ(frames(), "");
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  EXPECT_EQ(frames(), unknown + unread + refused);
  EXPECT_EQ(frames(), "");
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");  // a new context hears them again
  EXPECT_EQ(frames(), unknown + unread + refused);
  EXPECT_EQ(slam::global_config.get_values("slam.tracker.serch_delta"), ValueList{"99"});
  EXPECT_EQ(slam::global_config.get_values("slam.max_fps"), ValueList{"60"});
  EXPECT_EQ(slam::global_config.get_values("slam.tracker.max_pvs_size"), ValueList());
  orbweave_destroy();
  orbweave_init_config("x86_64");
  EXPECT_EQ(frames(), unknown + unread + refused);
  orbweave_destroy();  // also without a context
  EXPECT_EQ(frames(), unknown + unread + refused);
  EXPECT_EQ(frames(), "");
}

// A value refused after another refused value of the same key is said: the
// host would otherwise believe it took. A host that tries ever new values
// hears the first 16, and then a line that says no more are said.
TEST_F(ApiContextTest, EveryRefusedValueOfAKeyIsSaidUpToALimit) {
  orbweave_init_config("x86_64");
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  const auto refusal = [](const std::string& value) {
    return "orbweave_set_config_value: slam.tracker.max_pvs_size = \"" + value +
           "\" refused (outside the range; valid: an integer in 1..65536); the key keeps \"500\"\n";
  };
  EXPECT_EQ(set_value("slam.tracker.max_pvs_size", "500"), kBuildLine);
  EXPECT_EQ(set_value("slam.tracker.max_pvs_size", "5000000"), refusal("5000000"));
  EXPECT_EQ(set_value("slam.tracker.max_pvs_size", "0"), refusal("0"));
  EXPECT_EQ(set_value("slam.tracker.max_pvs_size", "5000000"), "");
  EXPECT_EQ(slam::global_config.get_values("slam.tracker.max_pvs_size"), ValueList{"500"});
  std::string said;
  for (int value = 100000; value < 100100; ++value)
    said += set_value("slam.tracker.max_pvs_size", std::to_string(value).c_str());
  std::string expected;
  for (int value = 100000; value < 100014; ++value) expected += refusal(std::to_string(value));
  expected +=
      "orbweave_set_config_value: further refused values of slam.tracker.max_pvs_size are not said (16 were), "
      "until the next orbweave_create or orbweave_destroy\n";
  EXPECT_EQ(said, expected);
  // Another key has its own.
  EXPECT_NE(set_value("slam.tracker.search_delta", "1000"), "");
}

// Values set before orbweave_init_config, or after orbweave_destroy, are lost
// when the configuration is loaded: said once per key, not on every call, and
// again after the next orbweave_destroy.
TEST_F(ApiContextTest, SetConfigValueBeforeInitSaysSoOncePerKey) {
  const auto line = [](const char* key) {
    return std::string("orbweave_set_config_value: ") + key +
           " is set before orbweave_init_config, which starts the configuration afresh (orbweave_create calls it) "
           "and drops it: call orbweave_init_config first\n";
  };
  orbweave_init_config("x86_64");
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  orbweave_destroy();
  for (int stretch = 0; stretch < 2; ++stretch) {
    SCOPED_TRACE(stretch);
    std::string said;
    for (int call = 0; call < 1000; ++call) {
      said += set_value("slam.tracker.search_delta", std::to_string(call % 60).c_str());
      said += set_value("slam.tracker.max_pvs_size", "400");
    }
    EXPECT_EQ(said, line("slam.tracker.search_delta") + line("slam.tracker.max_pvs_size"));
    EXPECT_EQ(slam::global_config.get_values("slam.tracker.search_delta"), ValueList{"39"});
    orbweave_destroy();
  }
  orbweave_init_config("x86_64");
  EXPECT_EQ(set_value("slam.tracker.search_delta", "20"), "");
}

const char* const kCameraLine =
    "orbweave_set_config_value: vision.camera_parameters is read when orbweave_create makes the camera model, once "
    "per context: a value set after that is used from the next orbweave_create on (which keeps the values set; "
    "after orbweave_destroy the configuration starts afresh, so set the value again between orbweave_init_config "
    "and orbweave_create)\n";

// Keys that a context reads once (the camera model, the frame analyzer, the
// creation itself): a value set after orbweave_create leaves the context as it
// is, the line says so, and the value is used from the next orbweave_create on;
// after orbweave_destroy it is set again between init and create.
TEST_F(ApiContextTest, KeysReadOncePerContextWaitForTheNextCreate) {
  const struct {
    const char* key;
    const char* value;
    std::function<std::string()> taken;  // what the context took from the key
  } keys[] = {
      {"vision.camera_parameters", "1.1;0;1.3333;0.45;0.55",
       [] {
         const vision::CameraModel camera = api_context()->camera_model();
         return std::to_string(camera.fx) + " " + std::to_string(camera.cx);
       }},
      {"slam.device_motion_available", "1", [] { return std::to_string(api_context()->device_motion_available); }},
      {"slam.relocalizer.ssd_threshold", "55",
       [] { return std::to_string(slam::impl_of(api_context()->analyzer).relocalization_ssd_threshold); }},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    const slam::KeyRange& range = *slam::find_key_range(k.key);
    ASSERT_EQ(range.use, slam::KeyUse::kOncePerContext);
    orbweave_init_config("x86_64");
    orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
    const std::string before = k.taken();
    const std::string line = set_value(k.key, k.value);
    EXPECT_EQ(line, "orbweave_set_config_value: " + std::string(k.key) + " is read " + range.built +
                        ", once per context: a value set after that is used from the next orbweave_create on (which "
                        "keeps the values set; after orbweave_destroy the configuration starts afresh, so set the "
                        "value again between orbweave_init_config and orbweave_create)\n");
    if (range.kind == slam::KeyKind::kCameraParameters) {
      EXPECT_EQ(line, kCameraLine);
    }
    EXPECT_EQ(k.taken(), before);
    // A second creation keeps the values set and reads them.
    orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
    const std::string after = k.taken();
    EXPECT_NE(after, before);
    // After orbweave_destroy: the three steps again.
    orbweave_destroy();
    orbweave_init_config("x86_64");
    EXPECT_EQ(set_value(k.key, k.value), "");
    orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
    EXPECT_EQ(k.taken(), after);
    orbweave_destroy();
  }
}

// Configuration files: refused values name the file; before init a line warns.
TEST_F(ApiContextTest, LoadConfigPathRefusesValuesOutsideTheirRange) {
  const std::string folder = temp_folder();
  std::ofstream(folder + "/Orbweave.conf") << "[slam.tracker]\nsearch_delta = 20\nmax_pvs_size = 0\n";
  std::ofstream(folder + "/Orbweave_iPhone.conf") << "[slam.tracker]\nsearch_delta = 1000000\n";
  slam::clear_config_loaded_flag();
  orbweave_init_config("iPhone3,1");
  testing::internal::CaptureStderr();
  orbweave_load_config_path(folder.c_str(), "iPhone3,1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            folder +
                "/Orbweave.conf: slam.tracker.max_pvs_size = \"0\" refused (outside the range; valid: an integer in "
                "1..65536); the key keeps its default\n" +
                folder +
                "/Orbweave_iPhone.conf: slam.tracker.search_delta = \"1000000\" refused (outside the range; valid: "
                "an integer in 0..64); the key keeps \"20\"\n");
  EXPECT_EQ(slam::global_config.get_values("slam.tracker.search_delta"), ValueList{"20"});

  slam::clear_config_loaded_flag();
  testing::internal::CaptureStderr();
  orbweave_load_config_path(folder.c_str(), "x86_64");
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("orbweave_load_config_path: configuration files from \"" +
                                                        folder + "\" are loaded before orbweave_init_config"),
            0u);
  orbweave_init_config("x86_64");
}

// A configuration file is applied whole or not at all: one with a wrong line
// changes nothing, and the one line that says so names the call, the file and
// the line. A file that cannot be read is named; an empty folder path names no
// folder (it is not taken for the file system's root).
TEST_F(ApiContextTest, LoadConfigPathAppliesWholeFilesAndNamesTheOnesItCannot) {
  const std::string folder = temp_folder();
  orbweave_init_config("iPhone3,1");
  const auto load = [&](const char* path) {
    testing::internal::CaptureStderr();
    orbweave_load_config_path(path, "iPhone3,1");
    return testing::internal::GetCapturedStderr();
  };
  std::ofstream(folder + "/Orbweave.conf") << "[slam.tracker]\nsearch_delta = 20\nmax_pvs_size = 400\n";
  std::ofstream(folder + "/Orbweave_iPhone.conf") << "[slam.tracker]\nsearch_delta = 30\nmax_pvs_size 500\n";
  std::filesystem::create_directory(folder + "/Orbweave_iPhone3.conf");
  EXPECT_EQ(load(folder.c_str()),
            "Exception: orbweave_load_config_path: configuration file '" + folder +
                "/Orbweave_iPhone.conf', line 3: unrecognized line in 'max_pvs_size 500'; nothing of the file is "
                "applied\n"
                "Exception: orbweave_load_config_path: configuration file '" +
                folder + "/Orbweave_iPhone3.conf' cannot be read: Is a directory\n");
  EXPECT_EQ(slam::global_config.get_values("slam.tracker.search_delta"), ValueList{"20"});
  EXPECT_EQ(slam::global_config.get_values("slam.tracker.max_pvs_size"), ValueList{"400"});

  EXPECT_EQ(load(""),
            "orbweave_load_config_path: the folder path is empty, which names no folder (\".\" is the working "
            "directory); nothing is loaded\n");
  EXPECT_EQ(slam::global_config.get_values("slam.tracker.search_delta"), ValueList{"20"});
}

std::vector<const slam::KeyRange*> all_ranges() {
  std::vector<const slam::KeyRange*> ranges;
  for (const slam::KeyRange* r = slam::key_ranges_begin(); r != slam::key_ranges_end(); ++r) ranges.push_back(r);
  return ranges;
}

// What a host text should do for a key, decided from the range alone.
bool expected_valid(const slam::KeyRange& r, const std::string& text) {
  switch (r.kind) {
    case slam::KeyKind::kInteger: {
      if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) return false;
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(text.c_str(), &end, 10);
      return errno == 0 && *end == '\0' && v >= r.min && v <= r.max;
    }
    case slam::KeyKind::kNumber: {
      if (text.empty() || text.find_first_not_of("-+.e0123456789") != std::string::npos) return false;
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      return *end == '\0' && std::isfinite(v) && v >= r.min && v <= r.max;
    }
    case slam::KeyKind::kFlag:
      return text == "0" || text == "1";
    case slam::KeyKind::kIntList:
      return text.empty() || (text.find_first_not_of("0123456789") == std::string::npos &&
                              std::strtod(text.c_str(), nullptr) >= r.min && std::strtod(text.c_str(), nullptr) <= r.max);
    case slam::KeyKind::kChoice:
      return (std::string("|") + r.choices + "|").find("|" + text + "|") != std::string::npos;
    case slam::KeyKind::kCameraParameters:
      return false;  // none of the hostile texts has five numbers
    case slam::KeyKind::kTextList:
      return text.find_first_of("\\\"=") == std::string::npos && text.find_first_not_of(" ,") == std::string::npos;
    case slam::KeyKind::kText:
      return true;
  }
  return false;
}

// A valid text for every key: the base text's value, else a value of the range.
std::string valid_text(const slam::KeyRange& r) {
  slam::Config base;
  base.load_builtin("Orbweave");
  const ValueList values = base.get_values(r.key);
  if (!values.empty()) return values.front();
  switch (r.kind) {
    case slam::KeyKind::kInteger:
    case slam::KeyKind::kNumber:
      return std::to_string(static_cast<long long>(std::ceil(r.min)));
    case slam::KeyKind::kFlag:
      return "1";
    case slam::KeyKind::kIntList:
      return "20,15,10";
    case slam::KeyKind::kChoice:
      return std::string(r.choices).substr(0, std::string(r.choices).find('|'));
    case slam::KeyKind::kCameraParameters:
    case slam::KeyKind::kTextList:
    case slam::KeyKind::kText:
      break;
  }
  return "";
}

// The table over every key, through the C interface: a valid value first, then
// zero, negative, huge, not-a-number and word texts and the range's edges. A
// refused text leaves the previous value and writes exactly one line naming
// the key, the text and the range; an accepted one replaces it silently (keys
// that nothing reads say so in one line).
TEST(SetConfigValue, EveryKeyRefusesValuesOutsideItsRangeAndKeepsItsValue) {
  slam::clear_config_loaded_flag();
  orbweave_init_config("x86_64");
  for (const slam::KeyRange* range : all_ranges()) {
    const slam::KeyRange& r = *range;
    SCOPED_TRACE(r.key);
    const std::string valid = valid_text(r);
    std::vector<std::string> texts = {"0",    "-1",     "1e300", "99999999999", "2147483648", "nan",
                                      "-nan", "inf",    "text",  "",            "12abc",      "0x10",
                                      "1.5",  "\\",     "1,2,3,4,5,6"};
    if (r.kind == slam::KeyKind::kInteger) {
      for (double edge : {r.min - 1, r.min, r.max, r.max + 1}) texts.push_back(std::to_string(static_cast<long long>(edge)));
    }
    const std::string not_read_line =
        std::string("orbweave_set_config_value: ") + r.key + " is not read by the kit: the value is stored without effect\n";
    const std::string quiet = r.use == slam::KeyUse::kNotRead ? not_read_line : "";

    // Each call's line is said once per key: orbweave_destroy (here without a
    // context) lets the next call say it again.
    orbweave_destroy();
    testing::internal::CaptureStderr();
    orbweave_set_config_value(r.key, valid.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), quiet) << "valid text " << valid;
    ASSERT_EQ(slam::global_config.get_values(r.key), ValueList{valid});

    for (const std::string& text : texts) {
      SCOPED_TRACE("text '" + text + "'");
      const bool accepted = expected_valid(r, text);
      orbweave_destroy();
      testing::internal::CaptureStderr();
      orbweave_set_config_value(r.key, text.c_str());
      const std::string err = testing::internal::GetCapturedStderr();
      if (accepted) {
        EXPECT_EQ(err, quiet);
        EXPECT_EQ(slam::global_config.get_values(r.key), ValueList{text});
        slam::global_config.set_value(r.key, valid);
        continue;
      }
      EXPECT_EQ(slam::global_config.get_values(r.key), ValueList{valid});
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(err.find(std::string("orbweave_set_config_value: ") + r.key + " = \"" + text + "\" refused ("),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("valid: " + slam::describe_range(r) + "); the key keeps \"" + valid + "\""),
                std::string::npos)
          << err;
    }
  }
}

// The keys whose out-of-range values crashed or hung the kit, pinned with
// values written out here rather than taken from the range table: for each,
// the lowest and highest accepted value are taken, the values just outside
// and the ends of int are refused with their one line, and a value that
// reached the store another way is passed over by the getter, which returns
// its default.
TEST(SetConfigValue, KeysThatCrashedOrHungTheKitKeepTheirRanges) {
  struct Case {
    const char* key;
    const char* lowest_refused;
    const char* lowest;
    const char* highest;
    const char* highest_refused;
  } cases[] = {
      {"slam.tracker.search_delta", "-1", "0", "64", "65"},
      {"slam.tracker.relocalization_search_delta", "-1", "0", "64", "65"},
      {"slam.tracker.max_num_projections", "0", "1", "65536", "65537"},
      {"slam.tracker.max_pvs_size", "0", "1", "65536", "65537"},
      {"vision.ransac_pose_estimate.hypotheses", "0", "1", "10000", "10001"},
      {"vision.find_homography_ransac.num_hypotheses", "0", "1", "10000", "10001"},
      {"slam.relocalizer.num_neighbors", "0", "1", "4096", "4097"},
      {"slam.tracker.min_final_pose_update_iterations", "-1", "0", "1000", "1001"},
  };
  slam::clear_config_loaded_flag();
  orbweave_init_config("x86_64");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    for (const char* text : {c.lowest, c.highest}) {
      EXPECT_EQ(set_value(c.key, text), "") << "accepting " << text;
      EXPECT_EQ(slam::global_config.get_values(c.key), ValueList{text});
    }
    for (const char* text : {c.lowest_refused, c.highest_refused, "-2147483648", "2147483647"}) {
      slam::global_config.set_value(c.key, c.highest);
      orbweave_destroy();  // a refusal is said once per key and value until then
      const std::string err = set_value(c.key, text);
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "refusing " << text << ": " << err;
      EXPECT_NE(err.find(std::string(c.key) + " = \"" + text + "\" refused (outside the range"), std::string::npos)
          << "refusing " << text << ": " << err;
      EXPECT_EQ(slam::global_config.get_values(c.key), ValueList{c.highest}) << "after refusing " << text;
    }
    for (const char* text : {c.lowest_refused, c.highest_refused}) {
      slam::global_config.set_value(c.key, text);
      testing::internal::CaptureStderr();
      EXPECT_EQ(slam::global_config.get_int(c.key, 7), 7) << "reading " << text;
      EXPECT_NE(testing::internal::GetCapturedStderr().find(c.key), std::string::npos) << "reading " << text;
    }
  }
  orbweave_init_config("x86_64");
}

}  // namespace
