// A seekable input stream buffer over the fuzzer's bytes, without copying
// them: readers that check lengths against the bytes left in a seekable stream
// see the same stream as with a file.
#ifndef ORBWEAVE_TOOLS_FUZZ_MEMORY_BUFFER_H
#define ORBWEAVE_TOOLS_FUZZ_MEMORY_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <ios>
#include <streambuf>

class MemoryBuffer : public std::streambuf {
 public:
  MemoryBuffer(const std::uint8_t* data, std::size_t size) {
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

#endif  // ORBWEAVE_TOOLS_FUZZ_MEMORY_BUFFER_H
