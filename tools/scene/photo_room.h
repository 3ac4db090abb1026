// A room papered with natural photographs, rendered as camera frames of any
// size: realistic frames for corner benchmarks and whole-path tests, with the
// candidate counts that real scenes give (the procedural texture gives far fewer).
//
// The room is 8 m wide, 3 m high and 8 m deep, y down; the camera stands near one
// wall and looks across the room towards the far corner and the floor. Walls and
// floor carry mosaics of 400x300 centre crops of natural_photo_names() (photo.h).
// The texel size scales with the frame width, so that one texel spans about one
// pixel at the far wall whatever the frame size: larger frames see finer detail
// rather than blurred photographs.
#ifndef ORBWEAVE_TOOLS_SCENE_PHOTO_ROOM_H
#define ORBWEAVE_TOOLS_SCENE_PHOTO_ROOM_H

#include <TooN/se3.h>

#include <vector>

#include "tools/scene/render.h"
#include "vision/camera_model.h"

namespace support {

// The room's textured planes for frames `frame_width` pixels wide.
std::vector<TexturedPlane> photo_room(int frame_width);

// A pinhole camera of the test camera's horizontal field of view (focal length
// 500 at 640 pixels) for a width x height frame, principal point at the centre.
vision::CameraModel photo_room_camera(int width, int height);

// Viewpoint `view` (0, 1 or 2; others wrap) inside the room.
TooN::SE3<double> photo_room_pose(int view);

// A width x height frame of the room from viewpoint `view`, rendered with 2x2
// supersampling.
TexturePtr render_photo_room(int width, int height, int view = 0);

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_PHOTO_ROOM_H
