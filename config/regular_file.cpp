#include "config/regular_file.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace slam {

int open_regular_file(const std::string& path, std::size_t max_size, std::size_t* size, int* error) {
  // O_NONBLOCK: the open itself never waits (a named pipe without a writer, a
  // device waiting for its line); what it opened is checked before anything
  // is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat status;
  int problem = 0;
  if (::fstat(fd, &status) != 0) {
    problem = errno;
  } else if (!S_ISREG(status.st_mode)) {
    problem = S_ISDIR(status.st_mode) ? EISDIR : kNotARegularFile;
  } else if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > max_size) {
    problem = EFBIG;
  } else {
    // Reads of a regular file block as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) problem = errno;
  }
  if (problem != 0) {
    ::close(fd);
    *error = problem;
    return -1;
  }
  *size = static_cast<std::size_t>(status.st_size);
  return fd;
}

bool read_exactly(int fd, void* data, std::size_t size, int* error) {
  unsigned char* next = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, next, size);
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    if (got == 0) {
      *error = kFileEndedEarly;
      return false;
    }
    next += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool read_regular_file(const std::string& path, std::size_t max_size, std::string& contents, int* error) {
  contents.clear();
  std::size_t size = 0;
  const int fd = open_regular_file(path, max_size, &size, error);
  if (fd < 0) return false;
  bool read = false;
  try {
    contents.resize(size);
    read = read_exactly(fd, &contents[0], size, error);
  } catch (const std::bad_alloc&) {
    *error = ENOMEM;
  }
  ::close(fd);
  if (!read) contents.clear();
  return read;
}

std::string file_error_text(int error) {
  if (error == kNotARegularFile) return "not a regular file";
  if (error == kFileEndedEarly) return "the file ended early";
  if (error == kSaveUnderWay) return "another save to the file is under way";
  // As strerror gives it, but safe on any thread.
  return std::generic_category().message(error);
}

}  // namespace slam
