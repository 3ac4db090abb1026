#include "tools/evaluate/report.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(EvaluationReport, MedianOfAnEvenCountIsTheMeanOfTheMiddleTwo) {
  struct Case {
    std::vector<double> values;
    double median;
  } const cases[] = {
      {{7}, 7},
      {{3, 1}, 2},
      {{1, 9, 2}, 2},
      {{4, 1, 3, 10}, 3.5},
      {{2, INFINITY}, INFINITY},  // a run without the figure counts as the worst
  };
  for (const Case& c : cases) EXPECT_EQ(evaluation::median(c.values), c.median) << c.values.size() << " values";
  EXPECT_TRUE(std::isnan(evaluation::median({})));
}

TEST(EvaluationReport, CellsShowTheMedianAndTheWorstRun) {
  // Two seeds that differ must not read "X (X)".
  EXPECT_EQ(evaluation::summary({12, 20}, 1, true), "16.0 (20.0)");
  EXPECT_EQ(evaluation::summary({99.0, 100.0}, 1, false), "99.5 (99.0)");
  EXPECT_EQ(evaluation::summary({3, NAN, 5, 4}, 0, true), "4 (5) 1 none");
  EXPECT_EQ(evaluation::summary({NAN, NAN}, 0, true), "-");
}

TEST(EvaluationReport, EveryModeTheHostWritesIsExplained) {
  struct Case {
    const char* mode;
    std::vector<std::string> words;
  } const cases[] = {
      {"idle accel", {"idle accel:", "nothing else loads the machine", "30 Hz of wall time", "accelerometer"}},
      {"busy unpaced motion", {"every core busy", "as fast as the calls return", "rotation rate"}},
      {"idle pace 2.000000 accel", {"2.000000 times as fast as 30 Hz"}},
      {"idle accel focal 1.1", {"1.1 times the camera's focal length"}},
  };
  for (const Case& c : cases) {
    const std::string text = evaluation::describe_mode(c.mode);
    for (const std::string& word : c.words) EXPECT_NE(text.find(word), std::string::npos) << text;
    EXPECT_EQ(text.find("no mode"), std::string::npos) << text;
  }
  EXPECT_NE(evaluation::describe_mode("idle sideways").find("\"sideways\" is no mode"), std::string::npos);
}

}  // namespace
