// Rendered camera sequences through a ground-truth scene (see scene.h for the
// conventions), with the sensor readings the kit receives alongside the frames.
//
// Frames are 1/30 s apart. With T_k the pose of frame k (world to camera), the
// gyro reading of frame k is the rotation part of ln(T_k·T_{k−1}⁻¹)/dt, the
// rotation rate that the tracker's motion model pose_k = exp(v·dt)·pose_{k−1}
// needs to carry frame k−1 onto frame k (frame 0 repeats frame 1's reading).
// Gravity is the camera-frame reading R_k·(0, 0, −1), in units of g.
//
// Frame pyramids are rendered on first use and kept, so tests that share a
// sequence (through a function-local static) render each frame once. A
// sequence belongs to one thread at a time.
#ifndef ORBWEAVE_TOOLS_SCENE_SEQUENCE_H
#define ORBWEAVE_TOOLS_SCENE_SEQUENCE_H

#include <functional>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/shared_ptr.hpp>

#include "tools/scene/scene.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"

namespace support {

struct SequenceFrame {
  double time;               // seconds since frame 0
  TooN::SE3<double> pose;    // truth, world to camera
  TooN::Vector<3> gyro;      // rad/s, see above
  TooN::Vector<3> gravity;   // camera frame, units of g
};

class Sequence {
 public:
  static constexpr double kFrameInterval = 1.0 / 30;

  // Frames at the poses, in order (at least two); `scene` must outlive the
  // sequence.
  Sequence(const Scene& scene, const vision::CameraModel& camera, const std::vector<TooN::SE3<double> >& poses);

  // num_frames frames at pose_at(k·kFrameInterval).
  static Sequence from_trajectory(const Scene& scene, const vision::CameraModel& camera, int num_frames,
                                  const std::function<TooN::SE3<double>(double)>& pose_at);

  int size() const { return static_cast<int>(frames_.size()); }
  const SequenceFrame& frame(int k) const { return frames_[k]; }
  const vision::CameraModel& camera() const { return camera_; }
  const Scene& scene() const { return *scene_; }

  // The rendered pyramid of frame k (rendered on first use).
  const boost::shared_ptr<SIFT::Pyramid>& pyramid(int k) const;

  // Frames first .. first + count − 1 show a uniform image of `value` instead
  // of the scene (a covered lens), each frame with a pyramid of its own; their
  // poses and sensor readings stay those of the trajectory.
  void black_out(int first, int count, unsigned char value = 90);
  bool is_blank(int k) const { return blank_[k]; }

 private:
  const Scene* scene_;
  vision::CameraModel camera_;
  std::vector<SequenceFrame> frames_;
  mutable std::vector<boost::shared_ptr<SIFT::Pyramid> > pyramids_;
  std::vector<bool> blank_;
  unsigned char blank_value_ = 90;
};

// The camera of the standard sequences: scene_camera(320, 240), small enough
// to render often under the sanitizers.
vision::CameraModel sequence_camera();

// A smooth walk through the standard scene: 90 frames (3 s) along 0.6 m of an
// arc around the floor's centre at 1.4 m, turning a few degrees beyond the arc's
// own turn and bobbing a little. Frame 0 looks at the floor's centre.
const Sequence& smooth_sequence();

// A camera turning on the spot at 1.4 m above the floor: the pan rate rises
// smoothly to 1 rad/s and back to rest, 60 frames through about 0.9 rad.
const Sequence& rotation_sequence();

// A camera translating sideways (along its image x axis) without turning, at
// 640x480 (scene_camera()): 150 frames, 1 cm per frame from x = −0.75 m, from
// 1.25 m above the floor (bobbing by ±2 cm) looking down at the floor 1.1 m
// ahead, so the floor and the boxes lie about 1.2 to 1.6 m away. The
// initialisation's sequence.
const Sequence& sideways_sequence();

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_SEQUENCE_H
