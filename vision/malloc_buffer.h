// Ownership of the malloc'ed byte buffers that the JPEG functions
// (vision/jpeg.h) and the whole-file reader (vision/file_io.h) hand to their
// callers.
#ifndef ORBWEAVE_VISION_MALLOC_BUFFER_H
#define ORBWEAVE_VISION_MALLOC_BUFFER_H

#include <cstdlib>
#include <memory>

namespace vision {

struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};

// A buffer released with free.
using MallocBuffer = std::unique_ptr<unsigned char, FreeDeleter>;

}  // namespace vision

#endif  // ORBWEAVE_VISION_MALLOC_BUFFER_H
