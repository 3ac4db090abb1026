/*
 * Builds maps whose geometry is known exactly, so that results can be compared with the truth.
 * Keyframes and points go in before measurements, because measure looks both up by id and projects
 * with the stored pose and position. make_ring_map passes one generator first to the point
 * placement and then to the choice of measurements, so the order of those two calls is part of
 * what a seed reproduces.
 */
#include "tools/scene/synthetic_map.h"

#include <algorithm>
#include <cmath>

#include <boost/make_shared.hpp>

#include "tools/scene/texture.h"
#include "vision/pyramid.h"

namespace support {

vision::CameraModel test_camera_model() { return vision::CameraModel(640, 480, 500.0, 500.0, 319.5, 239.5, 0.0); }

TooN::Vector<3> world_down() { return TooN::makeVector(0.0, 1.0, 0.0); }

slam::Camera make_keyframe(const TooN::SE3<double>& pose, const vision::CameraModel& camera,
                           const TooN::Vector<3>& down) {
  // Only the rotation applies, since gravity is a direction and the camera's position must not
  // shift it. Normalising makes the length of `down` irrelevant: with the identity pose, (0, 2, 0)
  // gives (0, 9.81, 0).
  const TooN::Vector<3> gravity = pose.get_rotation() * (9.81 * TooN::unit(down));
  return slam::Camera(pose, camera, boost::shared_ptr<SIFT::Pyramid>(), false, gravity, 0.0);
}

int add_keyframe(slam::Map& map, const TooN::SE3<double>& pose, const vision::CameraModel& camera) {
  return map.add_camera(make_keyframe(pose, camera));
}

std::vector<int> add_points(slam::Map& map, const std::vector<TooN::Vector<3> >& positions) {
  std::vector<int> ids;
  ids.reserve(positions.size());
  for (const TooN::Vector<3>& p : positions) ids.push_back(map.add_point(slam::Point(p), -1));
  return ids;
}

// Whether the point is in view is for the caller to decide; nothing here tests it before
// projecting.
int measure(slam::Map& map, int camera_id, int point_id) {
  slam::Camera& camera = map.camera(camera_id);
  const slam::Point& point = map.points[map.point_index(point_id)];
  const TooN::Vector<2> pixel = camera.camera_model.project(camera.pose * point.position);
  slam::Measurement m(static_cast<float>(pixel[0]), static_cast<float>(pixel[1]), 0, point_id);
  slam::project_measurement(m, camera.pose.inverse(), camera.pose, point, camera.camera_model);
  return camera.add_measurement(m);
}

int measure_visible_points(slam::Map& map, int max_per_camera, Random& random) {
  int total = 0;
  std::vector<int> visible;
  for (size_t c = 0; c < map.cameras.size(); ++c) {
    visible.clear();
    for (const slam::Point& point : map.points)
      if (point.is_visible_in(map.cameras[c])) visible.push_back(point.id);
    // Shuffling and then cutting the tail picks a random subset without repeats. The sort
    // afterwards makes measurements go in by ascending id, whatever order the shuffle left.
    std::shuffle(visible.begin(), visible.end(), random);
    if (static_cast<int>(visible.size()) > max_per_camera) visible.resize(max_per_camera);
    std::sort(visible.begin(), visible.end());
    for (int id : visible)
      if (measure(map, map.cameras[c].id, id) >= 0) ++total;
  }
  return total;
}

void attach_textured_pyramids(slam::Map& map, unsigned int seed) {
  for (slam::Camera& camera : map.cameras) {
    vision::Image<unsigned char> image(static_cast<int>(camera.camera_model.width),
                                       static_cast<int>(camera.camera_model.height));
    // Adding the index gives each keyframe its own texture seed: seed 7 and index 2 make 9.
    fill_texture(image, seed + static_cast<unsigned int>(camera.index));
    boost::shared_ptr<SIFT::Pyramid> pyramid = boost::make_shared<SIFT::Pyramid>();
    pyramid->set_image(image);
    camera.pyramid = pyramid;
  }
}

boost::shared_ptr<slam::Map> make_ring_map(int num_cameras, int num_points, int max_per_camera,
                                           unsigned int seed) {
  Random random(seed);
  boost::shared_ptr<slam::Map> map = boost::make_shared<slam::Map>();
  for (int i = 0; i < num_cameras; ++i) {
    const double angle = 2.0 * M_PI * i / num_cameras;
    // Four cameras stand at (4, −0.5, 0), (0, −0.5, 4) and so on; as +y is down, −0.5 lifts them
    // slightly above the origin.
    const TooN::Vector<3> eye = TooN::makeVector(4.0 * std::cos(angle), -0.5, 4.0 * std::sin(angle));
    add_keyframe(*map, look_at(eye, TooN::Zeros, -world_down()));
  }
  add_points(*map, random_points_in_box(num_points, TooN::makeVector(-1.5, -1.5, -1.5),
                                        TooN::makeVector(1.5, 1.5, 1.5), random));
  measure_visible_points(*map, max_per_camera, random);
  return map;
}

boost::shared_ptr<slam::Map> make_covisibility_map(int num_keyframes,
                                                   const std::vector<std::pair<int, int> >& pairs) {
  boost::shared_ptr<slam::Map> map = boost::make_shared<slam::Map>();
  for (int i = 0; i < num_keyframes; ++i) add_keyframe(*map, TooN::SE3<double>());
  for (const std::pair<int, int>& pair : pairs) {
    // The identity pose looks along +z, so depth 5 puts the point in front of both keyframes,
    // projecting to the principal point (319.5, 239.5).
    const int point = map->add_point(slam::Point(TooN::makeVector(0.0, 0.0, 5.0)), -1);
    measure(*map, pair.first, point);
    measure(*map, pair.second, point);
  }
  return map;
}

}  // namespace support
