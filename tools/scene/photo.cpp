#include "tools/scene/photo.h"

#include <png.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <stdexcept>

namespace support {

std::string photo_directory() { return ORBWEAVE_PHOTO_DIR; }

const std::vector<std::string>& natural_photo_names() {
  static const std::vector<std::string> names = {"astronaut.png", "coffee.png",  "chelsea.png",
                                                 "brick.png",     "gravel.png",  "grass.png",
                                                 "camera.png",    "motorcycle_left.png"};
  return names;
}

std::string photo_path(const std::string& name) {
  return name.find('/') == std::string::npos ? photo_directory() + "/" + name : name;
}

TexturePtr load_photo(const std::string& name) {
  const std::string path = photo_path(name);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    throw std::runtime_error("cannot read photograph " + path + ": " + image.message);
  image.format = PNG_FORMAT_GRAY;
  TexturePtr result = boost::make_shared<vision::Image<unsigned char>>(
      static_cast<int>(image.width), static_cast<int>(image.height));
  const bool ok = png_image_finish_read(&image, nullptr, result->data, result->stride, nullptr);
  if (!ok) {
    const std::string message = image.message;
    png_image_free(&image);
    throw std::runtime_error("cannot decode photograph " + path + ": " + message);
  }
  return result;
}

}  // namespace support
