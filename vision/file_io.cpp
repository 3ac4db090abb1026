#include "vision/file_io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/regular_file.h"

namespace {

// Symbolic links followed at most, as many as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;
// The end of a save's temporary's name.
const char kTemporarySuffix[] = ".orbweave-save";

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Stores the reason of a failure when the caller asked for one.
void set_reason(std::string* reason, const std::string& text) {
  if (reason != nullptr) *reason = text;
}

// "folder/" of "folder/name" ("" for a bare name), and the name.
std::string folder_prefix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
std::string file_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text of the symbolic link at `path`, or false with errno set.
bool read_link(const std::string& path, std::string& target) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      target.assign(buffer.data(), static_cast<std::size_t>(length));
      return true;
    }
    if (buffer.size() >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The file that a save to `path` replaces: `path` itself, or the file at the
// end of its chain of symbolic links (a relative link is taken from the
// link's own folder).
struct SaveTarget {
  std::string path;
  bool exists = false;
  mode_t mode = 0;  // the existing file's permission bits
};

// 0, or why the file cannot be saved to: an errno value or kNotARegularFile.
int find_save_target(const std::string& path, SaveTarget& target) {
  if (path.empty()) return ENOENT;
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat status;
    if (::lstat(current.c_str(), &status) != 0) {
      // Nothing there: a new file (a missing folder shows when the temporary
      // is created in it).
      if (errno != ENOENT) return errno;
      target.path = current;
      target.exists = false;
      break;
    }
    if (S_ISLNK(status.st_mode)) {
      if (hops == kMaxLinkHops) return ELOOP;
      std::string link;
      if (!read_link(current, link)) return errno;
      if (link.empty()) return ENOENT;
      current = link[0] == '/' ? link : folder_prefix(current) + link;
      continue;
    }
    if (S_ISDIR(status.st_mode)) return EISDIR;
    if (!S_ISREG(status.st_mode)) return slam::kNotARegularFile;
    // A file the user may not write is not replaced either. access() checks
    // for the real user, the one check every C library offers (Android's
    // refuses faccessat's AT_EACCESS); a program that is not set-user-ID has
    // no other.
    if (::access(current.c_str(), W_OK) != 0) return errno;
    target.path = current;
    target.exists = true;
    target.mode = status.st_mode & 07777;
    break;
  }
  const std::string name = file_name(target.path);
  if (name.empty() || name == "." || name == "..") return EISDIR;
  return 0;
}

