/*
 * Checks the table of configuration key ranges and the functions that judge values by it. The
 * table's own order and completeness come first, because every other test looks keys up in it and
 * relies on the entry found. The built-in configuration texts are then run through
 * check_config_text, the strict check of a whole text that also gives a reason, and hand-written
 * rows pin down what it accepts and refuses. The last test covers number_in_range and
 * string_value_in_range, which are looser. Only the pass over machine names touches the global
 * store; the other tests share nothing but the table.
 */
#include "config/key_ranges.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/builtin_config.h"
#include "config/config.h"

namespace {

typedef slam::Config::ValueList ValueList;

// Every machine name of the built-in device texts, and one without a text.
const char* const kMachines[] = {"iPhone2,1", "iPhone3,1", "iPhone4,1", "iPhone5,2", "iPad2,1", "iPad2,5",
                                 "iPad3,4",   "iPod4,1",   "iPod5,1",   "GT-I9100",  "GT-N7000", "LG-P990",
                                 "x86_64"};

// Collects pointers into the table itself, not copies, so that a lookup result can be compared
// with an entry by address.
std::vector<const slam::KeyRange*> all_ranges() {
  std::vector<const slam::KeyRange*> ranges;
  for (const slam::KeyRange* r = slam::key_ranges_begin(); r != slam::key_ranges_end(); ++r) ranges.push_back(r);
  return ranges;
}

TEST(KeyRanges, TableIsSortedAndEveryEntryIsComplete) {
  const std::vector<const slam::KeyRange*> ranges = all_ranges();
  // An empty or badly truncated table would pass the loop below without checking anything, so a
  // minimum size is demanded first.
  ASSERT_GT(ranges.size(), 120u);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const slam::KeyRange& r = *ranges[i];
    SCOPED_TRACE(r.key);
    if (i > 0) {
      // Strictly less, so two equal neighbouring keys fail as well as two in the wrong order.
      EXPECT_LT(std::strcmp(ranges[i - 1]->key, r.key), 0) << "order or duplicate";
    }
    // Comparing addresses proves that the lookup reaches this very entry, at both ends of the
    // table too.
    EXPECT_EQ(slam::find_key_range(r.key), &r);
    EXPECT_LE(r.min, r.max);
    // Holds in both directions: an entry with one of these three uses must fill in built, and an
    // entry with another use must leave it null.
    EXPECT_EQ(r.use == slam::KeyUse::kAtBuild || r.use == slam::KeyUse::kOncePerContext ||
                  r.use == slam::KeyUse::kAtFinderBuild,
              r.built != nullptr);
    if (r.kind == slam::KeyKind::kChoice) {
      EXPECT_NE(r.choices, nullptr);
    }
    if (r.kind == slam::KeyKind::kIntList) {
      EXPECT_GT(r.max_items, 0u);
    }
    // The limit is the largest 32-bit signed int and is itself allowed; slam.mapper.max_size uses
    // it.
    if (r.kind == slam::KeyKind::kInteger) {
      EXPECT_LE(r.max, 2147483647.0);
    }
    // Text keys and unread keys are the same set, so a key that starts being read needs a kind
    // that can be checked.
    EXPECT_EQ(r.kind == slam::KeyKind::kText, r.use == slam::KeyUse::kNotRead);
    EXPECT_FALSE(slam::describe_range(r).empty());
  }
  // Near misses matter most here: slam.tracker.search_delta with one letter more or one less must
  // not match, nor may the bare prefix slam.
  for (const char* unknown : {"", "slam", "slam.tracker.search_deltaa", "slam.tracker.search_delt", "zzz", "a"})
    EXPECT_EQ(slam::find_key_range(unknown), nullptr) << unknown;
  EXPECT_EQ(slam::find_key_range(nullptr), nullptr);
}

