/*
 * Wraps libpng's simplified interface so that failures come back as false with a message naming
 * the path. Both readers start with begin_read, which parses the header; read_png goes on to
 * decode, and both writers end in write_image.
 */
#include "png_file.h"

#include <png.h>

#include <cstring>

namespace {

bool begin_read(const std::string& path, png_image& image, std::string& error) {
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str())) return true;
  error = "cannot read " + path + ": " + image.message;
  png_image_free(&image);
  return false;
}

}  // namespace

bool read_png_size(const std::string& path, int& width, int& height, std::string& error) {
  png_image image;
  if (!begin_read(path, image, error)) return false;
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  // The header read holds libpng's reading state, which must be released here because no decode
  // follows to do it.
  png_image_free(&image);
  return true;
}

bool read_png(const std::string& path, PngLayout layout, PngPixels& pixels, std::string& error) {
  png_image image;
  if (!begin_read(path, image, error)) return false;
  // Tested before the buffer is sized, which limits it to 4096 * 4096 * 4 = 67108864 bytes.
  if (image.width > kMaxPngSide || image.height > kMaxPngSide) {
    error = path + " is " + std::to_string(image.width) + "x" + std::to_string(image.height) +
            " pixels, more than " + std::to_string(kMaxPngSide) + " a side";
    png_image_free(&image);
    return false;
  }
  image.format = layout == PngLayout::bgra ? PNG_FORMAT_BGRA : PNG_FORMAT_RGBA;
  pixels.width = static_cast<int>(image.width);
  pixels.height = static_cast<int>(image.height);
  // PNG_IMAGE_SIZE works from image.format, so the format has to be set first.
  pixels.bytes.assign(PNG_IMAGE_SIZE(image), 0);
  // The row stride of 0 means tightly packed rows. A finished read releases libpng's state itself,
  // so the success path has no png_image_free.
  if (!png_image_finish_read(&image, nullptr, pixels.bytes.data(), 0, nullptr)) {
    error = "cannot decode " + path + ": " + image.message;
    png_image_free(&image);
    pixels = PngPixels();
    return false;
  }
  return true;
}

namespace {

bool write_image(const std::string& path, int width, int height, png_uint_32 format, const unsigned char* pixels,
                 int stride, std::string& error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  // A stride of 0, as write_png passes, makes libpng take the rows as packed: 400 bytes for 100
  // RGBA pixels.
  if (png_image_write_to_file(&image, path.c_str(), 0, pixels, stride, nullptr)) return true;
  error = "cannot write " + path + ": " + image.message;
  png_image_free(&image);
  return false;
}

}  // namespace

bool write_png(const std::string& path, int width, int height, const unsigned char* rgba,
               std::string& error) {
  return write_image(path, width, height, PNG_FORMAT_RGBA, rgba, 0, error);
}

bool write_grey_png(const std::string& path, int width, int height, const unsigned char* grey, int stride,
                    std::string& error) {
  return write_image(path, width, height, PNG_FORMAT_GRAY, grey, stride, error);
}