// FNV-1a: distinguishes the temporaries of long names that share their start.
std::uint64_t name_hash(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string temporary_for(const std::string& target) {
  const std::string prefix = folder_prefix(target);
  const std::string name = file_name(target);
  const long folder_limit = ::pathconf(prefix.empty() ? "." : prefix.c_str(), _PC_NAME_MAX);
  const std::size_t limit = folder_limit > 0 ? static_cast<std::size_t>(folder_limit) : NAME_MAX;
  const std::size_t suffix = sizeof kTemporarySuffix - 1;
  if (1 + name.size() + suffix <= limit) return prefix + "." + name + kTemporarySuffix;
  // "." + start + "~" + 16 hex digits + suffix.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(name_hash(name)));
  std::size_t keep = limit > suffix + 18 ? limit - suffix - 18 : 0;
  keep = std::min(keep, name.size());
  // Not inside a UTF-8 character: the first byte left out must not continue one.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return prefix + "." + name.substr(0, keep) + "~" + hash + kTemporarySuffix;
}

// Whether the open file `fd` is still the file at `path`.
bool still_at(int fd, const std::string& path) {
  struct stat opened, named;
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// Errors of flock on a file system that has no locks.
bool locks_unsupported(int error) {
  return error == ENOLCK || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// Why a save cannot go on: an error code of the file (errno or
// config/regular_file.h's), or, when `words` is set, a reason of its own.
struct SaveError {
  int code = 0;
  std::string words;
};

SaveError error_of(int code) {
  SaveError error;
  error.code = code;
  return error;
}

// The temporary is in the way: something else has its name, or it cannot be
// replaced.
SaveError blocked(const std::string& temporary, int code) {
  SaveError error;
  error.code = code;
  error.words = "cannot replace the temporary file " + temporary + ": " + slam::file_error_text(code);
  return error;
}

std::string reason_of(const SaveError& error) {
  return error.words.empty() ? slam::file_error_text(error.code) : error.words;
}

// A temporary found in place of the one a save makes. It is removed when it is
// a regular file that no save holds (one that ended early left it) and the
// save goes on (true); otherwise `*error` says why the save stops.
bool remove_left_temporary(const std::string& temporary, SaveError* error) {
  struct stat status;
  if (::lstat(temporary.c_str(), &status) != 0) {
    if (errno == ENOENT) return true;
    *error = blocked(temporary, errno);
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    *error = blocked(temporary, EISDIR);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = blocked(temporary, slam::kNotARegularFile);
    return false;
  }
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *error = blocked(temporary, errno == ELOOP ? slam::kNotARegularFile : errno);
    return false;
  }
  bool removed = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int locked = errno;
    if (locked == EWOULDBLOCK) {
      *error = error_of(slam::kSaveUnderWay);
    } else if (locks_unsupported(locked)) {
      error->code = slam::kSaveUnderWay;
      error->words = "another save to the file is under way, or one that ended early left its temporary file " +
                     temporary + " (this file system has no locks to tell which)";
    } else {
      *error = blocked(temporary, locked);
    }
  } else if (!still_at(fd, temporary) || ::unlink(temporary.c_str()) == 0 || errno == ENOENT) {
    // Removed by this save, or by another one meanwhile.
    removed = true;
  } else {
    *error = blocked(temporary, errno);
  }
  ::close(fd);
  return removed;
}

// Creates the temporary afresh and returns its descriptor, locked where the
// file system has locks, or -1 with `*error` set. `mode` is the replaced file's
// permission bits, or -1 for a new file. A temporary already there is another
// save's: one still writing holds its lock, and the save is refused; one that
// nobody holds was left by a save that ended early, and is removed.
int create_temporary(const std::string& temporary, int mode, SaveError* error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Owner-only, then the replaced file's bits before anything is written; a
    // new file's bits come from the umask at once.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          mode < 0 ? 0666 : 0600);
    if (fd < 0) {
      if (errno != EEXIST) {
        *error = error_of(errno);
        return -1;
      }
      if (!remove_left_temporary(temporary, error)) return -1;
      continue;
    }
    int failure = 0;
    if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      failure = errno;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || locks_unsupported(errno)) {
      // Locked, or on a file system without locks, where the exclusive
      // creation alone keeps saves apart.
      if (still_at(fd, temporary)) return fd;
      // Another save took it for a left-over and removed it before the lock.
      ::close(fd);
      continue;
    } else if (errno == EWOULDBLOCK) {
      // Another save holds it, taking it for a left-over, and removes it.
      ::close(fd);
      continue;
    } else {
      failure = errno;
    }
    if (still_at(fd, temporary)) ::unlink(temporary.c_str());
    ::close(fd);
    *error = error_of(failure);
    return -1;
  }
  *error = error_of(slam::kSaveUnderWay);
  return -1;
}

std::string too_large_text(const FileFormat& format) {
  return "the file is larger than any " + format.name + " can be (at most " + std::to_string(format.max_size) +
         " bytes)";
}

}  // namespace

