// Opening and reading a file that a host names: a map file, an image-target
// model, a configuration file.
//
// A host's path may name anything, and opening some things waits: a named pipe
// opened for reading waits for a writer, a terminal or a serial device for its
// line. The file is therefore opened without waiting, checked to be a regular
// file, and only then read (with ordinary blocking reads, which a regular file
// answers at once). Anything that is not a regular file is refused without
// having been waited for. The functions keep no state; any thread may call them.
#ifndef ORBWEAVE_CONFIG_REGULAR_FILE_H
#define ORBWEAVE_CONFIG_REGULAR_FILE_H

#include <cstddef>
#include <string>

namespace slam {

// The error code, beside errno values, of a path that names something that is
// neither a regular file nor a folder (a named pipe, a device, a socket).
constexpr int kNotARegularFile = -1;
// The error code of a file that ended before the size it had when it was
// opened (it shrank while it was read).
constexpr int kFileEndedEarly = -2;
// The error code of a save refused because another process's save to the same
// file is under way (vision/file_io.h).
constexpr int kSaveUnderWay = -3;

// Opens the regular file at `path` for reading and returns its descriptor
// (close-on-exec; the caller closes it) with its size in `*size`. Returns -1,
// with nothing left open, when the path cannot be opened (`*error` the errno
// value), names a folder (EISDIR) or anything else that is not a regular file
// (kNotARegularFile), or when its size is beyond `max_size` (EFBIG).
int open_regular_file(const std::string& path, std::size_t max_size, std::size_t* size, int* error);

// Reads exactly `size` bytes from `fd` into `data`, going on after
// interrupted reads. False, with `*error` the errno value or kFileEndedEarly,
// when that many bytes cannot be read.
bool read_exactly(int fd, void* data, std::size_t size, int* error);

// The whole regular file at `path` into `contents` (replaced). False, with
// `*error` as from open_regular_file or read_exactly, when it cannot be read;
// `contents` is then empty.
bool read_regular_file(const std::string& path, std::size_t max_size, std::string& contents, int* error);

// What an error code of the functions above means, for messages: the system's
// text for an errno value ("No such file or directory"), "not a regular file",
// "the file ended early", "another save to the file is under way".
std::string file_error_text(int error);

}  // namespace slam

#endif  // ORBWEAVE_CONFIG_REGULAR_FILE_H
