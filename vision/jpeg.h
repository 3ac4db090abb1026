// In-memory JPEG compression and decompression on libjpeg-turbo's jpeg-6b
// interface (library version 62), with a memory destination and a memory source
// of our own. Every call has its own compressor or decompressor, error manager
// and buffers, so calls on different threads do not interfere.
//
// A fatal library error (data that is not a JPEG, a parameter the library
// rejects) prints the library's message on standard error and makes the call
// return null; it never ends the process. Warnings (for example a JPEG whose
// data end early) are printed the same way and decoding continues.
#ifndef ORBWEAVE_VISION_JPEG_H
#define ORBWEAVE_VISION_JPEG_H

#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

namespace vision {

// Memory destination of the compressor: a malloc'ed buffer that grows (doubling)
// whenever the library fills it, so that no JPEG can overrun it. `manager` comes
// first so that the library's `cinfo->dest` can be converted back to this record.
struct JpegMemoryDestination {
  jpeg_destination_mgr manager;
  unsigned char* buffer = nullptr;
  std::size_t capacity = 0;
};

// Installs `destination` as the compressor's destination, writing from the start
// of its buffer.
void jpeg_memory_destination(j_compress_ptr cinfo, JpegMemoryDestination& destination);
void jpeg_memory_destination_init(j_compress_ptr cinfo);
// Called when the buffer is full: grows it and continues writing after the bytes
// already written. Running out of memory is a fatal library error.
boolean jpeg_memory_destination_empty(j_compress_ptr cinfo);
void jpeg_memory_destination_term(j_compress_ptr cinfo);
// Number of JPEG bytes written so far into `destination`.
std::size_t jpeg_memory_destination_size(const JpegMemoryDestination& destination);

// Installs a memory source reading the `length` bytes at `data` (not copied,
// read only, must outlive decompression); the manager is allocated from the
// decompressor's permanent pool when it has none yet.
void jpeg_memory_source(j_decompress_ptr cinfo, const unsigned char* data, std::size_t length);
void jpeg_memory_source_init(j_decompress_ptr cinfo);
// All data are in memory from the start, so being asked for more means the JPEG
// ends early: supplies an end-of-image marker (0xFF 0xD9) with the library's
// premature-end warning, which ends decoding of the image cleanly.
boolean jpeg_memory_source_fill(j_decompress_ptr cinfo);
// Skips `num_bytes` bytes (nothing for 0 or less), but never beyond the data:
// a longer skip stops at their end.
void jpeg_memory_source_skip(j_decompress_ptr cinfo, long num_bytes);
void jpeg_memory_source_term(j_decompress_ptr cinfo);

// Compresses `height` rows of `width` pixels at `pixels` (rows back to back, no
// padding; `code` is the library's input colour space and sets the bytes per
// pixel: 1 grey (1), 2 RGB and 3 YCbCr (3), 4 CMYK and 5 YCCK (4), 6 extended RGB
// and 8 extended BGR (3), 7 RGBX, 9 BGRX, 10 XBGR, 11 XRGB (4)). `quality` is the
// library's quality (0 to 100, baseline tables); a non-zero `flip` takes the
// rows bottom-up. Returns a malloc'ed buffer holding the JPEG, which the caller
// releases with free, and stores its byte count in `*length`. Returns null (and
// leaves `*length` alone) for a null argument, a size outside 1..65500, a code
// outside 1..11 or a fatal library error.
unsigned char* encode_jpeg_to_memory(int width, unsigned int height, const unsigned char* pixels,
                                     int* length, int quality, int code, int flip);

// Decompresses the `length` JPEG bytes at `data` (read only, not kept) into a
// malloc'ed buffer of `width` x `height` grey bytes (rows back to back), which
// the caller releases with free. Returns null, without allocating the image,
// unless the data hold a single-component JPEG of exactly `width` by `height`
// pixels; also null for bad arguments or a fatal library error. Data that end
// early decode as far as they go (see `jpeg_memory_source_fill`).
unsigned char* decode_jpeg_from_memory(int width, int height, const unsigned char* data, int length);

}  // namespace vision

#endif  // ORBWEAVE_VISION_JPEG_H
