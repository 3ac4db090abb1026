/*
 * Turns the argument list into a filled options struct in two passes, then checks values that
 * depend on each other. The first pass looks only for a help request; the second takes name and
 * value pairs in order, so a repeated option keeps its last value. Numeric texts go through small
 * helpers that accept a value only if the whole text is used up. Values are stored as they are
 * read, so after a failure the struct may be partly changed and only the error text is meaningful.
 */
#include "command_line.h"

#include <charconv>
#include <cmath>

namespace {

// Comparing the stop position with the end refuses trailing text: "12px" stops at 'p' and fails.
// Leading blanks, a plus sign and numbers too large for int fail too, while a minus sign parses,
// so callers check the range.
bool parse_int(const std::string& text, int& value) {
  const char* end = text.c_str() + text.size();
  const auto result = std::from_chars(text.c_str(), end, value);
  return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

bool parse_double(const std::string& text, double& value) {
  const char* end = text.c_str() + text.size();
  const auto result = std::from_chars(text.c_str(), end, value);
  // from_chars also reads "inf" and "nan" as doubles, hence the finite test.
  return !text.empty() && result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

// Splits at the first 'x', so "320x480x2" leaves "480x2" for the height and is refused.
bool parse_viewport(const std::string& text, int& width, int& height) {
  const size_t x = text.find('x');
  return x != std::string::npos && parse_int(text.substr(0, x), width) &&
         parse_int(text.substr(x + 1), height);
}

}  // namespace

const char* command_line_usage() {
  return "usage: orbweave_sample --session DIR --out DIR [--viewport 320x480] [--scale 2]\n"
         "                       [--resources DIR] [--documents DIR] [--device NAME]\n"
         "                       [--screenshot-every N]\n"
         "       orbweave_sample --help\n"
         "Plays a recorded session through the kit headless, writing screenshots and the trajectory.\n"
         "  --session DIR          the session: session.txt and its frame images\n"
         "  --out DIR              where trajectory.txt and the screenshots go\n"
         "  --viewport WxH         the viewport in points (default 320x480)\n"
         "  --scale S              pixels per point (default 2)\n"
         "  --resources DIR        the sample's images and target models (default: resources/ beside the program)\n"
         "  --documents DIR        the folder of the map file \"wv\" (default: the output folder)\n"
         "  --device NAME          the device's machine name (default: the session's, else this machine's)\n"
         "  --screenshot-every N   a screenshot every N frames, and of the last one (default 30)\n"
         "  --help, -h             print this text\n";
}

bool parse_command_line(const std::vector<std::string>& arguments, SampleOptions& options,
                        std::string& error) {
  // Every option takes a value, so options stand at the even places.
  for (size_t i = 0; i < arguments.size(); i += 2) {
    // In "--out --help" the second word stands at an odd place and is taken as a folder name.
    if (arguments[i] == "--help" || arguments[i] == "-h") {
      options.help = true;
      return true;
    }
  }
  for (size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& option = arguments[i];
    if (i + 1 >= arguments.size()) {
      error = option + " needs a value";
      return false;
    }
    const std::string& value = arguments[i + 1];
    if (option == "--session") {
      options.session = value;
    } else if (option == "--out") {
      options.out = value;
    } else if (option == "--resources") {
      options.resources = value;
    } else if (option == "--documents") {
      options.documents = value;
    } else if (option == "--device") {
      options.device = value;
    } else if (option == "--viewport") {
      // The bounds are read only once both sides have parsed.
      if (!parse_viewport(value, options.viewport_width, options.viewport_height) ||
          options.viewport_width < 1 || options.viewport_height < 1 ||
          options.viewport_width > kMaxViewportSide || options.viewport_height > kMaxViewportSide) {
        error = "--viewport takes WIDTHxHEIGHT in points, each 1 to " + std::to_string(kMaxViewportSide);
        return false;
      }
    } else if (option == "--scale") {
      if (!parse_double(value, options.scale) || !(options.scale > 0)) {
        error = "--scale takes a positive number";
        return false;
      }
    } else if (option == "--screenshot-every") {
      if (!parse_int(value, options.screenshot_every) || options.screenshot_every < 1) {
        error = "--screenshot-every takes a whole number of frames, at least 1";
        return false;
      }
    } else {
      error = "unknown option " + option;
      return false;
    }
    // Reached by the text options only, as the numeric ones have already refused an empty text
    // with their own message.
    if (value.empty()) {
      error = option + " needs a value";
      return false;
    }
  }
  if (options.session.empty() || options.out.empty()) {
    error = "--session and --out are required";
    return false;
  }
  // Checked after the loop because the two options may come in either order. The products stay in
  // double, so a huge scale cannot overflow an int before the comparison. The defaults give 640 by
  // 960; a scale of 0.001 floors 0.32 to 0 and is refused.
  const double pixel_width = std::floor(options.viewport_width * options.scale);
  const double pixel_height = std::floor(options.viewport_height * options.scale);
  if (pixel_width < 1 || pixel_height < 1 || pixel_width > kMaxFramebufferSide ||
      pixel_height > kMaxFramebufferSide) {
    error = "the viewport times the scale must be 1 to " + std::to_string(kMaxFramebufferSide) +
            " pixels a side";
    return false;
  }
  return true;
}