bool save_buffer_to_file(const std::string& path, const std::vector<unsigned char>& bytes, std::string* reason) {
  SaveTarget target;
  const int found = find_save_target(path, target);
  if (found != 0) {
    set_reason(reason, slam::file_error_text(found));
    return false;
  }
  const std::string temporary = temporary_for(target.path);
  SaveError failure;
  const int fd = create_temporary(temporary, target.exists ? static_cast<int>(target.mode) : -1, &failure);
  if (fd < 0) {
    set_reason(reason, reason_of(failure));
    return false;
  }
  // The first step that fails gives the reason; the clean-up after it may set
  // errno again.
  int error = 0;
  if (!write_all(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) error = errno;
  if (error == 0 && std::rename(temporary.c_str(), target.path.c_str()) != 0) error = errno;
  if (error != 0 && still_at(fd, temporary)) ::unlink(temporary.c_str());
  // Closing releases the lock, after the rename: a save that waits sees the
  // temporary gone, or a new one.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) return true;
  set_reason(reason, slam::file_error_text(error));
  return false;
}

bool FileWindow::read(std::size_t offset, unsigned char* data, std::size_t length) const {
  if (offset > size_ || length > size_ - offset) return false;
  while (length > 0) {
    const ssize_t got = ::pread(fd_, data, length, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    data += got;
    offset += static_cast<std::size_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

namespace {

// The steps of both readers below; `allocate` makes the buffer (null when
// memory runs out) and `release` frees it.
unsigned char* read_whole_file(const std::string& path, const FileFormat& format, std::size_t* size,
                               FileRefusal& why, unsigned char* (*allocate)(std::size_t),
                               void (*release)(unsigned char*)) {
  why = FileRefusal();
  std::size_t length = 0;
  int error = 0;
  const int fd = slam::open_regular_file(path, format.max_size, &length, &error);
  if (fd < 0) {
    why.kind = error == EFBIG ? FileRefusal::kTooLarge : FileRefusal::kUnreadable;
    why.reason = error == EFBIG ? too_large_text(format) : slam::file_error_text(error);
    return nullptr;
  }
  unsigned char* buffer = nullptr;
  // The first bytes are looked at, and the file walked, before anything of
  // the file's size is allocated.
  std::vector<unsigned char> start(std::min(length, format.start_length));
  std::size_t start_length = start.size();
  if (!slam::read_exactly(fd, start.data(), start_length, &error)) {
    why.kind = FileRefusal::kUnreadable;
  } else if (format.start_is_sound && !format.start_is_sound(start.data(), start_length, &why.reason)) {
    why.kind = FileRefusal::kBadStart;
  } else if (format.measure && !format.measure(FileWindow(fd, length), &length, &why.reason)) {
    why.kind = FileRefusal::kBadContent;
  } else if ((buffer = allocate(length)) == nullptr) {
    error = ENOMEM;
    why.kind = FileRefusal::kUnreadable;
  } else {
    // A measured content may end within the start.
    start_length = std::min(start_length, length);
    if (start_length > 0) std::memcpy(buffer, start.data(), start_length);
    if (!slam::read_exactly(fd, buffer + start_length, length - start_length, &error)) {
      why.kind = FileRefusal::kUnreadable;
      release(buffer);
      buffer = nullptr;
    }
  }
  ::close(fd);
  if (why.kind == FileRefusal::kUnreadable) why.reason = slam::file_error_text(error);
  if (buffer != nullptr) *size = length;
  return buffer;
}

// One byte at least, so that an empty file still gives a non-null buffer.
unsigned char* allocate_new(std::size_t length) { return new (std::nothrow) unsigned char[length > 0 ? length : 1]; }
void release_new(unsigned char* buffer) { delete[] buffer; }
unsigned char* allocate_malloc(std::size_t length) {
  return static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
}
void release_malloc(unsigned char* buffer) { std::free(buffer); }

}  // namespace

FileBytes load_file_to_buffer(const std::string& path, const FileFormat& format, std::size_t* size,
                              FileRefusal* refusal) {
  FileRefusal ignored;
  FileRefusal& why = refusal != nullptr ? *refusal : ignored;
  if (size == nullptr) {
    why = FileRefusal();
    return FileBytes();
  }
  return FileBytes(read_whole_file(path, format, size, why, allocate_new, release_new));
}

unsigned char* load_file_to_buffer(const std::string& path, int* size, std::string* reason) {
  if (size == nullptr) return nullptr;
  FileFormat any;
  any.name = "file";
  any.max_size = INT_MAX;
  std::size_t length = 0;
  FileRefusal refusal;
  unsigned char* buffer = read_whole_file(path, any, &length, refusal, allocate_malloc, release_malloc);
  if (buffer == nullptr) {
    // Beyond an int: the system's own words.
    set_reason(reason, refusal.kind == FileRefusal::kTooLarge ? slam::file_error_text(EFBIG) : refusal.reason);
    return nullptr;
  }
  *size = static_cast<int>(length);
  return buffer;
}
