#include "tools/scene/sequence.h"

#include <algorithm>
#include <cmath>

namespace support {

Sequence::Sequence(const Scene& scene, const vision::CameraModel& camera,
                   const std::vector<TooN::SE3<double> >& poses)
    : scene_(&scene), camera_(camera), frames_(poses.size()), pyramids_(poses.size()), blank_(poses.size(), false) {
  for (size_t k = 0; k < poses.size(); ++k) {
    SequenceFrame& f = frames_[k];
    f.time = k * kFrameInterval;
    f.pose = poses[k];
    f.gravity = gravity_in_camera(poses[k]);
    // The rate over the frame before, or the one after for the first frame (a
    // sequence of one frame stands still).
    const size_t from = k == 0 ? 0 : k - 1;
    const size_t to = k == 0 ? std::min<size_t>(1, poses.size() - 1) : k;
    f.gyro = (poses[to] * poses[from].inverse()).ln().slice<3, 3>() / kFrameInterval;
  }
}

Sequence Sequence::from_trajectory(const Scene& scene, const vision::CameraModel& camera, int num_frames,
                                   const std::function<TooN::SE3<double>(double)>& pose_at) {
  std::vector<TooN::SE3<double> > poses;
  for (int k = 0; k < num_frames; ++k) poses.push_back(pose_at(k * kFrameInterval));
  return Sequence(scene, camera, poses);
}

const boost::shared_ptr<SIFT::Pyramid>& Sequence::pyramid(int k) const {
  if (!pyramids_[k]) {
    pyramids_[k] = blank_[k] ? uniform_pyramid(static_cast<int>(camera_.width), static_cast<int>(camera_.height),
                                               blank_value_)
                             : render_pyramid(*scene_, frames_[k].pose, camera_);
  }
  return pyramids_[k];
}

void Sequence::black_out(int first, int count, unsigned char value) {
  blank_value_ = value;
  for (int k = std::max(0, first); k < std::min(size(), first + count); ++k) {
    blank_[k] = true;
    pyramids_[k].reset();
  }
}

vision::CameraModel sequence_camera() { return scene_camera(320, 240); }

const Sequence& smooth_sequence() {
  static const Sequence sequence = Sequence::from_trajectory(
      standard_scene(), sequence_camera(), 90, [](double t) {
        const double s = t / 3.0;  // 0 .. 1 over the sequence
        const double radius = 1.8;
        const double azimuth = 0.4 + s * 0.6 / radius;
        const TooN::Vector<3> eye = TooN::makeVector(radius * std::cos(azimuth), radius * std::sin(azimuth),
                                                     1.4 + 0.03 * std::sin(M_PI * s));
        // The gaze drifts sideways across the floor's centre: a few degrees of turn
        // beyond the arc's own.
        const TooN::Vector<3> target = TooN::makeVector(0.0, -0.15 * s, 0.05 * std::sin(2 * M_PI * s));
        return scene_look_at(eye, target);
      });
  return sequence;
}

const Sequence& rotation_sequence() {
  static const Sequence sequence = Sequence::from_trajectory(
      standard_scene(), sequence_camera(), 60, [](double t) {
        const double duration = 2.0;
        // Pan angle with rate sin²(πt/T) rad/s: T/2 = 1 rad in all, centred.
        const double angle = 0.5 * t - duration / (4 * M_PI) * std::sin(2 * M_PI * t / duration) - 0.5;
        const TooN::Vector<3> eye = TooN::makeVector(1.8 * std::cos(0.4), 1.8 * std::sin(0.4), 1.4);
        const TooN::Vector<3> ahead = -eye;
        const double c = std::cos(angle), s = std::sin(angle);
        const TooN::Vector<3> turned = TooN::makeVector(c * ahead[0] - s * ahead[1], s * ahead[0] + c * ahead[1], ahead[2]);
        return scene_look_at(eye, eye + turned);
      });
  return sequence;
}

const Sequence& sideways_sequence() {
  static const Sequence sequence = Sequence::from_trajectory(
      standard_scene(), scene_camera(), 150, [](double t) {
        const double x = -0.75 + 0.3 * t;  // 1 cm per frame at 30 frames per second
        // A slight bob keeps the centres off one line, so that a similarity
        // fitted to them is well determined.
        const double z = 1.25 + 0.02 * std::sin(2 * M_PI * t / 2.5);
        return scene_look_at(TooN::makeVector(x, -1.3, z), TooN::makeVector(x, -0.2, z - 1.25));
      });
  return sequence;
}

}  // namespace support
