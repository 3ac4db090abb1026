/*
 * Plays the host program for the kit's C interface. A camera model becomes configuration text and
 * level 0 of a pyramid becomes a frame buffer, and both are then handed to the kit.
 * create_for_camera comes before any frame is fed. feed_gray sends one byte per pixel, whatever
 * format the kit was created with.
 */
#include "tools/scene/api_host.h"

#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <sstream>

#include <orbweave/orbweave.h>

namespace support {

std::string camera_parameters_for(const vision::CameraModel& camera) {
  // Relative model: fx = width·focal, fy = height·focal·aspect,
  // cx = width·px − 0.5, cy = height·py − 0.5.
  const double focal = camera.fx / camera.width;
  // The aspect factor scales the shared focal value to the height: 640x480 with fx = fy = 500
  // gives focal 0.78125 and aspect 500 / 375 = 1.333.
  const double aspect = camera.fy / (camera.height * focal);
  const double px = (camera.cx + 0.5) / camera.width;
  const double py = (camera.cy + 0.5) / camera.height;
  std::ostringstream text;
  // 17 significant digits bring a double back unchanged; the stream's default of 6 would shift the
  // camera slightly.
  text.precision(17);
  text << focal << ";0;" << aspect << ";" << px << ";" << py;
  return text.str();
}

std::vector<unsigned char> gray_frame(const SIFT::Pyramid& pyramid) {
  const vision::ImageSlice<unsigned char>& image = pyramid.levels[0].image;
  std::vector<unsigned char> frame(static_cast<std::size_t>(image.width) * image.height);
  // Copied row by row, because the level's rows may lie further apart in memory than its width.
  for (int y = 0; y < image.height; ++y) std::memcpy(&frame[std::size_t(y) * image.width], image.row(y), image.width);
  return frame;
}

std::vector<unsigned char> frame_in_format(const SIFT::Pyramid& pyramid, int format) {
  const std::vector<unsigned char> gray = gray_frame(pyramid);
  std::vector<unsigned char> frame;
  switch (format) {
    case ORBWEAVE_RGB_565:
      frame.resize(gray.size() * 2);
      for (std::size_t i = 0; i < gray.size(); ++i) {
        const unsigned v = gray[i];
        // Grey 200 gives 25 in the 5-bit channels and 50 in the 6-bit one, so the word is 52825.
        const std::uint16_t word = static_cast<std::uint16_t>(((v >> 3) << 11) | ((v >> 2) << 5) | (v >> 3));
        std::memcpy(&frame[2 * i], &word, 2);
      }
      break;
    case ORBWEAVE_NV21:
      frame = gray;
      // Chroma 128 is neutral, so the picture stays grey; 640x480 takes 307200 + 153600 bytes.
      frame.resize(gray.size() + gray.size() / 2, 128);
      break;
    case ORBWEAVE_BGRA_8888:
      frame.resize(gray.size() * 4);
      for (std::size_t i = 0; i < gray.size(); ++i) {
        frame[4 * i] = frame[4 * i + 1] = frame[4 * i + 2] = gray[i];
        frame[4 * i + 3] = 255;
      }
      break;
    default:
      frame = gray;
  }
  return frame;
}

void create_for_camera(const vision::CameraModel& camera, int format, const char* device) {
  orbweave_init_config(device);
  orbweave_set_config_value("vision.camera_parameters", camera_parameters_for(camera).c_str());
  const int width = static_cast<int>(camera.width), height = static_cast<int>(camera.height);
  orbweave_create(height, width, width, height, static_cast<orbweave_video_format>(format), device);
}

void feed_gray(const SIFT::Pyramid& pyramid, const TooN::Vector<3>& gravity, double timestamp) {
  // The reading goes first, so that the kit has this frame's gravity when the frame arrives.
  orbweave_on_accelerometer_update(static_cast<float>(gravity[0]), static_cast<float>(gravity[1]),
                                   static_cast<float>(gravity[2]), timestamp);
  std::vector<unsigned char> frame = gray_frame(pyramid);
  orbweave_on_camera_frame(reinterpret_cast<char*>(frame.data()), timestamp);
}

int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      // Skips "." and ".."; the entries left are one per thread. The result is 0 if the directory
      // cannot be opened.
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

}  // namespace support