// The built-in texts hold only valid values: each text on its own, and the
// store as every device's machine name leaves it.
TEST(KeyRanges, EveryBuiltinTextIsInsideTheRanges) {
  // The ASSERT lines leave only this lambda, so a failure skips the rest of one store while the
  // loops below go on to the next. They also protect the range dereference and the front() call
  // that follow them.
  const auto expect_valid = [](slam::Config& store) {
    for (const auto& entry : store) {
      const slam::KeyRange* range = slam::find_key_range(entry.first.c_str());
      ASSERT_NE(range, nullptr) << entry.first << " has no range";
      ASSERT_EQ(entry.second.size(), 1u);
      std::string problem;
      EXPECT_TRUE(slam::check_config_text(*range, entry.second.front(), problem))
          << entry.first << " = " << entry.second.front() << ": " << problem;
    }
  };
  for (const auto& text : slam::builtin_config_texts) {
    SCOPED_TRACE(text.first);
    // A new store for each text keeps entries of an earlier text from being checked under this
    // one's name.
    slam::Config store;
    store.load_builtin(text.first);
    expect_valid(store);
  }
  for (const char* machine : kMachines) {
    SCOPED_TRACE(machine);
    // The global store outlives each pass, so the loaded flag is cleared before every
    // initialisation, not just the first.
    slam::clear_config_loaded_flag();
    orbweave_init_config(machine);
    expect_valid(slam::global_config);
  }
}

// The wording follows the kind of the key. Large bounds are written out in full, as in 1000000000,
// while a millionth appears as 1e-06.
TEST(KeyRanges, DescriptionsNameTheBounds) {
  const struct {
    const char* key;
    const char* description;
  } cases[] = {
      {"slam.tracker.search_delta", "an integer in 0..64"},
      {"slam.mapper.max_size", "an integer in -1..2147483647"},
      {"slam.tv.eps_boundary", "a number in 1e-06..1"},
      {"bundleadjuster.lambda", "a number in -1000000..1000000000"},
      {"slam.merge_points", "0 or 1"},
      {"slam.planar_object_finder.fast_thresholds", "at most 5 comma-separated integers in 1..255"},
      {"vision.fast.threshold_measure", "one of: shi-tomasi harris"},
      {"slam.resolution", "any text"},
  };
  for (const auto& c : cases) EXPECT_EQ(slam::describe_range(*slam::find_key_range(c.key)), c.description) << c.key;
}

