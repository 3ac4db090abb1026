#include "config/config.h"

#include <gtest/gtest.h>

namespace {

TEST(ConfigStore, MissingBoolRecordsFirstDefault) {
  slam::Config config;
  EXPECT_FALSE(config.get_bool("a.flag", false));
  EXPECT_EQ(config.get_values("a.flag"), slam::Config::ValueList{"0"});
  EXPECT_FALSE(config.get_bool("a.flag", true));
}

}  // namespace
