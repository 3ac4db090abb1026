/*
 * Builds a map for a flat image by putting one virtual camera in front of it and lifting the
 * best-scored corners onto a plane, then hands out copies of that map. get_map looks in the map
 * cache and runs build_map on a miss. build_map and get_camera_model both take the camera model
 * from the model cache, so the two agree for a given pyramid. The caches live in Impl until clear,
 * beside scratch buffers that serve a single build.
 */
#include "targets/planar_map_handler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <TooN/se3.h>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/owner_less.hpp>

#include "config/config.h"
#include "vision/bit_mask.h"
#include "vision/numeric.h"

namespace slam {

class PlanarMapHandler::Impl {
 public:
  // Corners of the target, re-detected with these thresholds (levels 0..4) and
  // the corner filter on.
  static const std::vector<int>& corner_thresholds() {
    // Never destroyed: a frame may still be processed while the process exits.
    static const std::vector<int>* const thresholds = new const std::vector<int>{25, 20, 15, 10, 5};
    return *thresholds;
  }
  // Corners of levels up to this one keep their distance from better ones.
  static constexpr int kLastThinnedLevel = 2;

  // Keys compare by ownership, not by address, and each entry holds a shared pointer, so a cached
  // pyramid stays alive until clear.
  typedef std::map<boost::shared_ptr<SIFT::Pyramid>, boost::shared_ptr<Map>,
                   boost::owner_less<boost::shared_ptr<SIFT::Pyramid> > >
      MapCache;
  typedef std::map<boost::shared_ptr<SIFT::Pyramid>, vision::CameraModel,
                   boost::owner_less<boost::shared_ptr<SIFT::Pyramid> > >
      ModelCache;

  // The focal length is passed as a fraction of each side: 640 x 480 gives 640 / 640 = 1.0 across
  // and 640 / 480 = 1.333 down, the same 640 pixels on both axes.
  static vision::CameraModel camera_model_for(const SIFT::Pyramid& target) {
    const double width = target.levels[0].image.width;
    const double height = target.levels[0].image.height;
    const double focal = std::max(width, height);
    return vision::CameraModel(width, height, focal / width, focal / height, 0.5, 0.5, 0.0);
  }

  // The reference points into the cache: later insertions leave it valid, because std::map does
  // not move its entries, but clear ends it.
  const vision::CameraModel& camera_model(const boost::shared_ptr<SIFT::Pyramid>& target) {
    ModelCache::iterator found = models.find(target);
    if (found == models.end()) found = models.insert(std::make_pair(target, camera_model_for(*target))).first;
    return found->second;
  }

  boost::shared_ptr<Map> build_map(const boost::shared_ptr<SIFT::Pyramid>& target, double target_width,
                                   double target_height);

  MapCache maps;
  ModelCache models;
  std::array<vision::BitMask, SIFT::Pyramid::kNumLevels> masks;
  std::vector<SIFT::DetectedCorner> corners;
};

boost::shared_ptr<Map> PlanarMapHandler::Impl::build_map(const boost::shared_ptr<SIFT::Pyramid>& target,
                                                         double target_width, double target_height) {
  const int width = target->levels[0].image.width;
  const int height = target->levels[0].image.height;
  const double larger = std::max(width, height);
  // At depth 1 the larger side spans 1, since the focal length equals it. A 480 x 640 target 0.3
  // wide gets 640 * 0.3 / 480 = 0.4: its width spans 480 / 640 = 0.75 at depth 1, hence 0.75 * 0.4
  // = 0.3 in the map.
  double scale = 1;
  if (target_width > 0) {
    scale = larger * target_width / width;
  } else if (target_height > 0) {
    scale = larger * target_height / height;
  }
  const vision::CameraModel model = camera_model(target);

  boost::shared_ptr<Map> map = boost::make_shared<Map>();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Camera keyframe(TooN::SE3<double>(), model, target, true, TooN::makeVector(nan, nan, nan), vision::current_time());
  keyframe.is_virtual = true;
  map->add_camera(keyframe);
  Camera& camera = map->cameras.back();

  // Point ids are 16 bits: more points than ids cannot be made.
  const int id_limit = Map::kMaxPointIds;
  const int budget = std::min(global_config.get_int("slam.planar_map_handler.max_number_of_corners", 1000), id_limit);

  for (int level = 0; level < SIFT::Pyramid::kNumLevels; ++level) {
    const vision::ImageSlice<unsigned char>& image = target->levels[level].image;
    masks[level].resize(image.width, image.height, vision::BitMask::kDefaultCellSize);
  }

  // This replaces the corners held by the caller's pyramid. The sort below works on a copy, so the
  // pyramid keeps its own order.
  target->clear_corners();
  target->detect_corners(corner_thresholds(), true);
  corners = target->corners;
  // Best first, because both the thinning and the budget favour whichever corner comes earlier.
  std::sort(corners.begin(), corners.end(), SIFT::DescendingScore());

  int made = 0;
  for (const SIFT::DetectedCorner& corner : corners) {
    const int level = corner.level;
    if (level < 0 || level >= SIFT::Pyramid::kNumLevels) continue;
    // Each level has its own mask, so a corner never suppresses one of another level.
    if (level <= kLastThinnedLevel &&
        masks[level].is_set(static_cast<int>(corner.x), static_cast<int>(corner.y))) {
      continue;
    }
    const double u = SIFT::level_coordinate(corner.x, level, 0);
    const double v = SIFT::level_coordinate(corner.y, level, 0);
    const TooN::Vector<2> normalised = model.unproject(TooN::makeVector(u, v));
    Point point(scale * TooN::makeVector(normalised[0], normalised[1], 1.0), TooN::makeVector(0.0, 0.0, -1.0));
    point.keep = true;
    const int id = map->add_point(point, -1);
    camera.add_measurement(Measurement(corner, id));
    masks[level].mark_neighbourhood(static_cast<int>(std::lround(corner.x)),
                                    static_cast<int>(std::lround(corner.y)));
    if (++made >= budget) break;
  }
  camera.reproject_measurements();
  return map;
}

PlanarMapHandler::PlanarMapHandler() : impl_(boost::make_shared<Impl>()) {}

boost::shared_ptr<Map> PlanarMapHandler::get_map(const boost::shared_ptr<SIFT::Pyramid>& target, double width,
                                                 double height) {
  Impl::MapCache::iterator found = impl_->maps.find(target);
  if (found == impl_->maps.end()) {
    // The map is built before the insertion, so a build that throws leaves no map entry and the
    // next request tries again.
    found = impl_->maps.insert(std::make_pair(target, impl_->build_map(target, width, height))).first;
  }
  return boost::make_shared<Map>(*found->second);
}

vision::CameraModel PlanarMapHandler::get_camera_model(const boost::shared_ptr<SIFT::Pyramid>& target) {
  return impl_->camera_model(target);
}

void PlanarMapHandler::clear() {
  impl_->maps.clear();
  impl_->models.clear();
}

}  // namespace slam
