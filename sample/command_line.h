// The sample's command line:
//   orbweave_sample --session DIR --out DIR [--viewport 320x480] [--scale 2]
//                   [--resources DIR] [--documents DIR] [--device NAME]
//                   [--screenshot-every N]
//   orbweave_sample --help
#ifndef ORBWEAVE_SAMPLE_COMMAND_LINE_H
#define ORBWEAVE_SAMPLE_COMMAND_LINE_H

#include <string>
#include <vector>

struct SampleOptions {
  std::string session;    // the recorded session's folder
  std::string out;        // screenshots and trajectory.txt
  int viewport_width = 320;  // points
  int viewport_height = 480;
  double scale = 2;       // pixels per point
  std::string resources;  // empty: "resources" beside the program
  std::string documents;  // the map file's folder; empty: the output folder
  std::string device;     // empty: the session's device, else this machine's name
  int screenshot_every = 30;
  // Frames (and every other line) play at their time stamps in wall time, as
  // the kit's worker threads run in wall time; the host's own tests turn it off.
  bool pace = true;
  // --help (or -h): print the usage and run nothing.
  bool help = false;
};

// The largest side of the viewport in points, and of the framebuffer in pixels.
constexpr int kMaxViewportSide = 4096;
constexpr int kMaxFramebufferSide = 8192;

// Fills `options` from the arguments after the program name. False with a
// message for an unknown option, a missing or malformed value, or a value out
// of range. --help or -h in an option's place sets `help` and ends the parsing
// with success, whatever else is given.
bool parse_command_line(const std::vector<std::string>& arguments, SampleOptions& options,
                        std::string& error);

// The usage text: the synopsis, then one line per option.
const char* command_line_usage();

#endif  // ORBWEAVE_SAMPLE_COMMAND_LINE_H
