// One image-target scan pass on a 640x480 frame with two active targets, run on
// the benchmark's thread (the scanner thread idles), with the base
// configuration. Both targets are in view, so the pass also verifies them.
#include <sstream>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "targets/planar_object_finder.h"
#include "targets/planar_object_finder_impl.h"
#include "targets/search_image_blur.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/target_scene.h"
#include "vision/sift_descriptor.h"

namespace {

struct ScanWorkload {
  // Registers both targets and renders one frame that shows them. Model and placed photo come from
  // the same name and the same size argument, 300, so that the finder looks for what the frame
  // contains.
  ScanWorkload() {
    slam::global_config.load_builtin("Orbweave");
    const char* const names[] = {"astronaut.png", "coffee.png"};
    std::vector<support::TargetPlacement> placements;
    for (int t = 0; t < 2; ++t) {
      std::istringstream model(support::target_model_file(names[t], 300));
      std::string problem;
      finder.add_target(names[t], model, problem);
      // Activation goes by name, so the target has to be added first.
      finder.activate_target(names[t]);
      placements.emplace_back(support::target_photo(names[t], 300), 0.8, t == 0 ? 15.0 : -20.0);
      // Opposite offsets keep the two photos apart in the frame.
      placements.back().offset = TooN::makeVector(t == 0 ? -150.0 : 150.0, 0.0);
    }
    frame = support::render_target_frame(placements, "gravel.png");
  }

  slam::PlanarObjectFinder finder;
  support::TargetFrame frame;
};

// Built on the first call and shared by the scan and blur benchmarks. Each calls it before its
// loop, so model building and rendering are not timed, though a blur run alone still pays for them
// once.
ScanWorkload& workload() {
  static ScanWorkload w;
  return w;
}

void BM_ScanPass(benchmark::State& state) {
  ScanWorkload& w = workload();
  // Goes past the public interface to call scan() directly, which keeps the pass on the timed
  // thread.
  slam::PlanarObjectFinder::Impl& impl = *slam::impl_of(w.finder);
  const boost::shared_ptr<vision::CameraModel> camera = boost::make_shared<vision::CameraModel>(w.frame.camera);
  int detections = 0;
  for (auto _ : state) {
    impl.scan(w.frame.pyramid, camera);
    // Results are taken after each scan, so a pass is counted on its own; an empty optional adds
    // nothing. An average of 2 means one detection per target if each is found once.
    const boost::optional<std::vector<slam::PlanarObjectFinder::Detection> > found = impl.take_results();
    if (found) detections += static_cast<int>(found->size());
  }
  state.counters["detections"] = benchmark::Counter(detections, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ScanPass)->Unit(benchmark::kMillisecond);

// The search-image blur of a 640x480 frame (vector and scalar).
template <bool kScalar>
void BM_SearchImageBlur(benchmark::State& state) {
  const support::TargetFrame& frame = workload().frame;
  const vision::ImageSlice<unsigned char>& source = frame.pyramid->levels[0].image;
  // The work image is 4 columns wider and 1 row taller than the source, 644x481 here. Both buffers
  // and the kernel are set up once, outside the timed loop.
  vision::Image<unsigned char> work(source.width + 4, source.height + 1), out(source.width, source.height);
  unsigned char kernel[5];
  vision::gaussian_kernel_5(kernel, 1.0f);
  for (auto _ : state) {
    // kScalar is fixed at compile time, so this choice does not disturb the comparison.
    if (kScalar) {
      slam::blur_search_image_scalar(source, kernel, work, out);
    } else {
      slam::blur_search_image(source, kernel, work, out);
    }
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK_TEMPLATE(BM_SearchImageBlur, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_SearchImageBlur, true)->Unit(benchmark::kMicrosecond);

}  // namespace
