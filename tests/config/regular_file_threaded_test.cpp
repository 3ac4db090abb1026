// Opening the files a host names: regular files are read whole, everything
// else is refused at once with its reason, and nothing is waited for. A named
// pipe without a writer would hold an ordinary open for ever: every step that
// meets one runs under a watchdog, which ends the test program within seconds
// instead (the watchdog's thread is why the file is a threaded one).
#include "config/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "tests/support/temp_folder.h"
#include "tests/support/watchdog.h"

namespace {

typedef slam::Config::ValueList ValueList;

void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A named pipe that nobody writes.
void make_pipe(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }

TEST(RegularFile, ReadsRegularFilesAndRefusesEverythingElseAtOnce) {
  const support::TempFolder folder;
  write(folder / "model", std::string("a\0b", 3));
  write(folder / "empty", "");
  write(folder / "large", std::string(101, 'x'));
  std::filesystem::create_directory(folder / "folder");
  make_pipe(folder / "pipe");
  const struct {
    std::string path;
    bool read;
    std::string contents_or_reason;
  } cases[] = {
      {folder / "model", true, std::string("a\0b", 3)},
      {folder / "empty", true, ""},
      {folder / "large", false, "File too large"},  // above the bound of 100 bytes
      {folder / "missing", false, "No such file or directory"},
      {folder / "folder", false, "Is a directory"},
      {folder / "pipe", false, "not a regular file"},
      {"/dev/null", false, "not a regular file"},
  };
  support::Watchdog watchdog("reading", 60);
  for (const auto& c : cases) {
    watchdog.rearm("reading " + c.path);
    std::string contents = "stale";
    int error = 0;
    const bool read = slam::read_regular_file(c.path, 100, contents, &error);
    EXPECT_EQ(read, c.read) << c.path;
    if (read) {
      EXPECT_EQ(contents, c.contents_or_reason) << c.path;
    } else {
      EXPECT_EQ(contents, "") << c.path;
      EXPECT_EQ(slam::file_error_text(error), c.contents_or_reason) << c.path;
    }
  }
  // The descriptor of a regular file reads as usual, blocking, to its end.
  std::size_t size = 0;
  int error = 0;
  const int fd = slam::open_regular_file(folder / "model", 100, &size, &error);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(size, 3u);
  char bytes[4] = {};
  EXPECT_TRUE(slam::read_exactly(fd, bytes, 3, &error));
  EXPECT_FALSE(slam::read_exactly(fd, bytes, 1, &error));
  EXPECT_EQ(slam::file_error_text(error), "the file ended early");
  close(fd);
}

// Configuration files: a named pipe or a folder where a file is looked for
// is never waited on; it counts as a file that cannot be read, which is named
// with the reason, and the plain file beside a compressed sibling that is no
// file is read.
TEST(RegularFile, ConfigurationFilesThatAreNoFilesAreNamedAndNotWaitedOn) {
  const support::TempFolder folder;
  make_pipe(folder / "a.hash");
  write(folder / "a.conf", "from=plain\n");
  make_pipe(folder / "b.conf");
  std::filesystem::create_directory(folder / "c.conf");
  support::Watchdog watchdog("loading a.conf", 60);
  slam::Config config;
  testing::internal::CaptureStderr();
  config.load_file(folder / "a.conf", "");
  watchdog.rearm("loading b.conf");
  config.load_file(folder / "b.conf", "");
  watchdog.rearm("loading c.conf");
  config.load_file(folder / "c.conf", "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Exception: configuration file '" + (folder / "a.hash") + "' cannot be read: not a regular file; '" +
                (folder / "a.conf") + "' is read in its place\n" +
                "Exception: configuration file '" + (folder / "b.conf") + "' cannot be read: not a regular file\n" +
                "Exception: configuration file '" + (folder / "c.conf") + "' cannot be read: Is a directory\n");
  const std::map<std::string, ValueList> entries(config.begin(), config.end());
  EXPECT_EQ(entries, (std::map<std::string, ValueList>{{"from", {"plain"}}}));
}

// A configuration file longer than any text the store takes is not read, and
// says so.
TEST(RegularFile, ConfigurationFilesLongerThanTheLongestTextAreNotRead) {
  const support::TempFolder folder;
  write(folder / "long.conf", "k=1\n" + std::string(slam::Config::kMaxInflatedFileBytes, '#'));
  slam::Config config;
  testing::internal::CaptureStderr();
  config.load_file(folder / "long.conf", "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exception: configuration file '" + (folder / "long.conf") +
                                                        "' is longer than 16777216 bytes\n");
  EXPECT_EQ(config.begin(), config.end());
}

}  // namespace
