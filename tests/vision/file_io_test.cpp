#include "vision/file_io.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

// A fresh folder per test, removed with its files afterwards.
class FileIo : public ::testing::Test {
 protected:
  FileIo() {
    std::string pattern = ::testing::TempDir() + "orbweave_file_io_XXXXXX";
    folder_ = ::mkdtemp(&pattern[0]) ? pattern : std::string();
  }
  ~FileIo() override {
    for (const std::string& name : entries()) ::remove((folder_ + "/" + name).c_str());
    ::rmdir(folder_.c_str());
  }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder_.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
    }
    return names;
  }

  static Bytes read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string folder_;
};

Bytes pattern_bytes(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
  return bytes;
}

TEST_F(FileIo, SaveAndLoadRoundTripAndReplace) {
  ASSERT_FALSE(folder_.empty());
  const std::string file = path("map");
  for (const Bytes& content : {pattern_bytes(70001, 1), pattern_bytes(5, 2), Bytes()}) {
    ASSERT_TRUE(save_buffer_to_file(file, content));
    EXPECT_EQ(read(file), content);
    int size = -1;
    unsigned char* loaded = load_file_to_buffer(file, &size);
    ASSERT_NE(loaded, nullptr);  // also for the empty file
    ASSERT_EQ(size, static_cast<int>(content.size()));
    EXPECT_EQ(Bytes(loaded, loaded + size), content);
    std::free(loaded);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"map"});  // no temporary file left
}

// Each failure says why, in the system's words where there are some.
TEST_F(FileIo, UnopenablePathsFailWithTheirReason) {
  const struct {
    std::string path, reason;
  } loads[] = {
      {path("missing"), "No such file or directory"},
      {folder_, "Is a directory"},  // a folder is not a file
      {"/dev/null", "not a regular file"},
  };
  for (const auto& c : loads) {
    int size = 77;
    std::string reason;
    EXPECT_EQ(load_file_to_buffer(c.path, &size, &reason), nullptr) << c.path;
    EXPECT_EQ(size, 77);
    EXPECT_EQ(reason, c.reason) << c.path;
  }
  EXPECT_EQ(load_file_to_buffer(path("missing"), nullptr), nullptr);
  const struct {
    std::string path, reason;
  } saves[] = {
      {path("no/such/folder/map"), "No such file or directory"},
      {folder_, "Is a directory"},  // rename onto a folder
  };
  for (const auto& c : saves) {
    std::string reason;
    EXPECT_FALSE(save_buffer_to_file(c.path, pattern_bytes(10, 0), &reason)) << c.path;
    EXPECT_EQ(reason, c.reason) << c.path;
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(FileIo, FailedWriteKeepsThePreviousFile) {
  const std::string file = path("map");
  const Bytes previous = pattern_bytes(1000, 3);
  ASSERT_TRUE(save_buffer_to_file(file, previous));
  // Files of this process may not grow beyond 4 KiB, so writing 64 KiB fails.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string reason;
  const bool saved = save_buffer_to_file(file, pattern_bytes(65536, 4), &reason);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(saved);
  // The write's reason, not that of the clean-up after it.
  EXPECT_EQ(reason, "File too large");
  EXPECT_EQ(read(file), previous);
  EXPECT_EQ(entries(), std::vector<std::string>{"map"});
}

// Saves as the current user, or, when that is root (whom folder permissions do
// not stop), in a child process that has dropped to an unprivileged user.
bool save_without_privileges(const std::string& file, const Bytes& bytes) {
  if (::geteuid() != 0) return save_buffer_to_file(file, bytes);
  const pid_t child = ::fork();
  if (child == 0) {
    const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    ::_exit(!dropped ? 2 : save_buffer_to_file(file, bytes) ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return true;
  EXPECT_NE(WEXITSTATUS(status), 2) << "could not drop privileges";
  return WEXITSTATUS(status) != 0;
}

TEST_F(FileIo, UnwritableFolderKeepsThePreviousFile) {
  const std::string file = path("map");
  const Bytes previous = pattern_bytes(100, 5);
  ASSERT_TRUE(save_buffer_to_file(file, previous));
  ASSERT_EQ(::chmod(folder_.c_str(), 0555), 0);
  const bool saved = save_without_privileges(file, pattern_bytes(200, 6));
  ::chmod(folder_.c_str(), 0700);
  EXPECT_FALSE(saved);
  EXPECT_EQ(read(file), previous);
  EXPECT_EQ(entries(), std::vector<std::string>{"map"});
}

}  // namespace
