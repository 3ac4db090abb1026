// PNG files of the sample: session frames, resource images and screenshots,
// read and written with libpng's simplified interface. Pixels are 8 bits per
// channel, four channels, rows top first and tightly packed.
#ifndef ORBWEAVE_SAMPLE_PNG_FILE_H
#define ORBWEAVE_SAMPLE_PNG_FILE_H

#include <string>
#include <vector>

// Channel order of decoded pixels: BGRA for camera frames, RGBA for textures.
enum class PngLayout { bgra, rgba };

struct PngPixels {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bytes;  // width * height * 4
};

// The largest side the sample reads: a camera frame or texture larger than
// this is refused before anything is allocated for it.
constexpr int kMaxPngSide = 4096;

// Reads the size from the file's header only. False with a message when the
// file cannot be opened or is no PNG.
bool read_png_size(const std::string& path, int& width, int& height, std::string& error);

// Decodes any PNG colour type (grey, grey and alpha, RGB, RGBA, palette; any bit
// depth) to 8-bit pixels in `layout`, alpha not premultiplied; grey and RGB get
// alpha 255. False with a message when the file cannot be read or decoded, or a
// side exceeds kMaxPngSide.
bool read_png(const std::string& path, PngLayout layout, PngPixels& pixels, std::string& error);

// Writes width x height RGBA pixels. False with a message when the file
// cannot be written.
bool write_png(const std::string& path, int width, int height, const unsigned char* rgba,
               std::string& error);

// Writes width x height grey pixels, rows `stride` bytes apart. False with a
// message when the file cannot be written.
bool write_grey_png(const std::string& path, int width, int height, const unsigned char* grey, int stride,
                    std::string& error);

#endif  // ORBWEAVE_SAMPLE_PNG_FILE_H
