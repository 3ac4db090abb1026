// check_demo --session DIR --out DIR --log FILE --resources DIR
//            [--errors FILE] [--documents DIR] [--viewport WxH] [--scale S]
//
// Checks what orbweave_sample wrote for a session made by make_demo_session
// (see tools/demo_check.h): its output folder, its standard output saved in
// FILE and the map file in the documents folder (the output folder unless
// named); the label image comes from the program's resources folder. With
// --errors, the program's standard error saved in FILE shows whether the
// image targets registered. The viewport and scale are those the program ran with (320x480 and
// 2 by default). Prints one line per check; exits with 1 when one fails, 2
// for a command-line error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sample/command_line.h"
#include "tools/demo_check.h"

int main(int argc, char** argv) {
  tools::DemoCheckOptions options;
  // The sample's own command line reads the viewport and scale; the rest are ours.
  std::vector<std::string> sample_arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "check_demo: %s needs a value\n", option.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (option == "--session") options.session = value;
    else if (option == "--out") options.out = value;
    else if (option == "--log") options.log = value;
    else if (option == "--documents") options.documents = value;
    else if (option == "--resources") options.resources = value;
    else if (option == "--errors") options.errors = value;
    else if (option == "--viewport" || option == "--scale") sample_arguments.insert(sample_arguments.end(), {option, value});
    else {
      std::fprintf(stderr, "check_demo: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (options.session.empty() || options.out.empty() || options.log.empty() || options.resources.empty()) {
    std::fprintf(stderr,
                 "usage: check_demo --session DIR --out DIR --log FILE --resources DIR [--errors FILE]\n"
                 "                  [--documents DIR] [--viewport WxH] [--scale S]\n");
    return 2;
  }
  SampleOptions sample;
  std::string error;
  sample_arguments.insert(sample_arguments.end(), {"--session", options.session, "--out", options.out});
  if (!parse_command_line(sample_arguments, sample, error)) {
    std::fprintf(stderr, "check_demo: %s\n", error.c_str());
    return 2;
  }
  options.viewport_width = sample.viewport_width;
  options.viewport_height = sample.viewport_height;
  options.scale = sample.scale;
  int failures = 0;
  for (const tools::CheckResult& result : tools::check_demo(options)) {
    std::printf("%s %s: %s\n", result.passed ? "ok    " : "FAILED", result.name.c_str(), result.detail.c_str());
    if (!result.passed) ++failures;
  }
  if (failures > 0) {
    std::printf("%d check%s failed\n", failures, failures == 1 ? "" : "s");
    return 1;
  }
  std::printf("all checks passed\n");
  return 0;
}
