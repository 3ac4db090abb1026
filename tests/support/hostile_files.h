// Test helper for hostile files: huge sparse files, and what a whole-file
// read (vision/file_io.h) makes of a file together with what it allocated.
// look_at_file uses the allocation watch: only the programs built with
// allocation_watch.cpp (tests/CMakeLists.txt) may call it.
#ifndef ORBWEAVE_TESTS_SUPPORT_HOSTILE_FILES_H
#define ORBWEAVE_TESTS_SUPPORT_HOSTILE_FILES_H

#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <stdexcept>
#include <string>

#include "vision/file_io.h"

namespace support {

// Writes `start` to a new file at `path` and makes the file `size` bytes long
// without writing the rest: a sparse file of zeros after `start`, which takes
// no disk space however long it is.
inline void make_sparse_file(const std::string& path, std::size_t size, const std::string& start = std::string()) {
  std::ofstream(path, std::ios::binary) << start;
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot size " + path);
}

// What load_file_to_buffer makes of the file at `path` for `format`: whether
// it gave the bytes, its refusal, and the most bytes allocated meanwhile.
struct FileLook {
  bool loaded = false;
  std::size_t size = 0;
  FileRefusal refusal;
  std::size_t peak_bytes = 0;
};
FileLook look_at_file(const std::string& path, const FileFormat& format);

}  // namespace support

#endif  // ORBWEAVE_TESTS_SUPPORT_HOSTILE_FILES_H
