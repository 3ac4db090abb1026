// Conditions the sample cannot run without (a texture format the GL driver
// lacks, a video format the renderer cannot draw). They hold in every build:
// a failed one writes its message to standard error and stops the program.
#ifndef ORBWEAVE_SAMPLE_REQUIRE_H
#define ORBWEAVE_SAMPLE_REQUIRE_H

#include <cstdio>
#include <cstdlib>

inline void require(bool condition, const char* message) {
  if (condition) return;
  std::fprintf(stderr, "Requirement failed: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

#endif  // ORBWEAVE_SAMPLE_REQUIRE_H
