// The vector instruction sets that the pixel routines choose from at run time.
//
// Every vectorised routine has a scalar twin that defines its result; the
// vector paths must give exactly the same bytes. SSE2 is the baseline of every
// x86-64 processor and is chosen at compile time; AVX2 is used only when the
// processor (and operating system) report it, checked once per process. Other
// architectures run the scalar twins.
#ifndef ORBWEAVE_VISION_VECTOR_PATH_H
#define ORBWEAVE_VISION_VECTOR_PATH_H

namespace vision {

enum class VectorPath { scalar, sse2, avx2 };

// Whether this build and processor can run `path` (scalar always can).
bool vector_path_supported(VectorPath path);

// The widest supported path; the dispatching routines use it.
VectorPath widest_vector_path();

}  // namespace vision

#endif  // ORBWEAVE_VISION_VECTOR_PATH_H
