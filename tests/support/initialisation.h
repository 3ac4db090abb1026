// The two-view initialisation of the sideways walk (sequence.h), as the frame
// analyzer hands it to the mapper's stereo initialisation: the basic
// initializer is stepped over sideways_sequence() from frame 0 until it
// accepts, and what it accepted is kept. Computed once per process.
#ifndef ORBWEAVE_TESTS_SUPPORT_INITIALISATION_H
#define ORBWEAVE_TESTS_SUPPORT_INITIALISATION_H

#include <string>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/shared_ptr.hpp>

#include "slam/mapping/mapper_queues.h"
#include "tools/scene/sequence.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"

namespace support {

struct TwoViewInitialisation {
  int reference_frame;  // frame of the reference view
  int frame;            // the accepting frame (−1: none within the sequence)
  vision::CameraModel camera;
  TooN::SE3<double> pose;  // reference to current, |t| = 1
  std::vector<slam::CornerMatch> correspondences;
  std::vector<int> corner_ids;
  boost::shared_ptr<SIFT::Pyramid> reference, current;
  TooN::Vector<3> reference_gravity, current_gravity;
};

const TwoViewInitialisation& sideways_initialisation();

// Frames first .. first + count − 1 of an evaluation sequence (the hand-held
// paths of scripts/evaluate, see tools/evaluate/evaluation_sequences.h) as a
// test sequence of the scene it is filmed in (the standard scene, the table
// scene for "table", a slope scene for "slope15" and the like), through the
// kit's camera of this machine at 640x480, as the evaluation films them.
Sequence evaluation_stretch(const std::string& name, unsigned seed, int first, int count);

}  // namespace support

#endif  // ORBWEAVE_TESTS_SUPPORT_INITIALISATION_H
