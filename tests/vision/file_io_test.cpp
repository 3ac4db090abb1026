#include "vision/file_io.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/hostile_files.h"

// This program stands in for three functions of the C library, so that the
// saves of every test here meet what other C libraries and file systems do,
// and a test sees a file's mode before it is changed:
//   - faccessat refuses every non-zero flag with EINVAL, as Android's does;
//   - flock fails with the error a test sets in flock_failure (0: it works),
//     as on file systems without locks;
//   - fchmod records the permission bits the file had before the call in
//     mode_before_fchmod.
// The kit's code, linked into this program, calls these.
namespace {
std::atomic<int> flock_failure{0};
std::atomic<int> mode_before_fchmod{-1};
}  // namespace

extern "C" int faccessat(int dirfd, const char* path, int mode, int flags) noexcept {
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_faccessat, dirfd, path, mode));
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  struct stat status;
  mode_before_fchmod = ::fstat(fd, &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
  return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

extern "C" int flock(int fd, int operation) noexcept {
  if (const int failure = flock_failure.load()) {
    errno = failure;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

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
  // The temporary that a save to path(name) writes, by its documented name.
  std::string temporary(const std::string& name) const { return path("." + name + ".orbweave-save"); }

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
// not stop), in a child process that has dropped to an unprivileged user
// (65534); `*reason` receives the save's reason.
bool save_without_privileges(const std::string& file, const Bytes& bytes, std::string* reason = nullptr) {
  if (::geteuid() != 0) return save_buffer_to_file(file, bytes, reason);
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return true;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    std::string why;
    const bool saved = dropped && save_buffer_to_file(file, bytes, &why);
    if (::write(pipe_ends[1], why.data(), why.size()) < 0) ::_exit(2);
    ::_exit(!dropped ? 2 : saved ? 1 : 0);
  }
  ::close(pipe_ends[1]);
  std::string why;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) why.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return true;
  EXPECT_NE(WEXITSTATUS(status), 2) << "could not drop privileges";
  if (reason != nullptr) *reason = why;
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

// Makes a Unix socket bound at `path` (the socket is closed; the node stays).
bool make_socket_node(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A save replaces only a regular file (or creates one): a folder, a named pipe,
// a socket or a device node, also one that a link names, is refused, says why
// and stays what it was. Saves follow links, so a save that took such a node
// for a file would write into what the link names or replace it: every node
// here is the test's own, in its folder (a device node only as root, who may
// make one), never a file of the system.
TEST_F(FileIo, SavesReplaceOnlyRegularFiles) {
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  ASSERT_TRUE(make_socket_node(path("socket")));
  ASSERT_EQ(::symlink("pipe", path("pipe-link").c_str()), 0);
  ASSERT_EQ(::symlink(path("socket").c_str(), path("socket-link").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod(path("device").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    ASSERT_EQ(::symlink("device", path("device-link").c_str()), 0);
  }
  const struct {
    const char* name;
    const char* reason;
    const char* kind;  // what the name is afterwards
    bool root_only;
  } cases[] = {
      {"folder", "Is a directory", "folder", false},
      {"pipe", "not a regular file", "pipe", false},
      {"pipe-link", "not a regular file", "link", false},
      {"socket", "not a regular file", "other", false},
      {"socket-link", "not a regular file", "link", false},
      {"device", "not a regular file", "device", true},
      {"device-link", "not a regular file", "link", true},
  };
  for (const auto& c : cases) {
    if (c.root_only && !root) continue;
    std::string reason;
    EXPECT_FALSE(save_buffer_to_file(path(c.name), pattern_bytes(10, 0), &reason)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(kind_of(path(c.name)), c.kind) << c.name;
  }
  EXPECT_EQ(kind_of(path("pipe")), "pipe");
  EXPECT_EQ(kind_of(path("socket")), "other");
  if (root) {
    EXPECT_EQ(kind_of(path("device")), "device");
  }
  EXPECT_EQ(entries().size(), root ? 7u : 5u);  // no temporary left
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
  // The temporaries went beside the files they replaced, and are gone: a
  // folder in the temporary's place beside the file a link names refuses the
  // save and is named.
  EXPECT_EQ(entries().size(), 3u);
  EXPECT_EQ(kind_of(path("maps/.real.orbweave-save")), "nothing");
  EXPECT_EQ(kind_of(path("maps/.new.orbweave-save")), "nothing");
  ASSERT_EQ(::mkdir(path("maps/.real.orbweave-save").c_str(), 0700), 0);
  std::string blocked;
  EXPECT_FALSE(save_buffer_to_file(path("link-to-link"), old_content, &blocked));
  EXPECT_EQ(blocked, "cannot replace the temporary file " + path("maps/.real.orbweave-save") + ": Is a directory");
  EXPECT_EQ(read(path("maps/real")), new_content);
  ::rmdir(path("maps/.real.orbweave-save").c_str());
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

// A save cut short: `bytes` (more than 4 KiB) saved to `file` in a child
// process whose files may not grow beyond 4 KiB, and which ends through
// _exit() at the signal of the write that goes further, as a process killed
// in the middle of a save. Returns the child's exit status: 3 when the save
// was cut there.
void exit_at_once(int) { ::_exit(3); }

int cut_save(const std::string& file, const Bytes& bytes) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, exit_at_once);
    struct rlimit small;
    small.rlim_cur = small.rlim_max = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    save_buffer_to_file(file, bytes);
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The temporary's name fits the folder's name limit, also beside a file whose
// name has the longest length allowed, and in multi-byte characters; two long
// names that differ only at their end have temporaries of their own. Each
// temporary is seen where a save cut short leaves it, and the next save to
// its file removes it.
TEST_F(FileIo, LongNamesSave) {
  std::string accented;
  while (accented.size() + 2 <= NAME_MAX) accented += "\xc3\xa9";  // e acute, two bytes each
  const std::vector<std::string> names = {std::string(240, 'a'),           std::string(241, 'b'),
                                          std::string(254, 'c'),           std::string(NAME_MAX, 'd'),
                                          std::string(NAME_MAX - 1, 'd') + "e", accented};
  std::set<std::string> known(names.begin(), names.end());
  std::set<std::string> temporaries;
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    std::string reason;
    ASSERT_TRUE(save_buffer_to_file(path(name), pattern_bytes(64, 9), &reason)) << reason;
    ASSERT_EQ(cut_save(path(name), pattern_bytes(65536, 4)), 3);
    std::vector<std::string> left;
    for (const std::string& entry : entries()) {
      if (!known.count(entry)) left.push_back(entry);
    }
    ASSERT_EQ(left.size(), 1u);
    const std::string& temporary = left[0];
    EXPECT_LE(temporary.size(), static_cast<std::size_t>(NAME_MAX));
    EXPECT_EQ(temporary[0], '.');
    known.insert(temporary);
    temporaries.insert(temporary);
    EXPECT_EQ(read(path(name)), pattern_bytes(64, 9));
  }
  EXPECT_EQ(temporaries.size(), names.size());
  for (const std::string& name : names) {
    std::string reason;
    ASSERT_TRUE(save_buffer_to_file(path(name), pattern_bytes(100, 2), &reason)) << reason;
    EXPECT_EQ(read(path(name)), pattern_bytes(100, 2));
  }
  EXPECT_EQ(entries().size(), names.size());  // every temporary removed by its file's save
}

// A save that ends early leaves its temporary (and the previous file whole);
// the next save to the same file removes it. A temporary that a running save
// holds makes a second save give way instead.
TEST_F(FileIo, TheNextSaveRemovesATemporaryLeftByAnExit) {
  const std::string file = path("map");
  const Bytes previous = pattern_bytes(1000, 3), next = pattern_bytes(65536, 4);
  ASSERT_TRUE(save_buffer_to_file(file, previous));
  ASSERT_EQ(cut_save(file, next), 3) << "the save was not ended by the exit";
  const std::string temporary = this->temporary("map");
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

// The temporary never gives more access than the file it becomes: beside a
// file, it is made owner-only and given that file's permission bits before the
// first byte of the map is written, whatever the umask allows; beside no file,
// it gets the bits a new file gets. It is seen where a save cut short after
// 4 KiB leaves it.
TEST_F(FileIo, TemporariesHaveTheModeOfTheFileTheyBecome) {
  const mode_t old_umask = ::umask(022);
  const struct {
    const char* name;
    mode_t mode;      // of the file replaced; 0: none
    mode_t expected;  // of its temporary
  } cases[] = {
      {"private", 0600, 0600},
      {"group", 0640, 0640},
      {"shared", 0664, 0664},
      {"new", 0, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode != 0) {
      ASSERT_TRUE(save_buffer_to_file(path(c.name), pattern_bytes(100, 1)));
      ASSERT_EQ(::chmod(path(c.name).c_str(), c.mode), 0);
    }
    ASSERT_EQ(cut_save(path(c.name), pattern_bytes(65536, 4)), 3);
    EXPECT_EQ(mode_of(temporary(c.name)), c.expected);
    mode_before_fchmod = -1;
    ASSERT_TRUE(save_buffer_to_file(path(c.name), pattern_bytes(200, 2)));
    EXPECT_EQ(mode_of(path(c.name)), c.expected);
    // Made owner-only; a new file's temporary is not changed after it is made.
    EXPECT_EQ(mode_before_fchmod, c.mode != 0 ? 0600 : -1);
    EXPECT_EQ(kind_of(temporary(c.name)), "nothing");
  }
  ::umask(old_umask);
}

// Android's C library refuses every flag of faccessat (this program's stand-in
// does the same): saving over an existing file works all the same, each time.
TEST_F(FileIo, SavesOverAFileWhereFaccessatTakesNoFlags) {
  const std::string file = path("map");
  ASSERT_TRUE(save_buffer_to_file(file, pattern_bytes(100, 1)));
  errno = 0;
  ASSERT_EQ(::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS), -1);
  ASSERT_EQ(errno, EINVAL);
  for (unsigned seed = 2; seed < 5; ++seed) {
    std::string reason;
    EXPECT_TRUE(save_buffer_to_file(file, pattern_bytes(100, seed), &reason)) << reason;
    EXPECT_EQ(read(file), pattern_bytes(100, seed));
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"map"});
}

// Where the file system has no locks (flock fails with ENOLCK, ENOSYS or
// EOPNOTSUPP), the temporary's exclusive creation alone keeps saves apart: a
// save goes on and leaves no temporary, again and again. A temporary already
// there refuses the save, since nothing tells a save under way from one cut
// short, and the reason names it. Any other failure of the lock ends the save,
// and the temporary it made goes with it.
TEST_F(FileIo, SavesWhereFilesCannotBeLocked) {
  const std::string file = path("map");
  for (const int failure : {ENOLCK, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(failure);
    flock_failure = failure;
    for (unsigned seed = 1; seed < 3; ++seed) {
      std::string reason;
      EXPECT_TRUE(save_buffer_to_file(file, pattern_bytes(100, seed), &reason)) << reason;
      EXPECT_EQ(read(file), pattern_bytes(100, seed));
      EXPECT_EQ(entries(), std::vector<std::string>{"map"});
    }
    std::ofstream(temporary("map"), std::ios::binary) << "left";
    std::string reason;
    EXPECT_FALSE(save_buffer_to_file(file, pattern_bytes(100, 7), &reason));
    EXPECT_EQ(reason, "another save to the file is under way, or one that ended early left its temporary file " +
                          temporary("map") + " (this file system has no locks to tell which)");
    EXPECT_EQ(read(file), pattern_bytes(100, 2));
    EXPECT_EQ(read(temporary("map")), Bytes({'l', 'e', 'f', 't'}));
    ::unlink(temporary("map").c_str());
  }
  flock_failure = EINVAL;
  std::string reason;
  EXPECT_FALSE(save_buffer_to_file(file, pattern_bytes(100, 8), &reason));
  EXPECT_EQ(reason, "Invalid argument");
  EXPECT_EQ(entries(), std::vector<std::string>{"map"});
  EXPECT_EQ(read(file), pattern_bytes(100, 2));
  flock_failure = 0;
}

// Something in the temporary's place that no save left (a folder, a link, a
// named pipe) is never opened, followed or removed: the save is refused with a
// reason that names it, and both stay as they were. So is a temporary of
// another user in a folder where only a file's owner may remove it (as root
// only, who can make one for another user).
TEST_F(FileIo, WhatBlocksTheTemporaryIsNamed) {
  const std::string file = path("map");
  ASSERT_TRUE(save_buffer_to_file(file, pattern_bytes(100, 1)));
  ASSERT_TRUE(save_buffer_to_file(path("elsewhere"), pattern_bytes(50, 2)));
  const struct {
    const char* name;
    std::function<int(const std::string&)> make;
    const char* why;
    const char* kind;
  } cases[] = {
      {"folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0700); }, "Is a directory", "folder"},
      {"link", [&](const std::string& p) { return ::symlink(path("elsewhere").c_str(), p.c_str()); },
       "not a regular file", "link"},
      {"pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }, "not a regular file", "pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.make(temporary("map")), 0);
    std::string reason;
    EXPECT_FALSE(save_buffer_to_file(file, pattern_bytes(100, 3), &reason));
    EXPECT_EQ(reason, "cannot replace the temporary file " + temporary("map") + ": " + c.why);
    EXPECT_EQ(kind_of(temporary("map")), c.kind);
    EXPECT_EQ(read(file), pattern_bytes(100, 1));
    EXPECT_EQ(read(path("elsewhere")), pattern_bytes(50, 2));
    remove_entry(temporary("map"));
  }
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chmod(folder_.c_str(), 01777), 0);
  std::ofstream(temporary("new"), std::ios::binary) << "another user's";
  ASSERT_EQ(::chown(temporary("new").c_str(), 65533, 65533), 0);
  ASSERT_EQ(::chmod(temporary("new").c_str(), 0644), 0);
  std::string reason;
  const bool saved = save_without_privileges(path("new"), pattern_bytes(100, 4), &reason);
  ::chmod(folder_.c_str(), 0700);
  EXPECT_FALSE(saved);
  EXPECT_EQ(reason, "cannot replace the temporary file " + temporary("new") + ": Permission denied");
  EXPECT_EQ(kind_of(temporary("new")), "file");
  EXPECT_EQ(kind_of(path("new")), "nothing");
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
