#include "vision/vector_path.h"

namespace vision {

namespace {

VectorPath detect_widest_path() {
#if defined(__x86_64__) && defined(__SSE2__)
  // GCC's and clang's check also requires the operating system to save the
  // AVX registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? VectorPath::avx2 : VectorPath::sse2;
#else
  return VectorPath::scalar;
#endif
}

}  // namespace

VectorPath widest_vector_path() {
  static const VectorPath widest = detect_widest_path();
  return widest;
}

bool vector_path_supported(VectorPath path) {
  return static_cast<int>(path) <= static_cast<int>(widest_vector_path());
}

}  // namespace vision
