// Natural photographs for rendered test scenes and benchmarks: the sample
// images that Debian's python3-skimage package installs (scripts/install-deps
// installs it), read as grey images with libpng.
#ifndef ORBWEAVE_TOOLS_SCENE_PHOTO_H
#define ORBWEAVE_TOOLS_SCENE_PHOTO_H

#include <string>
#include <vector>

#include <TooN/TooN.h>

#include "tools/scene/render.h"

namespace support {

// The folder holding the photographs.
std::string photo_directory();

// A few photographs with texture everywhere (people, animals, objects, surfaces),
// by file name inside photo_directory(): astronaut, coffee, chelsea, ...
const std::vector<std::string>& natural_photo_names();

// The path of the photograph `name`: a file name inside photo_directory(), or
// the path itself when it holds a '/'.
std::string photo_path(const std::string& name);

// The PNG `name` (as photo_path() finds it) converted to grey (luminance of
// colour images; alpha dropped). Throws std::runtime_error naming the file
// when it cannot be read.
TexturePtr load_photo(const std::string& name);

// A photograph of a print of `photo` (its pixels one unit apart) as a
// hand-held camera sees it from `degrees` off the print's normal, turned
// about the image's x axis (axis 'x': the camera towards the image's bottom
// edge) or its y axis (axis 'y': towards its right edge): a pinhole of focal
// length `photo` width looking at the print's centre from as far away, so that
// the print keeps its pixel width at its centre, cropped to the print's
// outline (the corners outside it Scene::kBackground, scene.h). Throws
// std::invalid_argument for another axis or an angle outside (-80, 80).
TexturePtr offaxis_photograph(const support::TexturePtr& photo, char axis, double degrees);

// Where offaxis_photograph(photo, axis, degrees) shows each pixel of the
// print: the homography from the photograph's pixels to the picture's (pixel
// centres on integer coordinates in both). Throws as offaxis_photograph.
TooN::Matrix<3> offaxis_homography(const support::TexturePtr& photo, char axis, double degrees);

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_PHOTO_H
