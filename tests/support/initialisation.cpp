/*
 * Steps the basic initializer through the sideways sequence until it accepts a frame and gathers
 * its results in one record, which callers then share. Separately, it cuts a run of poses out of
 * an evaluation path to form a shorter sequence.
 */
#include "tests/support/initialisation.h"

#include "slam/mapping/basic_initializer.h"
#include "tools/evaluate/evaluation_sequences.h"
#include "tools/scene/scene.h"
#include "tools/scene/sequence.h"

namespace support {

namespace {

TwoViewInitialisation initialise() {
  const Sequence& sequence = sideways_sequence();
  TwoViewInitialisation result;
  result.reference_frame = -1;
  result.frame = -1;
  result.camera = sequence.camera();
  slam::BasicInitializer initializer;
  for (int k = 0; k < sequence.size(); ++k) {
    const SequenceFrame& f = sequence.frame(k);
    const boost::optional<TooN::SE3<double> > accepted =
        initializer.process(sequence.pyramid(k), sequence.camera(), f.gravity, f.gyro, Sequence::kFrameInterval);
    // An empty result means that the initializer needs more frames. If none is accepted, both
    // frame numbers stay -1 and only the camera is filled in.
    if (!accepted) continue;
    result.frame = k;
    result.pose = *accepted;
    result.correspondences = initializer.correspondences();
    result.corner_ids = initializer.corner_ids();
    result.reference = initializer.reference_image();
    result.current = sequence.pyramid(k);
    result.reference_gravity = initializer.start_gravity();
    result.current_gravity = f.gravity;
    // The initializer returns an image and not a frame number, so the frame is found by comparing
    // shared pointers, which match only for the very same pyramid object.
    for (int r = 0; r <= k; ++r)
      if (sequence.pyramid(r) == result.reference) result.reference_frame = r;
    break;
  }
  return result;
}

}  // namespace

const TwoViewInitialisation& sideways_initialisation() {
  static const TwoViewInitialisation initialisation = initialise();
  return initialisation;
}

Sequence evaluation_stretch(const std::string& name, unsigned seed, int first, int count) {
  const evaluation::EvaluationSequence path = evaluation::evaluation_sequence(name, seed);
  // The range is not checked here: `first` and `count` must not be negative, and `first + count`
  // must not exceed the number of poses.
  return Sequence(evaluation::base_scene(path), device_camera("x86_64", 640, 480),
                  std::vector<TooN::SE3<double> >(path.poses.begin() + first, path.poses.begin() + first + count));
}

}  // namespace support
