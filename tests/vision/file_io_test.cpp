#include "vision/file_io.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/hostile_files.h"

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
    for (const std::string& name : entries()) remove_entry(folder_ + "/" + name);
    ::rmdir(folder_.c_str());
  }

  // A file, link or special file, or a folder with what it holds.
  static void remove_entry(const std::string& entry) {
    struct stat status;
    if (::lstat(entry.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      if (DIR* dir = ::opendir(entry.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
          const std::string name = e->d_name;
          if (name != "." && name != "..") remove_entry(entry + "/" + name);
        }
        ::closedir(dir);
      }
      ::rmdir(entry.c_str());
      return;
    }
    ::unlink(entry.c_str());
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

// What kind of thing a path names, without following a link.
std::string kind_of(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return "nothing";
  if (S_ISREG(status.st_mode)) return "file";
  if (S_ISLNK(status.st_mode)) return "link";
  if (S_ISDIR(status.st_mode)) return "folder";
  if (S_ISFIFO(status.st_mode)) return "pipe";
  if (S_ISCHR(status.st_mode)) return "device";
  return "other";
}

// A save replaces only a regular file (or creates one): a folder, a named pipe
// or a device node, also one that a link names, is refused, says why and stays
// what it was. (As root, a save to /dev/null used to replace the system's
// /dev/null; here a link to it is saved to, which the fault would only replace.)
TEST_F(FileIo, SavesReplaceOnlyRegularFiles) {
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", path("null-link").c_str()), 0);
  ASSERT_EQ(::symlink("pipe", path("pipe-link").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod(path("null-device").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  }
  const struct {
    const char* name;
    const char* reason;
    const char* kind;  // what the name is afterwards
  } cases[] = {
      {"folder", "Is a directory", "folder"},
      {"pipe", "not a regular file", "pipe"},
      {"pipe-link", "not a regular file", "link"},
      {"null-link", "not a regular file", "link"},
      {"null-device", "not a regular file", "device"},
  };
  for (const auto& c : cases) {
    if (!root && std::string(c.name) == "null-device") continue;
    std::string reason;
    EXPECT_FALSE(save_buffer_to_file(path(c.name), pattern_bytes(10, 0), &reason)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(kind_of(path(c.name)), c.kind) << c.name;
  }
  EXPECT_EQ(kind_of("/dev/null"), "device");
  EXPECT_EQ(kind_of(path("pipe")), "pipe");
  EXPECT_EQ(entries().size(), root ? 5u : 4u);  // no temporary left
}

// A link is followed, through a chain of links, to the file it names, which is
// replaced (or made) beside itself; the links stay links.
TEST_F(FileIo, SymbolicLinksAreFollowedToTheFileTheyName) {
  ASSERT_EQ(::mkdir(path("maps").c_str(), 0700), 0);
  const Bytes old_content = pattern_bytes(300, 7), new_content = pattern_bytes(500, 8);
  ASSERT_TRUE(save_buffer_to_file(path("maps/real"), old_content));
  ASSERT_EQ(::symlink("maps/real", path("link").c_str()), 0);          // relative to its folder
  ASSERT_EQ(::symlink(path("link").c_str(), path("link-to-link").c_str()), 0);
  ASSERT_EQ(::symlink("new", path("maps/dangling").c_str()), 0);       // names a file not yet made
  ASSERT_TRUE(save_buffer_to_file(path("link-to-link"), new_content));
  EXPECT_EQ(kind_of(path("link-to-link")), "link");
  EXPECT_EQ(kind_of(path("link")), "link");
  EXPECT_EQ(read(path("maps/real")), new_content);
  ASSERT_TRUE(save_buffer_to_file(path("maps/dangling"), old_content));
  EXPECT_EQ(kind_of(path("maps/dangling")), "link");
  EXPECT_EQ(read(path("maps/new")), old_content);
  // The temporaries went beside the files they replaced, and are gone.
  EXPECT_EQ(save_temporary_path(path("link-to-link")), path("maps/.real.orbweave-save"));
  EXPECT_EQ(entries().size(), 3u);
  EXPECT_EQ(kind_of(path("maps/.real.orbweave-save")), "nothing");
  EXPECT_EQ(kind_of(path("maps/.new.orbweave-save")), "nothing");
  // A loop of links is refused.
  ASSERT_EQ(::symlink("loop-b", path("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", path("loop-b").c_str()), 0);
  std::string reason;
  EXPECT_FALSE(save_buffer_to_file(path("loop-a"), new_content, &reason));
  EXPECT_EQ(reason, "Too many levels of symbolic links");
}

mode_t mode_of(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A replaced file keeps its permission bits; a new file gets 0666 under the
// umask.
TEST_F(FileIo, ReplacedFilesKeepTheirMode) {
  const mode_t old_umask = ::umask(022);
  for (const mode_t mode : {0600, 0640, 0664}) {
    const std::string file = path("map-" + std::to_string(mode));
    ASSERT_TRUE(save_buffer_to_file(file, pattern_bytes(40, 1)));
    EXPECT_EQ(mode_of(file), 0644u);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    ASSERT_TRUE(save_buffer_to_file(file, pattern_bytes(50, 2)));
    EXPECT_EQ(mode_of(file), mode);
    EXPECT_EQ(read(file), pattern_bytes(50, 2));
  }
  ::umask(077);
  ASSERT_TRUE(save_buffer_to_file(path("private"), pattern_bytes(40, 1)));
  EXPECT_EQ(mode_of(path("private")), 0600u);
  ::umask(old_umask);
}

// A file that its owner made read-only is not replaced: opening it for writing
// would be refused too.
TEST_F(FileIo, ReadOnlyFilesAreNotReplaced) {
  const std::string file = path("map");
  ASSERT_TRUE(save_buffer_to_file(file, pattern_bytes(100, 5)));
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  // The folder lets anyone replace its entries.
  ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
  const bool saved = save_without_privileges(file, pattern_bytes(200, 6));
  ::chmod(folder_.c_str(), 0700);
  EXPECT_FALSE(saved);
  EXPECT_EQ(read(file), pattern_bytes(100, 5));
  EXPECT_EQ(entries(), std::vector<std::string>{"map"});
}

// The temporary's name fits the folder's name limit, also beside a file whose
// name has the longest length allowed, and in multi-byte characters; two long
// names that differ only at their end have temporaries of their own.
TEST_F(FileIo, LongNamesSave) {
  std::string accented;
  while (accented.size() + 2 <= NAME_MAX) accented += "\xc3\xa9";  // e acute, two bytes each
  const std::string names[] = {std::string(240, 'a'), std::string(241, 'b'), std::string(254, 'c'),
                               std::string(NAME_MAX, 'd'), std::string(NAME_MAX - 1, 'd') + "e", accented};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const std::string temporary = save_temporary_path(path(name));
    const std::string temporary_name = temporary.substr(folder_.size() + 1);
    EXPECT_LE(temporary_name.size(), static_cast<std::size_t>(NAME_MAX));
    EXPECT_EQ(temporary.substr(0, folder_.size() + 1), folder_ + "/");
    std::string reason;
    ASSERT_TRUE(save_buffer_to_file(path(name), pattern_bytes(64, 9), &reason)) << reason;
    EXPECT_EQ(read(path(name)), pattern_bytes(64, 9));
  }
  EXPECT_NE(save_temporary_path(path(names[3])), save_temporary_path(path(names[4])));
  EXPECT_EQ(entries().size(), 6u);  // no temporary left
}

// A save that ends early, here through _exit() from the signal of a write
// beyond the process's file size limit, leaves its temporary (and the previous
// file whole); the next save to the same file removes it. A temporary that a
// running save holds makes a second save give way instead.
void exit_at_once(int) { ::_exit(3); }

TEST_F(FileIo, TheNextSaveRemovesATemporaryLeftByAnExit) {
  const std::string file = path("map");
  const Bytes previous = pattern_bytes(1000, 3), next = pattern_bytes(65536, 4);
  ASSERT_TRUE(save_buffer_to_file(file, previous));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, exit_at_once);
    struct rlimit small;
    small.rlim_cur = small.rlim_max = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    save_buffer_to_file(file, next);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 3) << "the save was not ended by the exit";
  const std::string temporary = save_temporary_path(file);
  EXPECT_EQ(temporary, path(".map.orbweave-save"));
  EXPECT_EQ(read(temporary).size(), 4096u);  // where the save ended
  EXPECT_EQ(read(file), previous);

  // Held by a save under way (a lock of its own on the temporary): refused.
  {
    const int held = ::open(temporary.c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::string reason;
    EXPECT_FALSE(save_buffer_to_file(file, next, &reason));
    EXPECT_EQ(reason, "another save to the file is under way");
    EXPECT_EQ(read(file), previous);
    EXPECT_EQ(kind_of(temporary), "file");
    ::close(held);
  }
  ASSERT_TRUE(save_buffer_to_file(file, next));
  EXPECT_EQ(read(file), next);
  EXPECT_EQ(entries(), std::vector<std::string>{"map"});
}

// A file larger than its format's largest is refused from its size alone, one
// of exactly that size is read; a start the format's look rejects is refused
// before anything of the file's size is allocated.
TEST_F(FileIo, FormatsRefuseFilesBeforeReadingThem) {
  FileFormat format;
  format.name = "test file";
  format.max_size = std::size_t(64) << 20;
  format.start_length = 2;
  format.start_is_sound = [](const unsigned char* start, std::size_t length, std::string* problem) {
    if (length == 2 && start[0] == 'O' && start[1] == 'K') return true;
    *problem = "not a test file";
    return false;
  };
  const auto sparse = [&](const std::string& name, std::size_t size, const char* start) {
    support::make_sparse_file(path(name), size, start);
    return path(name);
  };
  const struct {
    std::string file;
    FileRefusal::Kind refusal;
    std::string reason;
  } cases[] = {
      {sparse("at-limit", format.max_size, "OK"), FileRefusal::kNone, ""},
      {sparse("over-limit", format.max_size + 1, "OK"), FileRefusal::kTooLarge,
       "the file is larger than any test file can be (at most 67108864 bytes)"},
      {sparse("bad-start", format.max_size, "NO"), FileRefusal::kBadStart, "not a test file"},
      {sparse("short", 1, "O"), FileRefusal::kBadStart, "not a test file"},
      {path("missing"), FileRefusal::kUnreadable, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const support::FileLook look = support::look_at_file(c.file, format);
    EXPECT_EQ(look.refusal.kind, c.refusal);
    EXPECT_EQ(look.refusal.reason, c.reason);
    EXPECT_EQ(look.loaded, c.refusal == FileRefusal::kNone);
    if (look.loaded) {
      EXPECT_EQ(look.size, format.max_size);
    } else {
      EXPECT_EQ(look.size, 0u);
      EXPECT_LT(look.peak_bytes, std::size_t(64) << 10);
    }
  }
}

}  // namespace
