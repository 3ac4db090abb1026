// Map to records and back: what saving writes, the pose conversion, and how
// records become points and keyframes.
#include "slam/map/map_serialization.h"

#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <thrift/protocol/TProtocol.h>

#include "tests/support/hostile_files.h"
#include "tests/support/map_file_records.h"
#include "tests/support/temp_folder.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/synthetic_world.h"
#include "vision/jpeg.h"
#include "vision/pyramid.h"

namespace {

using namespace apache::thrift::protocol;  // the wire type codes T_*
using Bytes = std::vector<unsigned char>;

// The record of a map without points and keyframes: 99 bytes (checked byte
// by byte with the records), whose file would load as nothing.
TEST(MapSerialization, EmptyRecordEncodesToNinetyNineBytes) {
  corvane::thrift::Map empty;
  empty.id = "m";
  const Bytes bytes = support::encoded(empty);
  ASSERT_EQ(bytes.size(), 99u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 3), (Bytes{0x0B, 0x00, 0x01}));
}

// A map without keyframes or without points that a keyframe measures is not
// saved: its file would load as nothing, and a save of it over a good map file
// lost that map. The clean-up before saving counts: points it drops are not
// there.
TEST(MapSerialization, MapsWithoutKeyframesOrPointsAreNotSaved) {
  const auto ring = [](int points) {
    boost::shared_ptr<slam::Map> map = support::make_ring_map(3, points, 20, 9);
    support::attach_textured_pyramids(*map, 1);
    return map;
  };
  const boost::shared_ptr<slam::Map> keyframes_only = ring(0);
  boost::shared_ptr<slam::Map> points_only = boost::make_shared<slam::Map>();
  points_only->add_point(slam::Point(TooN::makeVector(1.0, 2.0, 3.0)), -1);
  points_only->points.back().keep = true;
  // Every point seen by one keyframe only: the clean-up removes them all.
  const boost::shared_ptr<slam::Map> weak_points = ring(40);
  for (slam::Point& point : weak_points->points) {
    for (std::size_t k = 1; k < point.observations.size(); ++k) weak_points->measurement(point.observations[k]).set_outlier();
  }
  // Kept points (which no clean-up drops) that no keyframe measures: nothing
  // to track them by.
  const boost::shared_ptr<slam::Map> unmeasured = ring(0);
  unmeasured->add_point(slam::Point(TooN::makeVector(0.0, 0.0, 1.0)), -1);
  unmeasured->points.back().keep = true;
  const struct {
    const char* name;
    boost::shared_ptr<slam::Map> map;
  } cases[] = {
      {"no map", boost::shared_ptr<slam::Map>()},
      {"empty", boost::make_shared<slam::Map>()},
      {"keyframes without points", keyframes_only},
      {"points without keyframes", points_only},
      {"points the clean-up drops", weak_points},
      {"kept points no keyframe measures", unmeasured},
  };
  for (const auto& c : cases) {
    Bytes bytes(5, 1);
    EXPECT_FALSE(slam::save_map(c.map, "m", bytes)) << c.name;
    EXPECT_TRUE(bytes.empty()) << c.name;
  }
  EXPECT_TRUE(slam::holds_keyframes_and_points(*weak_points));
  EXPECT_FALSE(slam::holds_keyframes_and_points(*keyframes_only));
  EXPECT_FALSE(slam::holds_keyframes_and_points(*points_only));
  Bytes bytes;
  EXPECT_TRUE(slam::save_map(ring(40), "m", bytes));
  EXPECT_FALSE(bytes.empty());
}

