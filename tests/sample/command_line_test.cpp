/*
 * Feeds argument lists to parse_command_line and checks the options it fills in, the error text it
 * leaves on refusal and the way a request for help takes effect. Refusals are provoked one at a
 * time on top of a valid command line. Help is also followed through run_sample, with both output
 * streams captured around the call.
 */
#include "sample/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sample/hardware_controller.h"

namespace {

TEST(CommandLine, DefaultsAndEveryOption) {
  SampleOptions options;
  std::string error;
  ASSERT_TRUE(parse_command_line({"--session", "s", "--out", "o"}, options, error)) << error;
  EXPECT_EQ(options.viewport_width, 320);
  EXPECT_EQ(options.viewport_height, 480);
  EXPECT_EQ(options.scale, 2);
  EXPECT_EQ(options.screenshot_every, 30);
  EXPECT_TRUE(options.resources.empty());
  EXPECT_TRUE(options.pace);

  // The same options object is parsed into again, so the values below must replace those the first
  // call left.
  ASSERT_TRUE(parse_command_line({"--session", "s", "--out", "o", "--viewport", "480x640", "--scale", "1.5",
                                  "--resources", "r", "--documents", "d", "--device", "iPhone3,1",
                                  "--screenshot-every", "5"},
                                 options, error))
      << error;
  EXPECT_EQ(options.viewport_width, 480);
  EXPECT_EQ(options.viewport_height, 640);
  EXPECT_EQ(options.scale, 1.5);
  EXPECT_EQ(options.resources, "r");
  EXPECT_EQ(options.documents, "d");
  EXPECT_EQ(options.device, "iPhone3,1");
  EXPECT_EQ(options.screenshot_every, 5);
}

TEST(CommandLine, BadArgumentsAreRefused) {
  // An option without a value is reported as such before its name is looked at, and an empty value
  // counts as none. Scales 1000 and 0.001 are positive numbers but fail on the resulting size: a
  // 320 pixel side would become 320000 or 0.32 pixels.
  const struct {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--fast"}, "--fast needs a value"},
      {{"--fast", "1"}, "unknown option --fast"},
      {{"--viewport", "320"}, "--viewport takes"},
      {{"--viewport", "0x480"}, "--viewport takes"},
      {{"--viewport", "320x-1"}, "--viewport takes"},
      {{"--viewport", "5000x480"}, "--viewport takes"},
      {{"--viewport", "320x480x2"}, "--viewport takes"},
      {{"--scale", "0"}, "--scale takes a positive number"},
      {{"--scale", "nan"}, "--scale takes a positive number"},
      {{"--scale", "2x"}, "--scale takes a positive number"},
      {{"--scale", "1000"}, "1 to 8192 pixels a side"},
      {{"--scale", "0.001"}, "1 to 8192 pixels a side"},
      {{"--screenshot-every", "0"}, "--screenshot-every takes"},
      {{"--screenshot-every", "1.5"}, "--screenshot-every takes"},
      {{"--device", ""}, "--device needs a value"},
  };
  for (const auto& c : cases) {
    // The required options are present, so only the appended ones can cause the refusal.
    std::vector<std::string> arguments = {"--session", "s", "--out", "o"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    SampleOptions options;
    std::string error;
    EXPECT_FALSE(parse_command_line(arguments, options, error)) << c.message;
    // The table holds fragments of the messages, hence a search and not a comparison.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  SampleOptions options;
  std::string error;
  EXPECT_FALSE(parse_command_line({"--session", "s"}, options, error));
  EXPECT_EQ(error, "--session and --out are required");
}

// --help in an option's place wins over everything else, also over arguments
// that would be refused; elsewhere it is a value like any other.
TEST(CommandLine, HelpPrintsTheUsageAndExitsZero) {
  // None of these lists would pass without the help option: some lack --session and --out, one has
  // a zero scale, one ends in an unknown option.
  const std::vector<std::vector<std::string> > asking = {
      {"--help"}, {"-h"}, {"--session", "s", "--help"}, {"--scale", "0", "-h"}, {"--help", "--fast"}};
  for (const std::vector<std::string>& arguments : asking) {
    SampleOptions options;
    std::string error;
    EXPECT_TRUE(parse_command_line(arguments, options, error)) << arguments[0] << ": " << error;
    EXPECT_TRUE(options.help) << arguments[0];
  }
  SampleOptions options;
  std::string error;
  // Here --help follows an option that takes a value, so it becomes the session's name.
  ASSERT_TRUE(parse_command_line({"--session", "--help", "--out", "o"}, options, error)) << error;
  EXPECT_FALSE(options.help);
  EXPECT_EQ(options.session, "--help");

  char program[] = "orbweave_sample";
  char help[] = "--help";
  // Laid out like main's arguments: writable strings and a closing null that the count of 2 leaves
  // out.
  char* argv[] = {program, help, nullptr};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = run_sample(2, argv);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, command_line_usage());
  EXPECT_NE(out.find("--screenshot-every N"), std::string::npos);
  EXPECT_EQ(err, "");
}

}  // namespace
