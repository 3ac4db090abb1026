// JPEG encoding and decoding of one 640x480 grey frame at quality 75, as map
// saving and loading do for every keyframe.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "tools/scene/texture.h"
#include "vision/image.h"
#include "vision/jpeg.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

void BM_JpegEncodeGrey640x480(benchmark::State& state) {
  vision::Image<unsigned char> frame(kWidth, kHeight);
  support::fill_texture(frame, 1);
  int length = 0;
  for (auto _ : state) {
    // Each call hands back a new buffer that the caller releases with std::free. Freeing it inside
    // the loop keeps memory from growing and is part of the measured time.
    unsigned char* jpeg = vision::encode_jpeg_to_memory(kWidth, kHeight, frame.data, &length, 75, 1, 0);
    benchmark::DoNotOptimize(jpeg);
    std::free(jpeg);
  }
  state.counters["bytes"] = length;
}
BENCHMARK(BM_JpegEncodeGrey640x480)->Unit(benchmark::kMillisecond);

void BM_JpegDecodeGrey640x480(benchmark::State& state) {
  vision::Image<unsigned char> frame(kWidth, kHeight);
  support::fill_texture(frame, 1);
  int length = 0;
  // Encoded once before the loop, so only decoding is timed; the same bytes serve every iteration
  // and are freed after the last one.
  unsigned char* jpeg = vision::encode_jpeg_to_memory(kWidth, kHeight, frame.data, &length, 75, 1, 0);
  for (auto _ : state) {
    // The decoded pixels are a separate buffer per call, also owned by the caller.
    unsigned char* grey = vision::decode_jpeg_from_memory(kWidth, kHeight, jpeg, length);
    benchmark::DoNotOptimize(grey);
    std::free(grey);
  }
  std::free(jpeg);
}
BENCHMARK(BM_JpegDecodeGrey640x480)->Unit(benchmark::kMillisecond);

}  // namespace
