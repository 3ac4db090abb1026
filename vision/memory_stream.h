// A seekable input stream buffer over bytes held in memory, without copying
// them: readers that check lengths against the bytes left in a seekable stream
// (the model archive, targets/portable_binary_archive.h) see the same stream as
// with a file. The bytes must outlive the buffer; they are never written.
#ifndef ORBWEAVE_VISION_MEMORY_STREAM_H
#define ORBWEAVE_VISION_MEMORY_STREAM_H

#include <cstddef>
#include <ios>
#include <streambuf>

namespace vision {

class MemoryStreamBuffer : public std::streambuf {
 public:
  MemoryStreamBuffer(const unsigned char* data, std::size_t size) {
    // std::streambuf reads through char pointers; nothing writes through them.
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(begin, begin, begin + size);
  }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    char* base = dir == std::ios_base::beg ? eback() : dir == std::ios_base::cur ? gptr() : egptr();
    const off_type target = (base - eback()) + offset;
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }
};

}  // namespace vision

#endif  // ORBWEAVE_VISION_MEMORY_STREAM_H