// The bytes of a map record whose one camera's image announces `count` bytes of
// JPEG (which are not part of the result).
Bytes image_announcing(std::int32_t count) {
  return support::WireBytes().field(T_LIST, 3).list(T_STRUCT, 1).field(T_STRUCT, 5).field(T_LIST, 5).list(T_BYTE, count).bytes();
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A map file is walked field by field before anything of its size is read or
// allocated: a field announcing more than the format holds (the id, a path;
// a keyframe image, at most 4096 x 4096 bytes of JPEG; anything beyond what the
// file holds) refuses it after a look at its structure. Of a sound file only
// the record is read: a file of zeros costs its first byte, an empty record,
// which loading then refuses, and bytes after a map's record are not read.
// The files are sparse, 2 GiB - 1 long (the most an int counts) where the
// size matters.
TEST(MapSerialization, MapFilesAreWalkedBeforeTheyAreRead) {
  const support::TempFolder folder;
  boost::shared_ptr<slam::Map> ring = support::make_ring_map(3, 40, 20, 9);
  support::attach_textured_pyramids(*ring, 1);
  Bytes map;
  ASSERT_TRUE(slam::save_map(ring, "m", map));
  const Bytes points = support::WireBytes().field(T_LIST, 2).list(T_STRUCT, 1).field(T_I32, 1).i32(0).stop().bytes();
  Bytes points_then_image = points;
  const Bytes image = image_announcing(1 << 30);
  points_then_image.insert(points_then_image.end(), image.begin(), image.end());
  const std::size_t kLargest = INT_MAX;
  const struct {
    const char* name;
    std::size_t size;
    std::string start;
    FileRefusal::Kind refusal;
    std::size_t read;  // bytes read when the file is not refused
  } cases[] = {
      {"a map and zeros after it", map.size() + 100000, text(map), FileRefusal::kNone, map.size()},
      {"zeros", kLargest, "", FileRefusal::kNone, 1},
      {"a string field, then zeros", kLargest, std::string("\x0b", 1), FileRefusal::kNone, 8},
      {"an id announcing 2 GB", kLargest, text(support::WireBytes().field(T_STRING, 1).i32(INT_MAX - 7).bytes()),
       FileRefusal::kBadContent, 0},
      {"an id announcing 1 GiB", kLargest, text(support::WireBytes().field(T_STRING, 1).i32(1 << 30).bytes()),
       FileRefusal::kBadContent, 0},
      {"a keyframe image announcing 1 GiB", kLargest, text(points_then_image), FileRefusal::kBadContent, 0},
      {"an unknown field announcing 1 GiB", kLargest,
       text(support::WireBytes().field(T_LIST, 9).list(T_BYTE, 1 << 30).bytes()), FileRefusal::kBadContent, 0},
      {"a point list announcing more than the file holds", 1000,
       text(support::WireBytes().field(T_LIST, 2).list(T_STRUCT, 60000).bytes()), FileRefusal::kBadContent, 0},
      {"larger than an int counts", kLargest + 1, std::string("\x0b", 1), FileRefusal::kTooLarge, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder / "file";
    support::make_sparse_file(path, c.size, c.start);
    const support::FileLook look = support::look_at_file(path, slam::map_file_format());
    EXPECT_EQ(look.refusal.kind, c.refusal);
    EXPECT_EQ(look.loaded, c.refusal == FileRefusal::kNone);
    if (look.loaded) {
      EXPECT_EQ(look.size, c.read);
      EXPECT_LT(look.peak_bytes, c.read + (std::size_t(256) << 10));
    } else {
      EXPECT_LT(look.peak_bytes, std::size_t(256) << 10);
    }
    if (c.refusal == FileRefusal::kBadContent) {
      EXPECT_EQ(look.refusal.reason, slam::kNoMapInFile);
    }
  }
}

// The bounds sit where the format's largest fields end: an id of 4096 bytes
// and an image of 4096 x 4096 bytes are read, one byte more is not; decoding
// holds the fields to the same bounds as the walk. The walk's source is the
// announcement followed by zeros (the stop bytes that end the records).
TEST(MapSerialization, FieldsAreHeldToWhatTheFormatHolds) {
  const auto source_of = [](const Bytes& start, std::size_t size) {
    slam::ThriftSource source;
    source.size = size;
    source.read = [start](std::size_t offset, unsigned char* data, std::size_t length) {
      for (std::size_t i = 0; i < length; ++i) data[i] = offset + i < start.size() ? start[offset + i] : 0;
      return true;
    };
    return source;
  };
  const auto id_of = [](std::size_t length) {
    return support::WireBytes().field(T_STRING, 1).text(std::string(length, 'p')).stop().bytes();
  };
  const std::size_t image_bytes = slam::kMaxMapImageBytes;
  const struct {
    const char* name;
    Bytes start;
    std::size_t more;  // the zeros after the start: an image's bytes and three stops
    bool sound;
  } cases[] = {
      {"an id of 4096 bytes", id_of(slam::kMaxMapIdBytes), 0, true},
      {"an id of 4097 bytes", id_of(slam::kMaxMapIdBytes + 1), 0, false},
      {"an image of 4096 x 4096 bytes", image_announcing(static_cast<std::int32_t>(image_bytes)), image_bytes + 3, true},
      {"an image one byte larger", image_announcing(static_cast<std::int32_t>(image_bytes + 1)), image_bytes + 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t size = c.start.size() + c.more;
    std::size_t length = 0;
    EXPECT_EQ(slam::measure_thrift_record(source_of(c.start, size), slam::map_file_limits(), &length), c.sound);
    if (c.sound) {
      EXPECT_EQ(length, size);
    }
    Bytes bytes = c.start;
    bytes.resize(size, 0);
    corvane::thrift::Map record;
    EXPECT_EQ(slam::decode_map_record(bytes.data(), static_cast<int>(bytes.size()), record), c.sound);
  }
}

TEST(MapSerialization, PosesSurviveLogarithmAndExponential) {
  EXPECT_EQ(slam::se3_from_thrift(corvane::thrift::SE3()).ln(), TooN::Vector<6>(TooN::Zeros));
  support::Random random(3);
  for (int i = 0; i < 20; ++i) {
    // Angles up to nearly pi, and tiny ones where the series expansions apply.
    const double scale = i < 5 ? 1e-5 : 1.0;
    const TooN::SE3<double> pose = support::perturbed(TooN::SE3<double>(), 2.0, 1.0 * scale, random);
    corvane::thrift::Camera record;
    slam::Camera keyframe = support::make_keyframe(pose);
    slam::camera_to_thrift(record, keyframe);
    const TooN::SE3<double> back = slam::se3_from_thrift(record.transform);
    const TooN::Matrix<3> difference = back.get_rotation().get_matrix() - pose.get_rotation().get_matrix();
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(back.get_translation()[r], pose.get_translation()[r], 1e-12);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(difference[r][c], 0.0, 1e-12);
    }
  }
  // A rotation of 0.5 rad about z is stored as the rotation vector (0, 0, 0.5).
  const TooN::SE3<double> about_z(TooN::SO3<double>::exp(TooN::makeVector(0.0, 0.0, 0.5)),
                                  TooN::makeVector(1.0, 2.0, 3.0));
  corvane::thrift::Camera record;
  slam::camera_to_thrift(record, support::make_keyframe(about_z));
  EXPECT_NEAR(record.transform.r3, 0.5, 1e-15);
  EXPECT_EQ(record.transform.r1, 0.0);
  EXPECT_EQ(record.transform.z, 3.0);
  corvane::thrift::SE3 stored;
  stored.x = 1.0;
  stored.y = 2.0;
  stored.z = 3.0;
  stored.r3 = 0.5;
  EXPECT_EQ(slam::se3_from_thrift(stored).ln(), about_z.ln());
}

TEST(MapSerialization, KeyframeRecordHoldsInliersFlagsAndJpegImage) {
  boost::shared_ptr<slam::Map> map = support::make_ring_map(3, 40, 12, 5);
  support::attach_textured_pyramids(*map, 7);
  slam::Camera& camera = map->cameras[1];
  ASSERT_GE(camera.measurements.size(), 4u);
  camera.measurements[0].set_outlier();
  camera.measurements[2].flags = static_cast<uint16_t>((camera.measurements[2].flags & ~0x3800) | (3 << 11));
  camera.is_virtual = true;
  camera.fixed = true;

  corvane::thrift::Camera record;
  slam::camera_to_thrift(record, camera);
  EXPECT_EQ(record.id, 0);
  EXPECT_EQ(record.camera_model.image_size.x, 640.0);
  EXPECT_EQ(record.camera_model.image_size.y, 480.0);
  EXPECT_EQ(record.camera_model.focal_adj.x, 500.0);
  EXPECT_EQ(record.camera_model.projection_center.y, 239.5);
  EXPECT_TRUE(record.camera_model.distortion_model.empty());
  EXPECT_TRUE(record.fixed);
  EXPECT_TRUE(record.is_virtual);
  EXPECT_EQ(record.gravity_acceleration.y, camera.gravity_acceleration[1]);

  ASSERT_EQ(record.measurements.size(), camera.measurements.size() - 1);
  for (std::size_t i = 1; i < camera.measurements.size(); ++i) {
    const slam::Measurement& m = camera.measurements[i];
    const corvane::thrift::Measurement& r = record.measurements[i - 1];
    EXPECT_EQ(r.map_point_id, m.point_id);
    EXPECT_EQ(r.image_position.x, m.image_position[0]);
    EXPECT_EQ(r.image_position.y, m.image_position[1]);
    EXPECT_EQ(r.image_position.level, m.level());
  }
  EXPECT_EQ(record.measurements[1].image_position.level, 3);

  const corvane::thrift::Image& image = record.level0_image;
  EXPECT_EQ(image.w, 640);
  EXPECT_EQ(image.h, 480);
  EXPECT_TRUE(image.jpeg);
  EXPECT_EQ(image.size, static_cast<int>(image.data.size()));
  unsigned char* pixels = vision::decode_jpeg_from_memory(
      640, 480, reinterpret_cast<const unsigned char*>(image.data.data()), image.size, vision::JpegDamage::kFail);
  ASSERT_NE(pixels, nullptr);
  std::free(pixels);
}

TEST(MapSerialization, KeyframeImagesWithBorderOrWithoutPyramid) {
  slam::Camera camera = support::make_keyframe(TooN::SE3<double>(), vision::CameraModel(40, 30, 30.0, 30.0, 20, 15, 0));
  corvane::thrift::Camera none;
  slam::camera_to_thrift(none, camera);
  EXPECT_EQ(none.level0_image.w, 0);
  EXPECT_TRUE(none.level0_image.data.empty());

  // The same pixels with and without a 2-pixel border give the same JPEG.
  vision::Image<unsigned char> image(40, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) image(x, y) = static_cast<unsigned char>(x * 5 + y * 3);
  corvane::thrift::Camera records[2];
  for (int border = 0; border < 2; ++border) {
    auto pyramid = boost::make_shared<SIFT::Pyramid>();
    pyramid->resize(40, 30, border == 1);
    pyramid->set_image(image);
    ASSERT_EQ(pyramid->levels[0].image.stride == 40, border == 0);
    camera.pyramid = pyramid;
    slam::camera_to_thrift(records[border], camera);
  }
  EXPECT_FALSE(records[0].level0_image.data.empty());
  EXPECT_EQ(records[0].level0_image.data, records[1].level0_image.data);
}

TEST(MapSerialization, SavingCleansAPrivateCopy) {
  boost::shared_ptr<slam::Map> map = support::make_ring_map(3, 40, 20, 9);
  support::attach_textured_pyramids(*map, 1);
  // One point loses all but one observation to outliers: the clean-up drops it.
  slam::Point& weak = map->points[0];
  ASSERT_GE(weak.observations.size(), 2u);
  const int weak_id = weak.id;
  for (std::size_t k = 1; k < weak.observations.size(); ++k) map->measurement(weak.observations[k]).set_outlier();
  // A kept point marked bad survives the clean-up with its flag, and without its
  // measurements, which marking it bad made outliers.
  slam::Point& kept = map->points[1];
  kept.keep = true;
  kept.mark_bad();
  const int kept_id = kept.id;
  const std::size_t points_before = map->points.size();

  Bytes bytes;
  slam::save_map(map, "saved", bytes);
  EXPECT_EQ(map->points.size(), points_before);
  EXPECT_TRUE(map->points[0].observations.size() > 1 && map->measurement(map->points[0].observations[1]).is_outlier());

  corvane::thrift::Map record;
  ASSERT_TRUE(slam::decode_map_record(bytes.data(), static_cast<int>(bytes.size()), record));
  EXPECT_EQ(record.id, "saved");
  EXPECT_FALSE(record.has_unadjusted_keyframes);
  for (const corvane::thrift::Point& p : record.points) {
    EXPECT_NE(p.id, weak_id);
    EXPECT_NE(p.id, kept_id);
    EXPECT_FALSE(p.__isset.normal);
  }
  for (const corvane::thrift::Camera& c : record.cameras) {
    for (const corvane::thrift::Measurement& m : c.measurements) {
      EXPECT_NE(m.map_point_id, weak_id);
      EXPECT_NE(m.map_point_id, kept_id);
    }
  }
}

TEST(MapSerialization, PointsKeepIdsAndNormals) {
  slam::Map map;
  corvane::thrift::Point record;
  record.id = 5;
  record.position.x = 1.5;
  slam::point_from_thrift(record, map);
  record.id = -1;
  record.__set_normal(corvane::thrift::Vector3());
  record.normal.z = 1.0;
  slam::point_from_thrift(record, map);
  ASSERT_EQ(map.points.size(), 2u);
  EXPECT_EQ(map.points[0].id, 5);
  EXPECT_EQ(map.points[0].position[0], 1.5);
  EXPECT_FALSE(map.points[0].normal);
  EXPECT_EQ(map.points[1].id, 6);
  ASSERT_TRUE(map.points[1].normal);
  EXPECT_EQ((*map.points[1].normal)[2], 1.0);
  for (int bad_id : {5, -2, 65536}) {
    record.id = bad_id;
    EXPECT_THROW(slam::point_from_thrift(record, map), slam::MapException) << bad_id;
  }
}

TEST(MapSerialization, RecordsBuildAConsistentMap) {
  boost::shared_ptr<slam::Map> saved = support::make_ring_map(4, 60, 25, 2);
  support::attach_textured_pyramids(*saved, 3);
  saved->cleanup();  // as saving does, so that the maps compare
  Bytes bytes;
  slam::save_map(saved, "x", bytes);
  corvane::thrift::Map record;
  ASSERT_TRUE(slam::decode_map_record(bytes.data(), static_cast<int>(bytes.size()), record));
  const boost::shared_ptr<slam::Map> map = slam::map_from_thrift(record);
  ASSERT_TRUE(map);
  EXPECT_EQ(support::map_invariant_violations(*map), "");
  ASSERT_EQ(map->cameras.size(), 4u);
  // One zero-filled placeholder pyramid for the one image size.
  const boost::shared_ptr<SIFT::Pyramid>& placeholder = map->cameras[0].pyramid;
  ASSERT_TRUE(placeholder);
  for (const slam::Camera& c : map->cameras) EXPECT_EQ(c.pyramid, placeholder);
  for (const SIFT::Pyramid::Level& level : placeholder->levels) {
    const vision::ImageSlice<unsigned char>& image = level.image;
    long sum = 0;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) sum += image(x, y);
    EXPECT_EQ(sum, 0);
  }
  EXPECT_EQ(placeholder->levels[0].image.width, 640);
  EXPECT_EQ(placeholder->levels[4].image.height, 30);
  // The measurements' predicted positions are those of the saved map.
  for (std::size_t c = 0; c < map->cameras.size(); ++c) {
    ASSERT_EQ(map->cameras[c].measurements.size(), saved->cameras[c].measurements.size());
    for (std::size_t i = 0; i < map->cameras[c].measurements.size(); ++i) {
      const slam::Measurement& a = map->cameras[c].measurements[i];
      const slam::Measurement& b = saved->cameras[c].measurements[i];
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.right_neighbour[k], b.right_neighbour[k], 1e-5);
    }
  }
}

TEST(MapSerialization, MapFileListsAreHeldToTheMapsIndexes) {
  // Counts one past each index, each backed by empty records.
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"points", support::map_with_empty_records(2, slam::Map::kMaxPointIds + 1, false)},
      {"cameras", support::map_with_empty_records(3, slam::Map::kMaxCameras + 1, false)},
      {"measurements", support::map_with_empty_records(4, slam::Camera::kMaxMeasurements + 1, true)},
  };
  for (const Case& c : cases) {
    corvane::thrift::Map record;
    EXPECT_FALSE(slam::decode_map_record(c.bytes.data(), static_cast<int>(c.bytes.size()), record)) << c.name;
  }
  const Bytes at_limit = support::map_with_empty_records(3, slam::Map::kMaxCameras, false);
  corvane::thrift::Map record;
  EXPECT_TRUE(slam::decode_map_record(at_limit.data(), static_cast<int>(at_limit.size()), record));
  EXPECT_EQ(record.cameras.size(), static_cast<std::size_t>(slam::Map::kMaxCameras));
  EXPECT_FALSE(slam::decode_map_record(at_limit.data(), -1, record));
}

}  // namespace
