// Map-point patch search in a rendered keyframe.
#include <vector>

#include <boost/make_shared.hpp>
#include <benchmark/benchmark.h>

#include "slam/map/map.h"
#include "slam/map/patch_search.h"
#include "tools/scene/render.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/synthetic_world.h"
#include "vision/pyramid.h"
#include "vision/warped_patch.h"

namespace {

using TooN::makeVector;

// A textured wall seen by a source keyframe and by a target keyframe 1.5x
// closer and slightly rolled; points at corner-like source pixels, each moved so
// that the target's prediction is 2 px off.
struct Scene {
  // Builds the whole scene before any timing: the wall first, because keyframe() renders from
  // planes, then the two keyframes, then one point and one source measurement for each usable grid
  // pixel.
  Scene() : camera(support::test_camera_model()) {
    planes.push_back(support::TexturedPlane::centred(support::make_texture(1024, 1024, 21), TooN::Zeros,
                                                     makeVector(1.0, 0.0, 0.0), makeVector(0.0, 1.0, 0.0),
                                                     0.004));
    const TooN::SE3<double> source_pose =
        support::look_at(makeVector(0.0, 0.0, -3.0), TooN::Zeros, makeVector(0.0, -1.0, 0.0));
    // The eye is 2 m from the wall instead of 3 m, which gives the 1.5x scale; the 0.1 in the up
    // vector rolls the view by atan(0.1), about 5.7 degrees.
    const TooN::SE3<double> target_pose =
        support::look_at(makeVector(0.1, 0.0, -2.0), makeVector(0.1, 0.0, 0.0), makeVector(0.1, -1.0, 0.0));
    const int source_id = map.add_camera(keyframe(source_pose));
    target_id = map.add_camera(keyframe(target_pose));
    const vision::ImageSlice<unsigned char>& image = map.camera(source_id).pyramid->levels[0].image;
    vision::WarpedPatch patch;
    // The grid has 45 rows and 63 columns, so at most 2835 candidates before the tests below drop
    // some.
    for (int y = 40; y < 440; y += 9)
      for (int x = 40; x < 600; x += 9) {
        patch.sample(image, makeVector(double(x), double(y)), TooN::Identity);
        // Patches with little texture in some direction are dropped, since a match there could
        // slide along the image.
        if (vision::patch_min_eigenvalue(patch.image) < 100) continue;
        TooN::Vector<3> X, shifted;
        if (!support::world_point_at(planes, source_pose, camera, makeVector(double(x), double(y)), X)) continue;
        const TooN::Vector<2> seen = camera.project(target_pose * X);
        if (seen[0] < 40 || seen[1] < 40 || seen[0] > 600 || seen[1] > 440) continue;
        // X is the wall point under the source pixel and seen is where the target shows it. The
        // map point is instead placed on the wall under seen + (2, -1), about 2.2 px away, while
        // the measurement keeps the original source pixel.
        if (!support::world_point_at(planes, target_pose, camera, seen + makeVector(2.0, -1.0), shifted)) continue;
        const int id = map.add_point(slam::Point(shifted, makeVector(0.0, 0.0, -1.0)), -1);
        slam::Measurement m(static_cast<float>(x), static_cast<float>(y), 0, id);
        // Relies on add_point having put the new point last in map.points.
        slam::project_measurement(m, source_pose.inverse(), source_pose, map.points.back(), camera);
        map.camera(source_id).add_measurement(m);
      }
    // Set on the class rather than on this scene, so the settings also hold for later searches in
    // the process.
    slam::PatchSearch::set_settings({1000, 0.8, 15000, true});
  }

  slam::Camera keyframe(const TooN::SE3<double>& pose) {
    vision::Image<unsigned char> image(640, 480);
    support::RenderOptions options;
    options.supersampling = 3;
    support::render(planes, pose, camera, image, options);
    boost::shared_ptr<SIFT::Pyramid> pyramid = boost::make_shared<SIFT::Pyramid>();
    pyramid->set_image(image);
    return slam::Camera(pose, camera, pyramid, false, makeVector(0.0, 9.81, 0.0), 0.0);
  }

  vision::CameraModel camera;
  std::vector<support::TexturedPlane> planes;
  slam::Map map;
  int target_id;
};

// One find_point_by_ids: nearest source measurement, projection, warp and
// levels, patch, up to 49 SSDs, edge tests and refinement.
void BM_PatchSearchFindPoint(benchmark::State& state) {
  Scene scene;
  size_t k = 0;
  int found = 0;
  for (auto _ : state) {
    const int id = scene.map.points[k].id;
    // Cycles through the points so that the time is an average over the map; the modulo needs at
    // least one point.
    k = (k + 1) % scene.map.points.size();
    // The double negation turns the result into 0 or 1, so the averaged counter is the fraction of
    // searches that succeeded.
    found += !!slam::PatchSearch::find_point_by_ids(scene.map, id, scene.target_id);
  }
  state.counters["points"] = static_cast<double>(scene.map.points.size());
  state.counters["found"] = benchmark::Counter(found, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PatchSearchFindPoint);

}  // namespace
