#include "vision/file_io.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "config/regular_file.h"

namespace {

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

// Creates a new file beside `path` (same folder, so that renaming it over `path`
// is atomic) under a name no other call uses, and returns its descriptor or -1.
int create_temporary_beside(const std::string& path, std::string& temporary) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Stores the reason of a failure when the caller asked for one.
void set_reason(std::string* reason, const std::string& text) {
  if (reason != nullptr) *reason = text;
}

}  // namespace

bool save_buffer_to_file(const std::string& path, const std::vector<unsigned char>& bytes, std::string* reason) {
  std::string temporary;
  const int fd = create_temporary_beside(path, temporary);
  if (fd < 0) {
    set_reason(reason, slam::file_error_text(errno));
    return false;
  }
  // The first step that fails gives the reason; the clean-up after it may set
  // errno again.
  int error = 0;
  if (!write_all(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error == 0) return true;
  ::unlink(temporary.c_str());
  set_reason(reason, slam::file_error_text(error));
  return false;
}

unsigned char* load_file_to_buffer(const std::string& path, int* size, std::string* reason) {
  if (size == nullptr) return nullptr;
  std::size_t length = 0;
  int error = 0;
  const int fd = slam::open_regular_file(path, INT_MAX, &length, &error);
  if (fd < 0) {
    set_reason(reason, slam::file_error_text(error));
    return nullptr;
  }
  // One byte at least, so that an empty file still gives a non-null buffer.
  unsigned char* buffer = static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
  if (buffer == nullptr) {
    error = ENOMEM;
  } else if (slam::read_exactly(fd, buffer, length, &error)) {
    *size = static_cast<int>(length);
  } else {
    std::free(buffer);
    buffer = nullptr;
  }
  ::close(fd);
  if (buffer == nullptr) set_reason(reason, slam::file_error_text(error));
  return buffer;
}
