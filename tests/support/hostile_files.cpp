/*
 * Loads a file under an allocation watch and records the outcome, reading the peak before the
 * watch's scope ends; the bytes themselves are dropped on return.
 */
#include "tests/support/hostile_files.h"

#include "tests/support/allocation_watch.h"

namespace support {

FileLook look_at_file(const std::string& path, const FileFormat& format) {
  FileLook look;
  FileBytes bytes;
  {
    AllocationWatch watch;
    bytes = load_file_to_buffer(path, format, &look.size, &look.refusal);
    look.peak_bytes = watch.peak_bytes();
  }
  look.loaded = static_cast<bool>(bytes);
  return look;
}

}  // namespace support
