// make_target_model IMAGE OUT.model [--width PIXELS] [--raw]
//
// Trains an image target from a PNG image (converted to grey) and writes its
// model file, which a host registers with orbweave_add_image_target. IMAGE is
// a path like any other: a bare file name is in the working directory. An
// image that is not a PNG (a phone's JPEG or HEIF photograph) is refused with
// the command that converts it. --width resamples the image to that many
// pixels across first (keeping its aspect ratio); without it the model keeps
// the image's own size. Either way both sides of the model's image must be 32
// to 4096 pixels; an image or width that gives other sides is refused with the
// widths that would do. The command prints the model's features, size and
// points to track, and names a model with too few points to track
// (targets/points_to_track.h) in the words the kit uses when the target is
// activated, with the width of this image that gives enough. The physical size
// of a target is not part of the model and is given when the target is
// registered. The image is stored as a JPEG unless --raw asks for raw pixels.
// Exits with status 1 and a message on standard error when the image cannot
// be read or the file cannot be written (the message gives the system's
// reason; an existing file is replaced only by a complete model); --help
// prints the usage on standard output.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "targets/image_model.h"
#include "targets/planar_map_handler.h"
#include "targets/points_to_track.h"
#include "tools/scene/photo.h"
#include "tools/target_model_writer.h"
#include "tools/target_trainer.h"
#include "vision/file_io.h"

namespace {

const char kUsage[] =
    "usage: make_target_model IMAGE OUT.model [--width PIXELS] [--raw]\n"
    "  IMAGE           a PNG image of the target (grey, RGB or RGBA; converted to grey);\n"
    "                  convert a phone's JPEG photograph first, e.g. with ImageMagick:\n"
    "                  convert photo.jpg -auto-orient photo.png\n"
    "  OUT.model       the model file to write, for orbweave_add_image_target\n"
    "  --width PIXELS  resample the image to this width first, the height in\n"
    "                  proportion; both sides must come out at 32 to 4096 pixels\n"
    "                  (a width that does not fit is refused with the widths that\n"
    "                  do); without it the model has the image's own size, which\n"
    "                  must lie in that range too\n"
    "  --raw           store the image's raw pixels instead of a JPEG\n"
    "\n"
    "The target must be a flat print. The kit finds it where the camera's frames\n"
    "show it from a quarter of the model's width to twice it, once it shows about\n"
    "110 pixels wide or more (measured on photographs of prints in frames 256 to\n"
    "1280 pixels wide): train the model at about the largest width the print will\n"
    "have in the frames. A model also needs 40 points to track, or it is usually\n"
    "not found at all. This command prints the model's features, size and points\n"
    "to track, and names a model with fewer than 40 with the width of IMAGE that\n"
    "gives 40. Points stop at 1000, which textured images reach at 600 to 900\n"
    "pixels wide: a wider model tracks no better, takes longer to train and makes\n"
    "the frame a target is detected on cost more.\n";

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

// The points the kit tracks a model of `image` by: those of its planar map,
// built from the image as the kit reads it back from the model (a JPEG as
// decoded). The image alone decides them, so a model without features shows it.
int points_to_track(const vision::ImageSlice<unsigned char>& image, tools::ImageKind kind) {
  tools::ModelContents contents;
  tools::set_image(contents, image, kind);
  std::ostringstream bytes;
  tools::write_model(bytes, contents);
  ImageModel model("target");
  std::istringstream in(bytes.str());
  model.load(in);
  slam::PlanarMapHandler maps;
  return static_cast<int>(maps.get_map(model.image, 1, 1)->points.size());
}

// The smallest width above `width`, up to `limit`, at which a model of `photo`
// gives slam::kMinPointsToTrack points to track, with its count in `points`;
// 0 when none does. The points grow with the width (more of the photograph's
// detail survives the resampling), so the search steps up by 5 % and then
// halves the last step.
int width_for_enough_points(const support::TexturePtr& photo, int width, int limit, tools::ImageKind kind,
                            int& points) {
  const auto count = [&](int w) { return points_to_track(tools::resample_to_width(photo, w)->slice(), kind); };
  int low = width, high = 0;
  while (low < limit) {
    const int w = std::min(limit, std::max(low + 1, static_cast<int>(low * 1.05)));
    const int n = count(w);
    if (n >= slam::kMinPointsToTrack) {
      high = w;
      points = n;
      break;
    }
    low = w;
  }
  if (high == 0) return 0;
  while (high - low > 1) {
    const int middle = low + (high - low) / 2;
    const int n = count(middle);
    if (n >= slam::kMinPointsToTrack) {
      high = middle;
      points = n;
    } else {
      low = middle;
    }
  }
  return high;
}

// The kind of image a file holds by its first bytes, when it is not a PNG:
// "a JPEG image", "an HEIF image" or "not a PNG image"; empty for a PNG and for
// a file that cannot be read (the PNG reader says why).
std::string non_png_kind(const std::string& path) {
  unsigned char head[12] = {0};
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const std::streamsize got = in.gcount();
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (got >= 8 && std::memcmp(head, kPng, 8) == 0) return std::string();
  if (got >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) return "a JPEG image";
  if (got >= 12 && std::memcmp(head + 4, "ftyp", 4) == 0) {
    const std::string brand(reinterpret_cast<const char*>(head + 8), 4);
    if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "mif1" || brand == "msf1") {
      return "an HEIF image";
    }
  }
  return "not a PNG image";
}

