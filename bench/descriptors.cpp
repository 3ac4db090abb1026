// The 32-byte rotated binary descriptor, the 40-byte target descriptor and keyframe
// thumbnails on a 640x480 frame.
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "tools/scene/texture.h"
#include "vision/pyramid.h"
#include "vision/relocalizer_template.h"
#include "vision/sift_descriptor.h"
#include "vision/surf_descriptor.h"

namespace {

// Made at the first call and held by the static pointer for the rest of the process, so all
// benchmarks here work on the same image and references into its levels outlive the returned
// pointer.
boost::shared_ptr<SIFT::Pyramid> frame_pyramid() {
  static boost::shared_ptr<SIFT::Pyramid> pyramid;
  if (!pyramid) {
    vision::Image<unsigned char> image(640, 480);
    support::fill_texture(image, 29);
    pyramid = boost::make_shared<SIFT::Pyramid>();
    pyramid->set_image(image);
  }
  return pyramid;
}

// Up to 500 corners are asked for; callers go by the size they get. The benchmarks that step
// through them one at a time take k modulo that size and so need at least one corner.
std::vector<SIFT::DetectedCorner> frame_corners() {
  std::vector<SIFT::DetectedCorner> corners;
  frame_pyramid()->best_corners(corners, 500, SIFT::default_fast_thresholds, false);
  return corners;
}

// One pyramid per iteration: set_pyramid, then every corner, so the smoothing
// of each level on its first corner is included. Time per corner = time / corners.
void BM_SurfDescriptorPerCorner(benchmark::State& state) {
  const boost::shared_ptr<SIFT::Pyramid> pyramid = frame_pyramid();
  const std::vector<SIFT::DetectedCorner> corners = frame_corners();
  vision::SURF::Computer<32> computer;
  unsigned char descriptor[32];
  int described = 0;
  for (auto _ : state) {
    // Setting the pyramid again makes the computer start over; without it only the first iteration
    // would include the smoothing.
    computer.set_pyramid(pyramid);
    for (const SIFT::DetectedCorner& corner : corners) described += computer.compute(corner, descriptor);
  }
  // Iterations times corners gives a rate per corner, though one iteration handles the whole set.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corners.size()));
  state.counters["corners"] = static_cast<double>(corners.size());
  // The sum over all iterations is divided by their number: 100 iterations adding 480 each report
  // 480, to be compared with "corners".
  state.counters["described"] = benchmark::Counter(described, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SurfDescriptorPerCorner);

// The same corners once the levels are smoothed.
void BM_SurfDescriptorPerCornerSmoothed(benchmark::State& state) {
  const std::vector<SIFT::DetectedCorner> corners = frame_corners();
  vision::SURF::Computer<32> computer(frame_pyramid());
  unsigned char descriptor[32];
  // An untimed pass over every corner smooths each level that the loop will touch. The loop then
  // keeps this computer and never sets the pyramid again, so the smoothing stays done.
  for (const SIFT::DetectedCorner& corner : corners) computer.compute(corner, descriptor);
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(computer.compute(corners[k], descriptor));
    // One corner per iteration, wrapping at the end, so the reported time is already per corner
    // and averages over the levels the corners lie on.
    k = (k + 1) % corners.size();
  }
}
BENCHMARK(BM_SurfDescriptorPerCornerSmoothed);

// The smoother is a template argument, so both variants run on the same level, kernel and work
// buffer size, and their times differ only by the implementation.
template <vision::ImageSlice<unsigned char> (*Smooth)(const vision::ImageSlice<unsigned char>&,
                                                      const unsigned char*, const vision::ImageSlice<unsigned char>&)>
void BM_SmoothLevel0(benchmark::State& state) {
  const vision::ImageSlice<unsigned char>& level = frame_pyramid()->levels[0].image;
  vision::Image<unsigned char> work(level.width + 3, level.height);
  unsigned char kernel[5];
  // The kernel is filled once before the loop; only the smoothing itself is timed.
  vision::gaussian_kernel_5(kernel, 0.71f);
  for (auto _ : state) benchmark::DoNotOptimize(Smooth(level, kernel, work).data);
}
BENCHMARK_TEMPLATE(BM_SmoothLevel0, vision::SURF::smooth_level);
BENCHMARK_TEMPLATE(BM_SmoothLevel0, vision::SURF::smooth_level_scalar);

// One detected corner: ring orientation, rotated 8x8 patch and descriptor.
void BM_SIFTDescriptorOnPyramidCorners(benchmark::State& state) {
  const boost::shared_ptr<SIFT::Pyramid> pyramid = frame_pyramid();
  const std::vector<SIFT::DetectedCorner> corners = frame_corners();
  vision::SIFTDescriptor descriptor;
  int index;
  TooN::Vector<2> direction;
  size_t k = 0;
  for (auto _ : state) {
    const SIFT::DetectedCorner& c = corners[k];
    k = (k + 1) % corners.size();
    // The descriptor, index and direction are outputs overwritten by each call; declaring them
    // outside the loop keeps their setup out of the time.
    benchmark::DoNotOptimize(vision::extract_oriented_patch(*pyramid, c.x, c.y, c.level, descriptor, index, direction));
  }
}
BENCHMARK(BM_SIFTDescriptorOnPyramidCorners);

// The thumbnail of a 640x480 frame: level 4 (40x30), half-sampled and blurred.
void BM_RelocalizerTemplateOfFrame(benchmark::State& state) {
  const vision::ImageSlice<unsigned char>& level4 = frame_pyramid()->levels[4].image;
  for (auto _ : state) {
    // Constructing the thumbnail is the work being measured, so it happens anew in each iteration;
    // handing its pixels to DoNotOptimize keeps the result in use.
    slam::RelocalizerTemplate thumbnail(level4, 2.8284);
    benchmark::DoNotOptimize(thumbnail.pixels.data());
  }
}
BENCHMARK(BM_RelocalizerTemplateOfFrame);

// Aligns thumbnails of two differently textured images, not of one scene seen twice. Both are
// built before the loop, so the time is that of align alone.
void BM_RelocalizerTemplateAlign(benchmark::State& state) {
  vision::Image<unsigned char> other(640, 480);
  support::fill_texture(other, 30);
  SIFT::Pyramid moved;
  moved.set_image(other);
  slam::RelocalizerTemplate frame(frame_pyramid()->levels[4].image, 2.8284);
  slam::RelocalizerTemplate keyframe(moved.levels[4].image, 2.8284);
  for (auto _ : state) {
    // Set afresh in each iteration, so every alignment starts from the same values and does the
    // same work, whatever the previous one left in the transform.
    TooN::Vector<6> transform = TooN::makeVector(1.0, 0.0, 0.0, 1.0, 0.0, 0.0);
    benchmark::DoNotOptimize(frame.align(keyframe, transform));
  }
}
BENCHMARK(BM_RelocalizerTemplateAlign);

}  // namespace