// Kinds with more to them than a number: lists, choices, camera parameters and
// the finder's strategy texts.
TEST(KeyRanges, StructuredValues) {
  // Camera rows show that the field count is judged before the contents: "0.9244;;0;1.333;0.5;0.5"
  // has six fields, so its empty field 2 is named, but with ";0.9" added it has seven and only the
  // count is reported. Threshold lists skip blanks and empty items, whereas a blank before a
  // camera number is refused. Item, field and text numbers in the reasons start at 1.
  const struct {
    const char* key;
    const char* text;
    bool valid;
    const char* problem;  // part of the refusal's reason
  } cases[] = {
      {"slam.planar_object_finder.fast_thresholds", "", true, ""},
      {"slam.planar_object_finder.fast_thresholds", "30", true, ""},
      {"slam.planar_object_finder.fast_thresholds", " 20, 15,,10 ", true, ""},
      {"slam.planar_object_finder.fast_thresholds", "1,2,3,4,5", true, ""},
      {"slam.planar_object_finder.fast_thresholds", "1,2,3,4,5,6", false, "more than 5 items"},
      {"slam.planar_object_finder.fast_thresholds", "20,0", false, "item 2 is outside the range"},
      {"slam.planar_object_finder.fast_thresholds", "20,x", false, "item 2 is not an integer"},
      {"slam.planar_tracking_strategy", "continuous", true, ""},
      {"slam.planar_tracking_strategy", "Continuous", false, "not one of the choices"},
      {"slam.planar_tracking_strategy", "continuous ", false, "not one of the choices"},
      {"slam.planar_tracking_strategy", "onekeyframe|continuous", false, "not one of the choices"},
      {"vision.camera_parameters", "0.9244;0;1.333;0.5;0.5", true, ""},
      {"vision.camera_parameters", "0.9244;0;1.333;0.5;0.5;0.9", true, ""},
      {"vision.camera_parameters", "0.9244;;0;1.333;0.5;0.5", false, "field 2 (focal_per_focus) is empty"},
      {"vision.camera_parameters", "0.9244;0;1.333;0.5;0.5;", false, "field 6 (omega) is empty"},
      {"vision.camera_parameters", ";0.9244;0;1.333;0.5;0.5", false, "field 1 (focal) is empty"},
      {"vision.camera_parameters", "0.9244;0;1.333;0.5", false, "fewer than five numbers"},
      {"vision.camera_parameters", "0.9244;0;1.333;0.5;;", false, "field 5 (principal_y) is empty"},
      {"vision.camera_parameters", "0.9244;0;1.333;0.5;0.5;0.9;0", false, "7 fields where five or six are read"},
      {"vision.camera_parameters", "0.9244;0;1.333;0.5;0.5;0.9;junk", false, "7 fields"},
      {"vision.camera_parameters", "0.9244;;0;1.333;0.5;0.5;0.9", false, "7 fields"},
      {"vision.camera_parameters", "0;0;1.333;0.5;0.5", false, "focal is outside 0.01..100"},
      {"vision.camera_parameters", "-1;0;1.333;0.5;0.5", false, "focal is outside"},
      {"vision.camera_parameters", "nan;0;1.333;0.5;0.5", false, "focal is not a finite number"},
      {"vision.camera_parameters", "1;0;1e300;0.5;0.5", false, "aspect is outside"},
      {"vision.camera_parameters", "1;0;1.3; 0.5;0.5", false, "principal_x is not a finite number"},
      {"vision.camera_parameters", "1;0;1.3;0.5;0.5;3.2", false, "omega is outside 0..3"},
      {"slam.planar_object_finder.search_strategies", "[slam.planar_object_finder]", true, ""},
      {"slam.planar_object_finder.search_strategies",
       "\"[slam.planar_object_finder]\\nsearch_corners = 600\",\"[vision]\\nfind_homography_ransac.num_hypotheses = "
       "200\"",
       true, ""},
      {"slam.planar_object_finder.search_strategies", "\"[vision]\\nfind_homography_ransac.num_hypotheses = 1e9\"",
       false, "text 1: vision.find_homography_ransac.num_hypotheses = \"1e9\": not an integer"},
      {"slam.planar_object_finder.search_strategies", "a,\"[vision]\\nfind_homography_ransac.num_hypotheses=0\"", false,
       "text 1: unrecognized line in 'a'"},
      {"slam.planar_object_finder.search_strategies", "\\", false, "not a list"},
      {"slam.planar_object_finder.search_strategies", "\"=1\"", false, "text 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = '" + c.text + "'");
    std::string problem;
    EXPECT_EQ(slam::check_config_text(*slam::find_key_range(c.key), c.text, problem), c.valid);
    // Valid rows give an empty expected part, which find locates at position 0 of any string, so
    // this line only tests refused rows.
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
}

// The getters' check reads as the getters do: a leading number is enough, and
// strings are checked as numbers or choices where the key holds one.
TEST(KeyRanges, GetterChecks) {
  const slam::KeyRange& delta = *slam::find_key_range("slam.tracker.search_delta");
  EXPECT_TRUE(slam::number_in_range(delta, 0));
  EXPECT_TRUE(slam::number_in_range(delta, 64));
  EXPECT_FALSE(slam::number_in_range(delta, 65));
  EXPECT_FALSE(slam::number_in_range(delta, -1));
  // NaN compares false with both bounds, so a check that merely looked for values below the
  // minimum or above the maximum would let it through.
  EXPECT_FALSE(slam::number_in_range(delta, NAN));
  const slam::KeyRange& threshold = *slam::find_key_range("vision.fast.threshold_value");
  // In "1e3x" the number read is 1000 and the trailing x is ignored; a leading blank or plus sign
  // is accepted too.
  for (const char* text : {"100", " 100", "+5", "1e3x", "0"}) EXPECT_TRUE(slam::string_value_in_range(threshold, text)) << text;
  for (const char* text : {"", "x", "-1", "nan", "inf", "1e13", "  "})
    EXPECT_FALSE(slam::string_value_in_range(threshold, text)) << text;
  const slam::KeyRange& measure = *slam::find_key_range("vision.fast.threshold_measure");
  EXPECT_TRUE(slam::string_value_in_range(measure, "harris"));
  // Choices must match as a whole word, unlike numbers, where the leading part is enough.
  EXPECT_FALSE(slam::string_value_in_range(measure, "harri"));
  const slam::KeyRange& strategies = *slam::find_key_range("slam.planar_object_finder.search_strategies");
  // The getter's check does not look into strategy texts; their lines are examined by
  // check_config_text, as the rows above show.
  EXPECT_TRUE(slam::string_value_in_range(strategies, "anything"));
}

}  // namespace
