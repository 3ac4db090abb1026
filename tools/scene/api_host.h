// Helper for tests and benchmarks: driving the kit through its C interface as a
// host program does, with frames of the ground-truth scene (scene.h, sequence.h).
#ifndef ORBWEAVE_TOOLS_SCENE_API_HOST_H
#define ORBWEAVE_TOOLS_SCENE_API_HOST_H

#include <string>
#include <vector>

#include <TooN/TooN.h>
#include <boost/shared_ptr.hpp>

#include "vision/camera_model.h"
#include "vision/pyramid.h"

namespace support {

// The "vision.camera_parameters" text whose factory model for a video of the
// camera's size is that camera (no distortion, landscape sizes).
std::string camera_parameters_for(const vision::CameraModel& camera);

// Level 0 of the pyramid as a tightly packed GRAY 8 frame.
std::vector<unsigned char> gray_frame(const SIFT::Pyramid& pyramid);
// The same frame in another format of the C interface: RGB 565 (native 16-bit
// words), NV21 (luma plane followed by a chroma plane of half the rows) or
// BGRA 8888, with the grey level in every colour channel.
std::vector<unsigned char> frame_in_format(const SIFT::Pyramid& pyramid, int format);

// orbweave_init_config(device), the camera parameters of `camera` set, then
// orbweave_create for a video of the camera's size in `format` on a viewport
// of the video's size turned by 90 degrees.
void create_for_camera(const vision::CameraModel& camera, int format, const char* device = "x86_64");

// One frame of the host: an accelerometer reading `gravity` (camera frame, g),
// then the pyramid's level 0 as a GRAY 8 frame at `timestamp`.
void feed_gray(const SIFT::Pyramid& pyramid, const TooN::Vector<3>& gravity, double timestamp);

// The number of threads of this process (entries of /proc/self/task).
int thread_count();

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_API_HOST_H