// A PNG name for the converted `path` in the working directory: its file
// name with the extension replaced by ".png", or with "-converted.png" where
// that names `path` itself.
std::string png_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  const std::string stem = dot != std::string::npos && dot > 0 ? name.substr(0, dot) : name;
  const bool here = slash == std::string::npos || path.substr(0, slash) == ".";
  return here && stem + ".png" == name ? stem + "-converted.png" : stem + ".png";
}

// Throws, saying how to convert it, when `path` holds an image of another
// kind than PNG.
void check_png(const std::string& path) {
  const std::string kind = non_png_kind(path);
  if (kind.empty()) return;
  std::string message = path + " is " + kind + "; make_target_model reads PNG images (grey, RGB or RGBA). ";
  if (kind == "an HEIF image") {
    message += "Convert it first, for example with heif-convert (Debian's libheif-examples): heif-convert " + path +
               " " + png_name(path);
  } else {
    message += "Convert it first, for example with ImageMagick: convert " + path + " -auto-orient " +
               png_name(path) + " (-auto-orient stands a phone's photograph upright, as it was taken)";
  }
  throw std::runtime_error(message);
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
    check_png(argv[1]);
    const support::TexturePtr photo = support::load_photo(image_path);
    check_model_size(argv[1], photo->width, photo->height, width);
    const support::TexturePtr image = width > 0 ? tools::resample_to_width(photo, width) : photo;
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
    const int points = points_to_track(image->slice(), kind);
    std::cout << model_path << ": " << contents.features.size() << " features, " << image->width << "x"
              << image->height << " pixels, " << points << " points to track" << std::endl;
    const std::string few = slam::few_points_to_track(points);
    if (!few.empty()) {
      // Wider than the photograph itself only resamples it up, which adds no
      // detail to match.
      int min_width = 0, max_width = 0;
      tools::model_widths(photo->width, photo->height, min_width, max_width);
      const int limit = std::min(photo->width, max_width);
      int enough = 0;
      const int wider = width_for_enough_points(photo, image->width, limit, kind, enough);
      std::cerr << "make_target_model: " << model_path << " " << few << "; ";
      if (wider > 0) {
        std::cerr << "--width " << wider << " gives " << enough;
      } else {
        std::cerr << "no width up to the photograph's own (" << photo->width << " pixels) gives "
                  << slam::kMinPointsToTrack << ": photograph the print closer, or choose one with more detail";
      }
      std::cerr << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "make_target_model: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
