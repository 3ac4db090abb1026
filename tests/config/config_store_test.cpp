#include "config/config.h"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <locale>
#include <sstream>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <boost/token_functions.hpp>
#include <gtest/gtest.h>

#include "config/key_ranges.h"

namespace {

typedef slam::Config::ValueList ValueList;

TEST(ConfigStore, MissingBoolRecordsFirstDefault) {
  slam::Config config;
  EXPECT_FALSE(config.get_bool("a.flag", false));
  EXPECT_EQ(config.get_values("a.flag"), ValueList{"0"});
  EXPECT_FALSE(config.get_bool("a.flag", true));
}

TEST(ConfigStore, BoolIsFalseOnlyForZero) {
  slam::Config config;
  const struct {
    const char* text;
    bool value;
  } cases[] = {{"0", false}, {"1", true}, {"false", true}, {"", true}, {" 0", true}, {"00", true}};
  for (const auto& c : cases) {
    config.set_value("k", c.text);
    EXPECT_EQ(config.get_bool("k", !c.value), c.value) << "text '" << c.text << "'";
  }
}

TEST(ConfigStore, EmptyListCountsAsMissingExceptForBool) {
  slam::Config config;
  config.set_values("b", ValueList());
  EXPECT_TRUE(config.get_bool("b", false));
  EXPECT_EQ(config.get_values("b"), ValueList());  // nothing written

  config.set_values("i", ValueList());
  EXPECT_EQ(config.get_int("i", 4), 4);
  EXPECT_EQ(config.get_values("i"), ValueList{"4"});
}

TEST(ConfigStore, NumbersReadTheirLeadingNumber) {
  slam::Config config;
  const struct {
    const char* text;
    int int_value;
    double double_value;
  } cases[] = {{"12abc", 12, 12.0},  {" 7", 7, 7.0},     {"0x10", 0, 0.0}, {"-3", -3, -3.0},
               {"2.5e2x", 2, 250.0}, {"1e-06", 1, 1e-6}, {"+8 9", 8, 8.0}};
  for (const auto& c : cases) {
    config.set_value("n", c.text);
    EXPECT_EQ(config.get_int("n", 99), c.int_value) << c.text;
    EXPECT_EQ(config.get_double("n", 99.0), c.double_value) << c.text;
    EXPECT_EQ(config.get_float("n", 99.0f), static_cast<float>(c.double_value)) << c.text;
  }
}

// What `std::istringstream >> T` in the "C" locale makes of a text: whether
// it reads a number, and which.
template <typename T>
std::pair<bool, T> stream_extraction(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  T value{};
  in >> value;
  return {!in.fail(), value};
}

// The reader against stream extraction for one type: the same texts are
// numbers, with the same value (and the same sign of a zero).
template <typename T>
void expect_read_as_stream_reads(const std::string& text) {
  T value{};
  const bool read = slam::read_leading_number(text, value);
  const std::pair<bool, T> stream = stream_extraction<T>(text);
  EXPECT_EQ(read, stream.first);
  if (read && stream.first) {
    EXPECT_EQ(value, stream.second);
    EXPECT_EQ(std::signbit(static_cast<double>(value)), std::signbit(static_cast<double>(stream.second)));
  }
}

// Numbers are read as stream extraction in the "C" locale reads them: a
// mantissa with an exponent marker but no exponent digits is no number, a
// number too small for its type is 0 (or the subnormal it rounds to), one too
// large is none, and an exponent that follows a complete one ends the number.
// Tiny and huge are told apart from where the first significant digit stands
// and the exponent, however far from the point either lies: the long texts put
// the two against each other, a million places each, on both sides of 1.
TEST(ConfigStore, NumbersAreReadAsStreamExtractionReadsThem) {
  const std::string million_zeros(1000000, '0');
  const std::string texts[] = {
      "1e", "1e+", "2E-", "1ex", "1e-400", "-1e-400", "1e-310", "2.5e1e", "3e2E1", "0.5e-", "1e400", "-1e400",
      "12abc", " 7", "0x10", "+8 9", "+-5", ".", ".5", "-.5e1", "1.", "inf", "nan", "", "00012e-400",
      // The extremes of a double and a float, each side of the limit.
      "1.7976931348623157e308", "1.8e308", "4e-324", "2e-324", "3.4028234e38", "3.5e38", "1e-45", "1e-46", "1e-50",
      "2147483647", "2147483648", "-2147483648", "-2147483649", "99999999999",
      // The first significant digit far from the point, against the exponent.
      "0." + std::string(400, '0') + "1", "1" + std::string(800, '0') + "e-400",
      "1" + std::string(400, '0') + "e-800", "0." + std::string(400, '0') + "1e400",
      "0." + million_zeros + "1e1000400", "-0." + million_zeros + "1e1000400",
      "0." + million_zeros + "1e1000001", "0." + million_zeros.substr(1) + "1e1000400",
      "1" + million_zeros + "e-1000400", "-1" + million_zeros + "e-1000400",
      "1" + million_zeros + "e-1000000", "1" + million_zeros + "e-1000320",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE("'" + text.substr(0, 40) + (text.size() > 40 ? "...' (" + std::to_string(text.size()) + ")" : "'"));
    expect_read_as_stream_reads<double>(text);
    expect_read_as_stream_reads<float>(text);
    expect_read_as_stream_reads<int>(text);
  }

  // The getters take what the reader takes when it lies inside the key's range.
  const char* const key = "vision.fast.threshold_value";  // a number in 0..1e12
  for (const char* text : {"1e", "1e-400", "1e-310", "2.5e1e", "1e400", "-1", "12abc"}) {
    SCOPED_TRACE(std::string("'") + text + "'");
    const std::pair<bool, double> stream = stream_extraction<double>(text);
    const bool taken = stream.first && stream.second >= 0 && stream.second <= 1e12;
    slam::Config config;
    config.set_value(key, text);
    testing::internal::CaptureStderr();
    const double value = config.get_double(key, 100);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(config.get_values(key) == ValueList{text}, taken);
    EXPECT_EQ(value, taken ? stream.second : 100);
  }

  slam::Config config;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(config.set_checked_value(key, "1e-400", "host"));
  EXPECT_FALSE(config.set_checked_value(key, "1e+", "host"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "host: vision.fast.threshold_value = \"1e+\" refused (not a finite number; valid: " +
                slam::describe_range(*slam::find_key_range(key)) + "); the key keeps \"1e-400\"\n");
}

// One reader of numbers serves the number getters and the string getter's
// range check: a text one of them takes, the other takes too.
TEST(ConfigStore, NumberAndStringGettersReadNumbersAlike) {
  const slam::KeyRange& range = *slam::find_key_range("vision.fast.threshold_value");
  for (const char* text : {"100", " 7", "1e", "1e+", "2.5e2x", "+.5", "0x10", "-1", "inf", "nan", "1e400", ".", ""}) {
    SCOPED_TRACE(std::string("'") + text + "'");
    slam::Config config;
    config.set_value(range.key, text);
    testing::internal::CaptureStderr();
    config.get_double(range.key, 100);
    testing::internal::GetCapturedStderr();
    const bool taken = config.get_values(range.key) == ValueList{text};
    EXPECT_EQ(slam::string_value_in_range(range, text), taken);
  }
}

TEST(ConfigStore, RecordedDefaultFormats) {
  slam::Config config;
  const struct {
    const char* key;
    double value;
    const char* recorded;
  } doubles[] = {{"d1", 0.000001, "1e-06"},
                 {"d2", 0.001, "0.001"},
                 {"d3", 40000, "40000"},
                 {"d4", 1234567, "1.23457e+06"},
                 {"d5", -0.5, "-0.5"}};
  for (const auto& c : doubles) {
    EXPECT_EQ(config.get_double(c.key, c.value), c.value);
    EXPECT_EQ(config.get_values(c.key), ValueList{c.recorded}) << c.key;
  }
  // The recorded text is what later calls read, whatever their default.
  EXPECT_EQ(config.get_double("d4", 0.0), 1234570.0);

  EXPECT_EQ(config.get_float("f", 0.1f), 0.1f);
  EXPECT_EQ(config.get_values("f"), ValueList{"0.1"});
  EXPECT_EQ(config.get_int("i", -42), -42);
  EXPECT_EQ(config.get_values("i"), ValueList{"-42"});
  EXPECT_EQ(config.get_string("s", " a b "), " a b ");
  EXPECT_EQ(config.get_values("s"), ValueList{" a b "});
  EXPECT_TRUE(config.get_bool("t", true));
  EXPECT_EQ(config.get_values("t"), ValueList{"1"});
}

TEST(ConfigStore, GettersReadOnlyTheFirstText) {
  slam::Config config;
  config.set_values("k", ValueList{"5", "6"});
  EXPECT_EQ(config.get_int("k", 0), 5);
  EXPECT_EQ(config.get_string("k", ""), "5");
  EXPECT_EQ(config.get_int_list("k", {}), std::vector<int>{5});
}

TEST(ConfigStore, NumberLists) {
  slam::Config config;
  config.set_value("a", "1,,2");
  EXPECT_EQ(config.get_int_list("a", {}), (std::vector<int>{1, 2}));
  config.set_value("b", " 4, 5");
  EXPECT_EQ(config.get_int_list("b", {}), (std::vector<int>{4, 5}));
  config.set_value("c", "0.5,1e3,");
  EXPECT_EQ(config.get_double_list("c", {}), (std::vector<double>{0.5, 1000.0}));

  EXPECT_EQ(config.get_int_list("d", {3, 5}), (std::vector<int>{3, 5}));
  EXPECT_EQ(config.get_values("d"), ValueList{"3,5"});
  EXPECT_EQ(config.get_int_list("e", {}), std::vector<int>());
  EXPECT_EQ(config.get_values("e"), ValueList{""});
  EXPECT_EQ(config.get_int_list("e", {1}), std::vector<int>());
  EXPECT_EQ(config.get_double_list("f", {0.000001, 1234567}),
            (std::vector<double>{0.000001, 1234567}));
  EXPECT_EQ(config.get_values("f"), ValueList{"1e-06,1.23457e+06"});
}

TEST(ConfigStore, StringListsReadEscapesAndQuotes) {
  slam::Config config;
  const struct {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,", {"a", ""}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"x\\ny", {"x\ny"}},
      {"\\\\\\\"\\,",
       {
           "\\\",",
       }},
      {"\"open,quote", {"open,quote"}},
      {"[slam.planar_object_finder]", {"[slam.planar_object_finder]"}},
  };
  for (const auto& c : cases) {
    config.set_value("k", c.text);
    EXPECT_EQ(config.get_string_list("k", {"default"}), c.items) << c.text;
  }
}

TEST(ConfigStore, RecordedStringListsReadBack) {
  const std::vector<std::vector<std::string>> lists = {
      {"a,b", "c"}, {"x\"y"}, {"back\\slash", "new\nline"}, {"", "a"}, {"a", ""}, {"", ""}, {}};
  for (const auto& list : lists) {
    slam::Config config;
    EXPECT_EQ(config.get_string_list("k", list), list);
    EXPECT_EQ(config.get_string_list("k", {"other"}), list) << config.get_values("k").front();
  }
  slam::Config config;
  config.get_string_list("two", {"a,b", "c"});
  EXPECT_EQ(config.get_values("two"), ValueList{"\"a,b\",c"});
  config.get_string_list("quote", {"x\"y"});
  EXPECT_EQ(config.get_values("quote"), ValueList{"x\\\"y"});
  // One empty item is recorded as the empty text, which reads back as no items.
  config.get_string_list("one_empty", {""});
  EXPECT_EQ(config.get_values("one_empty"), ValueList{""});
  EXPECT_EQ(config.get_string_list("one_empty", {"z"}), std::vector<std::string>());
}

TEST(ConfigStore, MalformedEscapeThrowsAndRecordsNothing) {
  slam::Config config;
  const struct {
    const char* text;
    const char* message;
  } cases[] = {{"abc\\", "cannot end with escape"}, {"a\\tb", "unknown escape sequence"}};
  for (const auto& c : cases) {
    config.set_value("k", c.text);
    try {
      config.get_string_list("k", {"default"});
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const boost::escaped_list_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(config.get_values("k"), ValueList{c.text});
  }
  // The lock was released: the store is still usable.
  EXPECT_EQ(config.get_int("other", 3), 3);
}

TEST(ConfigStore, OverlayIsSearchedFirstAndNeverWritten) {
  slam::Config global;
  slam::Config overlay;
  overlay.set_value("k", "7");
  overlay.set_values("empty", ValueList());
  global.set_value("k", "1");
  global.set_value("only_global", "2");
  global.set_overlay(&overlay);

  EXPECT_EQ(global.get_int("k", 0), 7);
  EXPECT_EQ(global.get_string("k", ""), "7");
  EXPECT_EQ(global.get_double_list("k", {}), std::vector<double>{7.0});
  EXPECT_EQ(global.get_values("k"), ValueList{"7"});
  EXPECT_EQ(global.get_int("only_global", 0), 2);
  EXPECT_EQ(global.get_int("missing", 9), 9);
  // An empty list in the overlay is missing: the default lands in the global store.
  EXPECT_EQ(global.get_int("empty", 5), 5);
  EXPECT_TRUE(global.get_bool("empty", false));

  EXPECT_EQ(overlay.get_values("missing"), ValueList());
  EXPECT_EQ(overlay.get_values("empty"), ValueList());
  global.clear_overlay();
  EXPECT_EQ(global.get_values("k"), ValueList{"1"});
  EXPECT_EQ(global.get_values("missing"), ValueList{"9"});
  EXPECT_EQ(global.get_values("empty"), ValueList{"5"});
}

// A text outside its key's range (config/key_ranges.h) never reaches the
// reader, whichever way it came into the store: the getter passes over it with
// one line naming key, text and range, and answers the default, recorded in
// its place (so the line comes once).
TEST(ConfigStore, ValuesOutsideTheirRangeArePassedOver) {
  const auto expect_passed_over = [](const std::string& err, const std::string& key, const std::string& text) {
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find("Configuration: " + key + " = \"" + text + "\" is outside its range ("), 0u) << err;
  };
  const struct {
    const char* key;
    const char* text;
    const char* recorded;  // the default, recorded in place of the text
  } ints[] = {{"slam.relocalizer.num_neighbors", "2147483647", "10"},
              {"slam.tracker.max_pvs_size", "abc", "312"},
              {"slam.tracker.max_pvs_size", "99999999999", "312"},
              {"slam.tracker.search_delta", "-3", "10"},
              {"slam.tracker.min_search_scale", "5", "0"}};
  for (const auto& c : ints) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.text);
    slam::Config config;
    config.set_value(c.key, c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(config.get_int(c.key, std::stoi(c.recorded)), std::stoi(c.recorded));
    expect_passed_over(testing::internal::GetCapturedStderr(), c.key, c.text);
    EXPECT_EQ(config.get_values(c.key), ValueList{c.recorded});
    testing::internal::CaptureStderr();
    EXPECT_EQ(config.get_int(c.key, 0), std::stoi(c.recorded));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }

  slam::Config config;
  const auto passed_over = [&](const char* key, const char* text, const auto& get) {
    SCOPED_TRACE(std::string(key) + " = " + text);
    config.set_value(key, text);
    testing::internal::CaptureStderr();
    const auto value = get();
    expect_passed_over(testing::internal::GetCapturedStderr(), key, text);
    return value;
  };
  EXPECT_EQ(passed_over("slam.tv.eps_boundary", "0", [&] { return config.get_double("slam.tv.eps_boundary", 0.08); }),
            0.08);
  EXPECT_EQ(passed_over("bundleadjuster.max_iterations", "1e20",
                        [&] { return config.get_double("bundleadjuster.max_iterations", 20); }),
            20);
  EXPECT_EQ(passed_over("slam.knn_eps", "-1", [&] { return config.get_float("slam.knn_eps", 0.5f); }), 0.5f);
  EXPECT_EQ(passed_over("vision.fast.threshold_value", "nan",
                        [&] { return config.get_string("vision.fast.threshold_value", "100"); }),
            "100");
  EXPECT_EQ(passed_over("vision.fast.ranking_measure", "Harris",
                        [&] { return config.get_string("vision.fast.ranking_measure", "harris"); }),
            "harris");
  for (const char* text : {"20,0", "1,2,3,4,5,6", "20,x"}) {
    EXPECT_EQ(passed_over("slam.planar_object_finder.fast_thresholds", text,
                          [&] { return config.get_int_list("slam.planar_object_finder.fast_thresholds", {}); }),
              std::vector<int>());
  }

  // Inside the range, texts read as before: the leading number counts.
  config.set_value("slam.tracker.search_delta", "12abc");
  config.set_value("slam.planar_object_finder.fast_thresholds", " 30, 20");
  testing::internal::CaptureStderr();
  EXPECT_EQ(config.get_int("slam.tracker.search_delta", 10), 12);
  EXPECT_EQ(config.get_int_list("slam.planar_object_finder.fast_thresholds", {}), (std::vector<int>{30, 20}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// An overlay's refused text leaves the store's own value; neither store is
// written while a valid value is found.
TEST(ConfigStore, OverlayValuesOutsideTheirRangeLeaveTheStoresValue) {
  const char* const key = "vision.find_homography_ransac.num_hypotheses";
  slam::Config global;
  slam::Config overlay;
  global.set_overlay(&overlay);
  overlay.set_value(key, "2000000000");
  global.set_value(key, "500");
  testing::internal::CaptureStderr();
  EXPECT_EQ(global.get_int(key, 50), 500);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(std::string(key) + " = \"2000000000\" is outside"),
            std::string::npos);
  EXPECT_EQ(overlay.get_values(key), ValueList{"2000000000"});
  global.clear_overlay();
  EXPECT_EQ(global.get_values(key), ValueList{"500"});

  // Without a value of its own the store records the default.
  slam::Config bare;
  bare.set_overlay(&overlay);
  testing::internal::CaptureStderr();
  EXPECT_EQ(bare.get_int(key, 50), 50);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(overlay.get_values(key), ValueList{"2000000000"});
  bare.clear_overlay();
  EXPECT_EQ(bare.get_values(key), ValueList{"50"});
}

// Values from outside the kit are checked as they enter: a refused text keeps
// the key's value and says why in one line.
TEST(ConfigStore, CheckedValuesKeepTheKeysValue) {
  slam::Config config;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(config.set_checked_value("slam.tracker.search_delta", "20", "host"));
  EXPECT_FALSE(config.set_checked_value("slam.tracker.search_delta", "1e9", "host"));
  EXPECT_FALSE(config.set_checked_value("slam.tracker.max_pvs_size", "-5", "host"));
  EXPECT_TRUE(config.set_checked_value("host.own_key", "anything", "host"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "host: slam.tracker.search_delta = \"1e9\" refused (not an integer; valid: an integer in 0..64); the key "
            "keeps \"20\"\n"
            "host: slam.tracker.max_pvs_size = \"-5\" refused (outside the range; valid: an integer in 1..65536); "
            "the key keeps its default\n");
  EXPECT_EQ(config.get_values("slam.tracker.search_delta"), ValueList{"20"});
  EXPECT_EQ(config.get_values("slam.tracker.max_pvs_size"), ValueList());
  EXPECT_EQ(config.get_values("host.own_key"), ValueList{"anything"});

  // A long text is cut short in the message, and control characters do not
  // break its line.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(config.set_checked_value("slam.tracker.search_delta", std::string(5000, '7'), "host"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(err.size(), 300u);
  EXPECT_NE(err.find("\"... (5000 characters) refused"), std::string::npos) << err;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(config.set_checked_value("slam.tracker.search_delta", "1\n2\r\t", "host"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "host: slam.tracker.search_delta = \"1\\n2\\x0d\\x09\" refused (not an integer; valid: an integer in "
            "0..64); the key keeps \"20\"\n");
}

TEST(ConfigStore, OverlayOfOverlayIsSearchedFirst) {
  slam::Config inner, middle, outer;
  inner.set_value("k", "inner");
  middle.set_value("k", "middle");
  middle.set_overlay(&inner);
  outer.set_overlay(&middle);
  EXPECT_EQ(outer.get_string("k", ""), "inner");
}

TEST(ConfigStore, SetAppendAndGetValues) {
  slam::Config config;
  config.set_value("k", "1");
  config.set_values("k", ValueList{"2"});
  EXPECT_EQ(config.get_values("k"), ValueList{"2"});
  config.append_values("k", ValueList{"3", "4"});
  EXPECT_EQ(config.get_values("k"), (ValueList{"2", "3", "4"}));
  EXPECT_EQ(config.get_int("k", 0), 2);

  config.append_values("new", ValueList{"a"});
  EXPECT_EQ(config.get_values("new"), ValueList{"a"});

  // append_values works on this store's own list, not the overlay's.
  slam::Config overlay;
  overlay.set_value("o", "x");
  config.set_overlay(&overlay);
  config.append_values("o", ValueList{"y"});
  config.clear_overlay();
  EXPECT_EQ(config.get_values("o"), ValueList{"y"});

  EXPECT_EQ(config.get_values("nowhere"), ValueList());
  int own_entries = 0;
  for (slam::Config::Values::const_iterator it = config.begin(); it != config.end(); ++it) {
    EXPECT_NE(it->first, "nowhere");
    ++own_entries;
  }
  EXPECT_EQ(own_entries, 3);
}

TEST(ConfigStore, CopySharesOverlayAndCopiesEntries) {
  slam::Config overlay;
  overlay.set_value("o", "1");
  slam::Config original;
  original.set_value("k", "v");
  original.set_overlay(&overlay);
  slam::Config copy(original);
  copy.set_value("k", "changed");
  EXPECT_EQ(original.get_values("k"), ValueList{"v"});
  EXPECT_EQ(copy.get_values("o"), ValueList{"1"});
}

TEST(ConfigStore, ClearRemovesEntriesAndOverlay) {
  slam::Config overlay;
  overlay.set_value("o", "1");
  slam::Config config;
  config.set_value("k", "v");
  config.set_overlay(&overlay);
  config.clear();
  EXPECT_EQ(config.get_values("k"), ValueList());
  EXPECT_EQ(config.get_values("o"), ValueList());
}

// A process locale with a decimal comma must not change how numbers are read or
// recorded.
TEST(ConfigStore, NumbersIgnoreTheProcessLocale) {
  std::locale previous;
  std::locale comma;
  try {
    comma = std::locale(std::locale::classic(), new std::numpunct_byname<char>("de_DE.UTF-8"));
  } catch (const std::runtime_error&) {
    // Without that locale installed, a hand-made facet does the same.
    struct CommaPunct : std::numpunct<char> {
      char do_decimal_point() const override { return ','; }
      char do_thousands_sep() const override { return '.'; }
      std::string do_grouping() const override { return "\3"; }
    };
    comma = std::locale(std::locale::classic(), new CommaPunct);
  }
  std::locale::global(comma);
  slam::Config config;
  config.set_value("d", "2.5");
  const double read = config.get_double("d", 0.0);
  const double recorded_default = config.get_double("e", 1234.5);
  const ValueList recorded = config.get_values("e");
  const int recorded_int = config.get_int("i", 1234567);
  const ValueList recorded_int_text = config.get_values("i");
  std::locale::global(previous);

  EXPECT_EQ(read, 2.5);
  EXPECT_EQ(recorded_default, 1234.5);
  EXPECT_EQ(recorded, ValueList{"1234.5"});
  EXPECT_EQ(recorded_int, 1234567);
  EXPECT_EQ(recorded_int_text, ValueList{"1234567"});
}

// Looking a key up and recording its default is one step: whichever thread comes
// first records its default, and every thread then reads that same value.
TEST(ConfigStore, ConcurrentDefaultsAgreeOnOneRecordedValue) {
  for (int round = 0; round < 20; ++round) {
    slam::Config config;
    const int kThreads = 8;
    std::vector<int> results(kThreads, -1);
    std::atomic<int> ready(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        results[t] = config.get_int("shared.missing", 100 + t);
      });
    }
    for (std::thread& thread : threads) thread.join();

    const ValueList recorded = config.get_values("shared.missing");
    ASSERT_EQ(recorded.size(), 1u);
    const int value = std::stoi(recorded.front());
    EXPECT_GE(value, 100);
    EXPECT_LT(value, 100 + kThreads);
    for (int result : results) EXPECT_EQ(result, value);
  }
}

}  // namespace
