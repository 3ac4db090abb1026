// make_target_model IMAGE OUT.model [--width PIXELS] [--raw]
//
// Trains an image target from a PNG image (converted to grey) and writes its
// model file, which a host registers with orbweave_add_image_target. IMAGE is
// a path like any other: a bare file name is in the working directory.
// --width resamples the image to that many pixels across first (keeping its
// aspect ratio); without it the model keeps the image's own size. Either way
// both sides of the model's image must be 32 to 4096 pixels; an image or
// width that gives other sides is refused with the widths that would do. A
// target is found where the frames show it from half to twice its model's
// width once it shows about 200 pixels wide (the width of a print of the same
// aspect covering the same area of the frame; measured on OpenCV's box and
// graffiti photographs in frames 480 to 800 pixels wide), which the usage
// text states, and the kit names an activated model under half the video both
// ways or over twice it either way, with the sizes it is found at, and one
// with too few points to track a print shown wider than the model, which
// this command says as well when it writes such a model. The
// physical size of a target is not part of the model and is given when the
// target is registered. The image is stored as a JPEG unless --raw asks for
// raw pixels. Exits with status 1 and a message on standard
// error when the image cannot be read or the file cannot be written (the
// message gives the system's reason; an existing file is replaced only by a
// complete model); --help prints the usage on standard output.
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "targets/image_model.h"
#include "targets/planar_map_handler.h"
#include "tools/scene/photo.h"
#include "tools/target_model_writer.h"
#include "tools/target_trainer.h"
#include "vision/file_io.h"

namespace {

const char kUsage[] =
    "usage: make_target_model IMAGE OUT.model [--width PIXELS] [--raw]\n"
    "  IMAGE           a PNG image of the target (grey, RGB or RGBA; converted to grey)\n"
    "  OUT.model       the model file to write, for orbweave_add_image_target\n"
    "  --width PIXELS  resample the image to this width first, the height in\n"
    "                  proportion; both sides must come out at 32 to 4096 pixels\n"
    "                  (a width that does not fit is refused with the widths that\n"
    "                  do); without it the model has the image's own size, which\n"
    "                  must lie in that range too\n"
    "  --raw           store the image's raw pixels instead of a JPEG\n"
    "\n"
    "The kit finds a target where the camera's frames show it from half to twice\n"
    "the model's width, once it shows about 200 pixels wide or more (measured on\n"
    "photographs of prints 216 to 602 pixels wide in frames 480 to 800 pixels wide;\n"
    "a print 173 pixels wide was found and held still with models down to 100\n"
    "pixels wide; smaller ones give too few points to track where the frames show\n"
    "the print wider). A frame's width of a tilted print is that of a print of the\n"
    "same aspect covering the same area of the frame. Train the model at about the\n"
    "width the target will mostly have in the frames; the kit names a model under\n"
    "half the video's width and height, or over twice either, with the sizes it is\n"
    "found at, and a model with fewer than 40 points to track, with its count of\n"
    "points, when the target is activated. This command prints the model's\n"
    "features, size and points to track, and names a model with fewer than 40\n"
    "points as well.\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

bool fits(int side) { return side >= tools::kMinModelSide && side <= tools::kMaxModelSide; }

// Throws, naming the widths that would do, unless the model of the image
// `name` (`image_width` x `image_height` pixels) at `width` (0: its own)
// has both sides in the range a model takes.
void check_model_size(const std::string& name, int image_width, int image_height, int width) {
  const int model_width = width > 0 ? width : image_width;
  const int model_height = width > 0 ? tools::resampled_height(image_width, image_height, width) : image_height;
  if (fits(model_width) && fits(model_height)) return;
  std::ostringstream message;
  message << name << " is " << image_width << "x" << image_height << " pixels";
  if (width > 0) message << ": at --width " << width << " the model would be " << model_width << "x" << model_height;
  message << ", and a model's sides must both be " << tools::kMinModelSide << " to " << tools::kMaxModelSide
          << " pixels; ";
  int min_width = 0, max_width = 0;
  if (tools::model_widths(image_width, image_height, min_width, max_width)) {
    message << "--width " << min_width << " to " << max_width << " gives that for this image";
  } else {
    message << "no width gives that for this image";
  }
  throw std::runtime_error(message.str());
}

// The points the kit tracks a target by: those of its planar map, built from
// the model's image as the kit reads it back (a JPEG as decoded).
int points_to_track(const std::string& model_bytes) {
  ImageModel model("target");
  std::istringstream in(model_bytes);
  model.load(in);
  slam::PlanarMapHandler maps;
  return static_cast<int>(maps.get_map(model.image, 1, 1)->points.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc < 3) return usage();
  std::string image_path = argv[1];
  // The photo loader takes a bare name for one of the test photographs; a
  // user's bare name means a file here.
  if (image_path.find('/') == std::string::npos) image_path = "./" + image_path;
  const std::string model_path = argv[2];
  int width = 0;
  tools::ImageKind kind = tools::ImageKind::kJpeg;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--width" && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || value < 32 || value > 4096) {
        std::cerr << "make_target_model: --width takes a pixel count from 32 to 4096" << std::endl;
        return 2;
      }
      width = static_cast<int>(value);
    } else if (option == "--raw") {
      kind = tools::ImageKind::kRaw;
    } else {
      return usage();
    }
  }
  try {
    support::TexturePtr image = support::load_photo(image_path);
    check_model_size(argv[1], image->width, image->height, width);
    if (width > 0) image = tools::resample_to_width(image, width);
    tools::ModelContents contents = tools::train_target(image->slice());
    tools::set_image(contents, image->slice(), kind);
    std::ostringstream model;
    tools::write_model(model, contents);
    const std::string bytes = model.str();
    // The reason comes from the step that failed; an existing file is replaced
    // only by a complete model.
    std::string reason;
    if (!save_buffer_to_file(model_path, std::vector<unsigned char>(bytes.begin(), bytes.end()), &reason))
      throw std::runtime_error("cannot write " + model_path + ": " + reason);
    const int points = points_to_track(bytes);
    std::cout << model_path << ": " << contents.features.size() << " features, " << image->width << "x"
              << image->height << " pixels, " << points << " points to track" << std::endl;
    if (points < slam::PlanarMapHandler::kMinPointsForWiderViews) {
      std::cerr << "make_target_model: " << model_path << " gives " << points << " points to track, fewer than the "
                << slam::PlanarMapHandler::kMinPointsForWiderViews
                << " the kit needs to track the target steadily where the frames show it wider than the model"
                << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "make_target_model: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
