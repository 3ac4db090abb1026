// Loading map files: round trips of saved maps, files cut short, fields left
// out, and a table of hostile files that must all load as null.
#include "slam/mapping/map_loader.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <thrift/protocol/TProtocol.h>

#include "slam/map/map_serialization.h"
#include "tools/scene/geometry_checks.h"
#include "tests/support/known_map_file.h"
#include "tests/support/map_file_records.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/synthetic_world.h"
#include "tools/scene/texture.h"
#include "vision/jpeg.h"
#include "vision/numeric.h"
#include "vision/pyramid.h"
#include "vision/relocalizer_template.h"

namespace {

using namespace apache::thrift::protocol;  // the wire type codes T_*
using support::WireBytes;
using Bytes = std::vector<unsigned char>;
using MapPtr = boost::shared_ptr<slam::Map>;

// load_map takes its length as an int, hence the cast. An empty vector goes in as length 0, which
// must give null like any other damaged file.
MapPtr load(const Bytes& bytes) { return slam::load_map(bytes.data(), static_cast<int>(bytes.size())); }

// Each map is saved under the same name, so two records written through here can be compared with
// their ids included. The outcome of save_map is not looked at; a test that depends on it checks
// that the bytes are not empty.
Bytes save(const MapPtr& map) {
  Bytes bytes;
  slam::save_map(map, "test.map", bytes);
  return bytes;
}

// A ring of four 640x480 keyframes with textured images, one fixed, one
// virtual, one with a distorting camera model, points with and without normals,
// and two points with ids far beyond the others.
MapPtr ring_map_with_images() {
  MapPtr map = support::make_ring_map(4, 80, 40, 11);
  map->cameras[0].fixed = true;
  map->cameras[1].is_virtual = true;
  map->cameras[2].camera_model = vision::CameraModel(640, 480, 500.0, 500.0, 319.5, 239.5, 0.9);
  // Each of these points is measured by two keyframes, 0 and 3, so it survives the clean-up below
  // without Point::keep. They lie at x = 0.01 and x = 0.0259, and their ids leave gaps in the
  // numbering, so a loader that renumbered the points would be noticed.
  for (int id : {300, 777}) {
    map->add_point(slam::Point(TooN::makeVector(0.01 * id / 300, 0.0, 0.0)), id);
    support::measure(*map, 0, id);
    support::measure(*map, 3, id);
  }
  // Every third point gets a normal of unit length (0.36 + 0.64 = 1); the others exercise the
  // record without one.
  for (std::size_t i = 0; i < map->points.size(); i += 3) map->points[i].normal = TooN::makeVector(0.0, -0.6, 0.8);
  support::attach_textured_pyramids(*map, 21);
  // A base frame other than the identity, which is what a file without the field loads as, so a
  // lost frame cannot pass for a kept one.
  map->base_reference_frame =
      TooN::SE3<double>(TooN::SO3<double>::exp(TooN::makeVector(0.1, -0.2, 0.3)), TooN::makeVector(1.0, 2.0, 3.0));
  map->cleanup();
  return map;
}

// Two 48x32 keyframes and a few points: a file of a few kilobytes.
MapPtr small_map() {
  // The principal point is the middle of the pixel grid, (48 - 1) / 2 = 23.5 and (32 - 1) / 2 =
  // 15.5. The last argument is 0, so the model has no distortion for a save to lose.
  const vision::CameraModel camera(48, 32, 40.0, 40.0, 23.5, 15.5, 0.0);
  MapPtr map = boost::make_shared<slam::Map>();
  // The two keyframes stand 0.5 apart along x and look at the origin from z = -4, so the box of
  // points around the origin lies in front of both.
  support::add_keyframe(*map, support::look_at(TooN::makeVector(0.0, 0.0, -4.0), TooN::Zeros, TooN::makeVector(0.0, -1.0, 0.0)), camera);
  support::add_keyframe(*map, support::look_at(TooN::makeVector(0.5, 0.0, -4.0), TooN::Zeros, TooN::makeVector(0.0, -1.0, 0.0)), camera);
  // One generator, started from a constant, serves both the positions and the measurements.
  // Swapping or adding draws changes the file that the prefix and hostile tests are built on.
  support::Random random(4);
  support::add_points(*map, support::random_points_in_box(6, TooN::makeVector(-0.8, -0.5, -0.5),
                                                          TooN::makeVector(0.8, 0.5, 0.5), random));
  support::measure_visible_points(*map, 6, random);
  support::attach_textured_pyramids(*map, 5);
  map->cleanup();
  return map;
}

// Mean over the size of a, so b must be at least as large. The bytes are promoted to int before
// the subtraction, so 10 against 14 counts as 4 and does not wrap around. An empty a gives 0 / 0,
// a NaN, which fails the EXPECT_LT of the callers.
double mean_abs_difference(const vision::ImageSlice<unsigned char>& a, const vision::ImageSlice<unsigned char>& b) {
  double sum = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) sum += std::abs(a(x, y) - b(x, y));
  return sum / (static_cast<double>(a.width) * a.height);
}

TEST(MapLoader, SavedMapRoundTrips) {
  const MapPtr saved = ring_map_with_images();
  const Bytes bytes = save(saved);
  // The clock is read on both sides of the load because a keyframe's time stamp is expected to be
  // the moment of loading, not the one it had in the saved map.
  const double before = vision::current_time();
  const MapPtr map = load(bytes);
  const double after = vision::current_time();
  ASSERT_TRUE(map);
  EXPECT_EQ(support::map_invariant_violations(*map), "");
  EXPECT_EQ(map->version, 1);
  EXPECT_FALSE(map->has_planes());
  // Poses get a tolerance because they are stored as a logarithm and rebuilt with the exponential.
  // Point positions are stored as plain numbers and are compared exactly below.
  EXPECT_LT(support::pose_distance(map->base_reference_frame, saved->base_reference_frame), 1e-12);

  ASSERT_EQ(map->points.size(), saved->points.size());
  for (std::size_t i = 0; i < saved->points.size(); ++i) {
    const slam::Point& a = map->points[i];
    const slam::Point& b = saved->points[i];
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.position, b.position);
    // The normal is optional. Presence is asserted first, so that the dereference of both normals
    // below happens only when both exist.
    ASSERT_EQ(static_cast<bool>(a.normal), static_cast<bool>(b.normal)) << b.id;
    if (b.normal) {
      EXPECT_EQ(*a.normal, *b.normal);
    }
  }
  EXPECT_GE(map->point_index(777), 0);
  // An id of -1 asks for a fresh one, which must follow the highest id loaded: 777 gives 778, not
  // the number of points. The new point stays in the map for the rest of the test. No keyframe
  // measures it, so the save further down must leave it out, or the final comparison of the
  // records fails.
  EXPECT_EQ(map->add_point(slam::Point(TooN::Zeros), -1), 778);

  ASSERT_EQ(map->cameras.size(), saved->cameras.size());
  for (std::size_t c = 0; c < saved->cameras.size(); ++c) {
    const slam::Camera& a = map->cameras[c];
    const slam::Camera& b = saved->cameras[c];
    EXPECT_EQ(a.id, static_cast<int>(c));
    EXPECT_LT(support::pose_distance(a.pose, b.pose), 1e-12);
    EXPECT_EQ(a.camera_model.width, b.camera_model.width);
    EXPECT_EQ(a.camera_model.fx, b.camera_model.fx);
    EXPECT_EQ(a.camera_model.cy, b.camera_model.cy);
    // Distortion does not survive a save: keyframe 2 was built with a distorting model and still
    // loads with omega 0. For this reason the loop compares single fields of the model and not the
    // whole of it.
    EXPECT_EQ(a.camera_model.omega, 0.0);
    EXPECT_EQ(a.fixed, b.fixed);
    EXPECT_EQ(a.is_virtual, b.is_virtual);
    EXPECT_EQ(a.gravity_acceleration, b.gravity_acceleration);
    // Follows from the two clock readings around the load; comparing with b.time_stamp would fail.
    EXPECT_GE(a.time_stamp, before);
    EXPECT_LE(a.time_stamp, after);
    ASSERT_EQ(a.measurements.size(), b.measurements.size());
    for (std::size_t i = 0; i < b.measurements.size(); ++i) {
      EXPECT_EQ(a.measurements[i].image_position, b.measurements[i].image_position);
      EXPECT_EQ(a.measurements[i].point_id, b.measurements[i].point_id);
      EXPECT_EQ(a.measurements[i].level(), b.measurements[i].level());
    }
    // The image, within the JPEG loss, and a thumbnail of it.
    ASSERT_TRUE(a.pyramid);
    EXPECT_NE(a.pyramid, b.pyramid);
    EXPECT_LT(mean_abs_difference(a.pyramid->levels[0].image, b.pyramid->levels[0].image), 4.0);
    EXPECT_LT(mean_abs_difference(a.pyramid->levels[4].image, b.pyramid->levels[4].image), 2.0);
    ASSERT_TRUE(a.thumbnail);
    // The expected thumbnail is made from the loaded image and not from the saved one, so its
    // pixels can be compared exactly in spite of the JPEG loss.
    const slam::RelocalizerTemplate expected(a.pyramid->levels[4].image, slam::Camera::kThumbnailSigma);
    EXPECT_EQ(a.thumbnail->pixels, expected.pixels);
  }
  EXPECT_TRUE(map->cameras[0].fixed);
  EXPECT_TRUE(map->cameras[1].is_virtual);

  // Saving the loaded map again writes the same records, images aside.
  corvane::thrift::Map first, second;
  ASSERT_TRUE(slam::decode_map_record(bytes.data(), static_cast<int>(bytes.size()), first));
  const Bytes again = save(map);
  ASSERT_TRUE(slam::decode_map_record(again.data(), static_cast<int>(again.size()), second));
  ASSERT_EQ(first.cameras.size(), second.cameras.size());
  for (std::size_t c = 0; c < first.cameras.size(); ++c) {
    // Measurements are compared on their own first, which narrows down a failure. The image, the
    // pose and the camera model may differ between the two saves, so they are copied from the
    // second record into the first. The comparison of whole records at the end then covers every
    // remaining field, including any added to the record later.
    EXPECT_EQ(first.cameras[c].measurements, second.cameras[c].measurements);
    first.cameras[c].level0_image = second.cameras[c].level0_image;
    first.cameras[c].transform = second.cameras[c].transform;
    first.cameras[c].camera_model = second.cameras[c].camera_model;
  }
  // The base frame also went through the logarithm and exponential again; its value was checked
  // against the saved map at the start.
  first.base_reference_frame = second.base_reference_frame;
  EXPECT_EQ(first, second);
}

// A map file as the kit writes it, kept as bytes: it loads as it always has,
// and a save of the loaded map writes the same records (its images encoded
// again, its poses through the logarithm and exponential once more).
TEST(MapLoader, AKnownMapFileLoads) {
  // The bytes come from a constant array and not from save(), so a change that altered writing and
  // reading in the same way would pass the round trip above but fail here.
  const Bytes known(std::begin(support::kKnownMapFile), std::end(support::kKnownMapFile));
  const MapPtr map = load(known);
  ASSERT_TRUE(map);
  EXPECT_EQ(support::map_invariant_violations(*map), "");
  ASSERT_EQ(map->cameras.size(), 2u);
  EXPECT_EQ(map->points.size(), 6u);
  for (const slam::Camera& camera : map->cameras) {
    EXPECT_EQ(camera.measurements.size(), 6u);
    ASSERT_TRUE(camera.pyramid);
    EXPECT_EQ(camera.pyramid->levels[0].image.width, 48);
    EXPECT_EQ(camera.pyramid->levels[0].image.height, 32);
  }
  // The second keyframe's centre lies 0.5 along x from the first. The difference of the centres is
  // tested, so rounding in the stored poses needs the small tolerance.
  EXPECT_LT(TooN::norm(map->cameras[1].centre() - map->cameras[0].centre() - TooN::makeVector(0.5, 0.0, 0.0)), 1e-9);

  corvane::thrift::Map first, second;
  ASSERT_TRUE(slam::decode_map_record(known.data(), static_cast<int>(known.size()), first));
  const Bytes again = save(map);
  ASSERT_TRUE(slam::decode_map_record(again.data(), static_cast<int>(again.size()), second));
  // The kept file has its own id, while the new save was made under the name "test.map". The id is
  // therefore checked alone and then made equal, so that it does not decide the comparison at the
  // end.
  EXPECT_EQ(first.id, "m");
  second.id = first.id;
  ASSERT_EQ(first.cameras.size(), second.cameras.size());
  for (std::size_t c = 0; c < first.cameras.size(); ++c) {
    // Unlike the round trip above, no in-memory original exists here, so the stored poses are
    // compared with each other within rounding before they are made equal.
    EXPECT_LT(support::pose_distance(slam::se3_from_thrift(first.cameras[c].transform),
                                     slam::se3_from_thrift(second.cameras[c].transform)),
              1e-12);
    first.cameras[c].transform = second.cameras[c].transform;
    first.cameras[c].level0_image = second.cameras[c].level0_image;
  }
  EXPECT_EQ(first, second);
}

// An image target's planar map: one virtual keyframe whose points it alone
// measures, kept (Point::keep) so that no clean-up drops them. A save writes
// them, and they load kept again, so that the loaded map is tracked and saved
// like the one saved. Points that two keyframes measure load as the mapper's
// own.
TEST(MapLoader, KeptPointsOfOneKeyframeLoadKept) {
  const vision::CameraModel camera(48, 32, 40.0, 40.0, 23.5, 15.5, 0.0);
  MapPtr planar = boost::make_shared<slam::Map>();
  // The camera sits at the origin with an identity pose, and the points below lie 2 in front of
  // it. With focal length 40, x = -0.5 projects to 23.5 - 10 = 13.5 and x = 0.5 to 33.5, while the
  // rows run from 15.5 to 19.5, so all six points fall inside the 48x32 image.
  const int keyframe = support::add_keyframe(*planar, TooN::SE3<double>(), camera);
  planar->cameras.back().is_virtual = true;
  for (int i = 0; i < 6; ++i) {
    const int id = planar->add_point(slam::Point(TooN::makeVector(-0.5 + 0.2 * i, 0.1 * (i % 3), 2.0)), -1);
    // The mark has to be set before the save: a single keyframe measures these points, so without
    // it they would be dropped and no measured point would be left to write.
    planar->points.back().keep = true;
    support::measure(*planar, keyframe, id);
  }
  support::attach_textured_pyramids(*planar, 6);
  const Bytes bytes = save(planar);
  ASSERT_FALSE(bytes.empty());
  const MapPtr loaded = load(bytes);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->points.size(), 6u);
  for (const slam::Point& point : loaded->points) EXPECT_TRUE(point.keep) << point.id;
  // A second save works only if the load restored the marks. Had they been lost, the points would
  // count as measured too rarely and the map could not be written again.
  const Bytes again = save(loaded);
  EXPECT_FALSE(again.empty());
  EXPECT_TRUE(load(again));

  // The opposite case: two keyframes see the points of this map, so a load must not mark them.
  // Marked points would escape every later clean-up.
  const MapPtr ring = load(save(small_map()));
  ASSERT_TRUE(ring);
  for (const slam::Point& point : ring->points) EXPECT_FALSE(point.keep) << point.id;
}

// Loading culls keyframes with the mapper's usual limits, here the base text's
// 40 keyframes.
TEST(MapLoader, LoadedMapsAreCulledToTheKeyframeLimit) {
  // The limit of 40 expected below comes from the configuration, so it is put back to the base
  // text first and does not depend on what was set before this test.
  support::ScopedConfig config;
  config.reset_to_base();
  MapPtr saved = support::make_ring_map(45, 600, 60, 9);
  support::attach_textured_pyramids(*saved, 3);
  saved->cleanup();
  const MapPtr map = load(save(saved));
  ASSERT_TRUE(map);
  // 45 keyframes go into the file and the limit is 40, so loading must remove five. The invariants
  // then show that the points and measurements still fit together after the removal.
  EXPECT_EQ(map->cameras.size(), 40u);
  EXPECT_EQ(support::map_invariant_violations(*map), "");
  for (const slam::Camera& camera : map->cameras) {
    // The keyframes that remain must still have their own images after the others are gone.
    ASSERT_TRUE(camera.pyramid);
    EXPECT_EQ(camera.pyramid->levels[0].image.width, 640);
  }
}

// A keyframe taken without an accelerometer reading carries the NaN "no reading"
// mark as gravity; its map must load again, while partly non-finite gravity is damage
// (see the hostile table).
TEST(MapLoader, KeyframeWithoutGravityReadingRoundTrips) {
  MapPtr saved = small_map();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  saved->cameras[1].gravity_acceleration = TooN::makeVector(nan, nan, nan);
  const MapPtr map = load(save(saved));
  ASSERT_TRUE(map);
  // NaN is not equal to itself, so comparing the vectors would fail even for a correct load; each
  // component is tested with isnan instead.
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(map->cameras[1].gravity_acceleration[k]));
  EXPECT_EQ(map->cameras[0].gravity_acceleration, saved->cameras[0].gravity_acceleration);
}

TEST(MapLoader, EveryPrefixOfAFileLoadsAsNull) {
  const Bytes bytes = save(small_map());
  // The whole file must load, or the null results below would say nothing about the cutting. The
  // bound on the size keeps the loop affordable, as its work grows with the square of the length:
  // 8000 bytes already mean about 32 million bytes copied.
  ASSERT_TRUE(load(bytes));
  ASSERT_LT(bytes.size(), 8000u);
  // A null pointer is refused with length 0 and also with a length that claims data; a negative
  // length is refused even when the pointer is valid.
  EXPECT_FALSE(slam::load_map(nullptr, 0));
  EXPECT_FALSE(slam::load_map(nullptr, 10));
  EXPECT_FALSE(slam::load_map(bytes.data(), -1));
  // The last prefix is one byte short of the file, so it lacks only the stop byte that ends the
  // record.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    // Each prefix in a buffer of its own length, so that the sanitizer sees any
    // read beyond it.
    const Bytes prefix(bytes.begin(), bytes.begin() + length);
    EXPECT_FALSE(load(prefix)) << length;
  }
}

// The wire form of a camera record with only fields 2 to 5: no id, fixed flag,
// gravity or virtual flag.
WireBytes camera_without_flags(const corvane::thrift::Camera& c) {
  WireBytes bytes;
  bytes.field(T_STRUCT, 2).append(support::encoded(c.transform));
  bytes.field(T_STRUCT, 3).append(support::encoded(c.camera_model));
  // The list header announces its element type and count ahead of the elements. The count must
  // match the number of records appended, or the decoder would take the bytes of the next field
  // for another measurement.
  bytes.field(T_LIST, 4).list(T_STRUCT, static_cast<int>(c.measurements.size()));
  for (const corvane::thrift::Measurement& m : c.measurements) bytes.append(support::encoded(m));
  bytes.field(T_STRUCT, 5).append(support::encoded(c.level0_image));
  return bytes.stop();
}

TEST(MapLoader, MissingFieldsTakeTheirDefaults) {
  MapPtr saved = small_map();
  // Both flags are true in the saved map, so the false values expected below can only come from
  // the fields being absent.
  saved->cameras[0].fixed = true;
  saved->cameras[1].is_virtual = true;
  corvane::thrift::Map record;
  const Bytes full = save(saved);
  ASSERT_TRUE(slam::decode_map_record(full.data(), static_cast<int>(full.size()), record));

  // Fields in descending order, cameras without their flags, no base frame.
  WireBytes bytes;
  // The keyframes come before the points, so their measurements name points that have not been
  // read yet. Loading can therefore match the two only once the whole record is decoded. The count
  // of 2 is the number of keyframes in small_map().
  bytes.field(T_LIST, 3).list(T_STRUCT, 2);
  for (const corvane::thrift::Camera& c : record.cameras) bytes.append(camera_without_flags(c).bytes());
  bytes.field(T_LIST, 2).list(T_STRUCT, static_cast<int>(record.points.size()));
  for (const corvane::thrift::Point& p : record.points) bytes.append(support::encoded(p));
  bytes.stop();
  const MapPtr map = load(bytes.bytes());
  ASSERT_TRUE(map);
  ASSERT_EQ(map->cameras.size(), 2u);
  for (const slam::Camera& c : map->cameras) {
    EXPECT_FALSE(c.fixed);
    EXPECT_FALSE(c.is_virtual);
    EXPECT_EQ(c.gravity_acceleration, TooN::makeVector(0.0, 0.0, 0.0));
  }
  EXPECT_EQ(map->cameras[1].measurements.size(), saved->cameras[1].measurements.size());
  // Without the field the frame is exactly the identity; no logarithm or exponential is involved,
  // so no tolerance is needed.
  EXPECT_EQ(support::pose_distance(map->base_reference_frame, TooN::SE3<double>()), 0.0);

  // A virtual flag written as false.
  record.cameras[1].is_virtual = false;
  // Here the field is present with the value false, whereas above it was absent. A loader that
  // looked only at whether the field is set would get this one wrong.
  EXPECT_FALSE(load(support::encoded(record))->cameras[1].is_virtual);
}

// A JPEG whose frame header announces another size (the scan data are left as
// they are).
Bytes jpeg_announcing(const Bytes& jpeg, int width, int height) {
  Bytes result = jpeg;
  // The search starts behind the two-byte start marker and looks for FF C0, the baseline frame
  // header. Two length bytes and one precision byte follow the marker, then the height and the
  // width, each with its high byte first: a width of 640 becomes 02 80. The loop's bound keeps the
  // last byte written, i + 8, inside the data.
  for (std::size_t i = 2; i + 8 < result.size(); ++i) {
    if (result[i] == 0xFF && result[i + 1] == 0xC0) {
      result[i + 5] = static_cast<unsigned char>(height >> 8);
      result[i + 6] = static_cast<unsigned char>(height & 0xff);
      result[i + 7] = static_cast<unsigned char>(width >> 8);
      result[i + 8] = static_cast<unsigned char>(width & 0xff);
      return result;
    }
  }
  // ADD_FAILURE records the failure and goes on. The fatal ASSERT and FAIL macros return without a
  // value, so they cannot be used in a function that returns one.
  ADD_FAILURE() << "no baseline frame header";
  return result;
}

// Keeps the stored byte count in step with the data, so that a case fails for the JPEG it puts in
// and not for a wrong count.
void set_image_data(corvane::thrift::Image& image, const Bytes& jpeg) {
  image.data.assign(jpeg.begin(), jpeg.end());
  image.size = static_cast<int>(jpeg.size());
}

// Sets the size in the image record and in the camera model together, because a difference between
// the two is a fault of its own. The JPEG's header is left alone; cases that need all three to
// agree also call jpeg_announcing.
void set_size(corvane::thrift::Camera& c, int width, int height) {
  c.level0_image.w = width;
  c.level0_image.h = height;
  c.camera_model.image_size.x = width;
  c.camera_model.image_size.y = height;
}

Bytes image_data(const corvane::thrift::Camera& c) {
  return Bytes(c.level0_image.data.begin(), c.level0_image.data.end());
}

Bytes colour_jpeg(int width, int height) {
  // Three bytes for each pixel, all equal: the picture looks grey, but the file has three colour
  // components. It is the format that must be refused, not the content.
  const Bytes pixels(static_cast<std::size_t>(width) * height * 3, 120);
  int length = 0;
  unsigned char* jpeg = vision::encode_jpeg_to_memory(width, height, pixels.data(), &length, 75, 2, 0);
  Bytes result(jpeg, jpeg + length);
  // The encoder returns a buffer that the caller owns and releases with free, so the bytes are
  // copied out before it goes.
  std::free(jpeg);
  return result;
}

// Where loading must notice the fault: decoding the bytes, checking the records'
// content before anything is built, checking that the map built holds
// keyframes and measured points (what a save checks), or decoding the keyframe
// images.
enum class Stage { kDecoding, kContent, kHolding, kImages };

// One row of the table: the name appears in failure messages, and the stage is the first one that
// must refuse the bytes. The stages before it must accept them.
struct HostileFile {
  const char* name;
  Stage stage;
  Bytes bytes;
};

// Each file must load as null, and each must also be refused at the stage it names. Without the
// second check, a case could go on passing because of some unrelated fault while the check it was
// written for had stopped working.
TEST(MapLoader, HostileFilesLoadAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Bytes valid = save(small_map());
  corvane::thrift::Map base;
  ASSERT_TRUE(slam::decode_map_record(valid.data(), static_cast<int>(valid.size()), base));
  ASSERT_TRUE(load(valid));
  // The helpers below index the second keyframe, the second point and the second measurement of
  // the first keyframe, so these must exist before any edit runs.
  ASSERT_EQ(base.cameras.size(), 2u);
  ASSERT_GE(base.points.size(), 3u);
  ASSERT_GE(base.cameras[0].measurements.size(), 2u);
  const int w = base.cameras[0].level0_image.w, h = base.cameras[0].level0_image.h;

  using Edit = std::function<void(corvane::thrift::Map&)>;
  // Each case edits its own copy of the valid record, so edits do not add up and a file differs
  // from a loadable one only by the fault it is named after.
  const auto edited = [&](const Edit& edit) {
    corvane::thrift::Map record = base;
    edit(record);
    return support::encoded(record);
  };
  // The reference in the return type is essential: without it the lambda would return a copy, the
  // edit would be lost, and the file would stay valid.
  const auto point = [](corvane::thrift::Map& m) -> corvane::thrift::Point& { return m.points[1]; };
  const auto unmeasured_point = [](int id) {
    corvane::thrift::Point p;
    p.id = id;
    return p;
  };
  const auto camera = [](corvane::thrift::Map& m) -> corvane::thrift::Camera& { return m.cameras[1]; };
  // The second measurement is the one edited, which leaves the first intact as the source for the
  // duplicate case.
  const auto measurement = [](corvane::thrift::Map& m) -> corvane::thrift::Measurement& {
    return m.cameras[0].measurements[1];
  };

  // Files that are no map: what an interrupted copy or a preallocated download
  // leaves (zeros), other kinds of files, and records without content.
  support::Random random(17);
  Bytes zero_then_random(1000);
  for (unsigned char& b : zero_then_random) b = static_cast<unsigned char>(random() & 0xff);
  // A zero byte where a field should begin is Thrift's stop code. The record ends there with no
  // fields, and the random bytes behind it are not read as part of it. Such a file decodes without
  // error and must be refused for holding nothing.
  zero_then_random[0] = 0;
  // The literals are split because a hex escape takes in all the hex digits that follow: "\x18f"
  // would swallow the f of ftyp. The length of 32 is given because the text contains zero bytes.
  const std::string mp4("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom\0\0\0\x08" "free", 32);
  // Handles ASCII text only, adding a zero byte to each character. The byte order decides the
  // stage: big-endian text without a mark starts with 0 and reads as an empty record, while
  // little-endian text starts with 'M', 0x4D, which is no Thrift type code.
  const auto utf16 = [](const std::string& text, bool big_endian, bool mark) {
    Bytes bytes;
    if (mark) bytes = big_endian ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
    for (const char c : text) {
      bytes.push_back(big_endian ? 0 : static_cast<unsigned char>(c));
      bytes.push_back(big_endian ? static_cast<unsigned char>(c) : 0);
    }
    return bytes;
  };
  corvane::thrift::Map empty_record;
  empty_record.id = "m";

  // Some values are picked to get past a weaker check. An id raised by 65536 is unchanged in its
  // low 16 bits: 3 becomes 65539, which cut to 16 bits is 3 again. 1e300 is a finite double but
  // exceeds the largest float, about 3.4e38. 1e200 is finite too, but its square overflows to
  // infinity. The point count of 1 << 30 comes with no points behind it, so it must not be
  // believed before the input is checked.
  const std::vector<HostileFile> cases = {
      // No map in it.
      {"one zero byte", Stage::kHolding, Bytes{0}},
      {"zeros", Stage::kHolding, Bytes(65536, 0)},
      {"zero then random bytes", Stage::kHolding, zero_then_random},
      {"MP4 header", Stage::kHolding, Bytes(mp4.begin(), mp4.end())},
      {"UTF-16 text, little-endian with mark", Stage::kDecoding, utf16("Map of the kitchen", false, true)},
      {"UTF-16 text, big-endian with mark", Stage::kDecoding, utf16("Map of the kitchen", true, true)},
      {"UTF-16 text, big-endian", Stage::kHolding, utf16("Map of the kitchen", true, false)},
      {"UTF-16 text, little-endian", Stage::kDecoding, utf16("Map of the kitchen", false, false)},
      {"empty map record", Stage::kHolding, support::encoded(empty_record)},
      {"keyframes without points", Stage::kHolding, edited([&](corvane::thrift::Map& m) {
         m.points.clear();
         // The measurements have to go along with the points; left in place, they would name
         // missing points and be refused earlier, at the content stage.
         for (corvane::thrift::Camera& c : m.cameras) c.measurements.clear();
       })},
      {"points without keyframes", Stage::kHolding, edited([&](corvane::thrift::Map& m) { m.cameras.clear(); })},
      // Points that no keyframe measures: such a map never tracks, and the
      // kit's own save would refuse it.
      {"keyframes without measurements", Stage::kHolding, edited([&](corvane::thrift::Map& m) {
         for (corvane::thrift::Camera& c : m.cameras) c.measurements.clear();
       })},
      // Thrift errors.
      {"empty", Stage::kDecoding, Bytes()},
      {"negative id length", Stage::kDecoding, WireBytes().field(T_STRING, 1).i32(-1).stop().bytes()},
      {"point count beyond input", Stage::kDecoding, WireBytes().field(T_LIST, 2).list(T_STRUCT, 1 << 30).stop().bytes()},
      {"bad type code", Stage::kDecoding, WireBytes().field(0x42, 2).stop().bytes()},
      {"trailing stop missing", Stage::kDecoding, Bytes(valid.begin(), valid.end() - 1)},
      // Index widths.
      {"more keyframes than 11 bits index", Stage::kDecoding, support::map_with_empty_records(3, slam::Map::kMaxCameras + 1, false)},
      {"more measurements than 16 bits index", Stage::kDecoding, support::map_with_empty_records(4, slam::Camera::kMaxMeasurements + 1, true)},
      {"more points than 16-bit ids", Stage::kDecoding, support::map_with_empty_records(2, slam::Map::kMaxPointIds + 1, false)},
      // Point ids.
      {"negative point id", Stage::kContent, edited([&](corvane::thrift::Map& m) { point(m).id = -2; })},
      {"duplicate point id", Stage::kContent, edited([&](corvane::thrift::Map& m) { point(m).id = m.points[0].id; })},
      {"point id above 65535", Stage::kContent, edited([&](corvane::thrift::Map& m) { point(m).id = 65536; })},
      // The same on an extra point that no measurement names, so that only the
      // id checks can refuse it.
      {"duplicate id of an unmeasured point", Stage::kContent,
       edited([&](corvane::thrift::Map& m) { m.points.push_back(unmeasured_point(m.points[0].id)); })},
      {"unmeasured point id above 65535", Stage::kContent,
       edited([&](corvane::thrift::Map& m) { m.points.push_back(unmeasured_point(65536)); })},
      // Measurements.
      {"measurement of no point", Stage::kContent, edited([&](corvane::thrift::Map& m) { measurement(m).map_point_id = 4000; })},
      {"measurement of point -1", Stage::kContent, edited([&](corvane::thrift::Map& m) { measurement(m).map_point_id = -1; })},
      {"measurement id aliasing a point in 16 bits", Stage::kContent,
       edited([&](corvane::thrift::Map& m) { measurement(m).map_point_id += 65536; })},
      {"measurement of the same point twice", Stage::kContent,
       edited([&](corvane::thrift::Map& m) {
         // The id copied belongs to an existing point, so the only fault is that one keyframe
         // measures it twice.
         measurement(m).map_point_id = m.cameras[0].measurements[0].map_point_id;
       })},
      {"level -1", Stage::kContent, edited([&](corvane::thrift::Map& m) { measurement(m).image_position.level = -1; })},
      {"level 5", Stage::kContent, edited([&](corvane::thrift::Map& m) { measurement(m).image_position.level = 5; })},
      {"NaN measurement x", Stage::kContent, edited([&](corvane::thrift::Map& m) { measurement(m).image_position.x = nan; })},
      {"measurement y beyond float", Stage::kContent, edited([&](corvane::thrift::Map& m) { measurement(m).image_position.y = 1e300; })},
      // Non-finite numbers.
      {"NaN position", Stage::kContent, edited([&](corvane::thrift::Map& m) { point(m).position.y = nan; })},
      {"infinite normal", Stage::kContent, edited([&](corvane::thrift::Map& m) { point(m).__set_normal(corvane::thrift::Vector3()); point(m).normal.x = -inf; })},
      {"NaN translation", Stage::kContent, edited([&](corvane::thrift::Map& m) { camera(m).transform.z = nan; })},
      {"infinite rotation", Stage::kContent, edited([&](corvane::thrift::Map& m) { camera(m).transform.r2 = inf; })},
      {"rotation whose square overflows", Stage::kContent, edited([&](corvane::thrift::Map& m) { camera(m).transform.r1 = 1e200; })},
      {"NaN gravity", Stage::kContent, edited([&](corvane::thrift::Map& m) { camera(m).gravity_acceleration.x = nan; })},
      {"NaN focal length", Stage::kContent, edited([&](corvane::thrift::Map& m) { camera(m).camera_model.focal_adj.y = nan; })},
      {"zero focal length", Stage::kContent, edited([&](corvane::thrift::Map& m) { camera(m).camera_model.focal_adj.x = 0; })},
      {"negative focal length", Stage::kContent, edited([&](corvane::thrift::Map& m) { camera(m).camera_model.focal_adj.y = -40; })},
      {"infinite principal point", Stage::kContent, edited([&](corvane::thrift::Map& m) { camera(m).camera_model.projection_center.x = inf; })},
      {"NaN model size", Stage::kContent, edited([&](corvane::thrift::Map& m) { camera(m).camera_model.image_size.x = nan; })},
      {"NaN base frame", Stage::kContent, edited([&](corvane::thrift::Map& m) { m.base_reference_frame.r3 = nan; })},
      // Image sizes.
      {"zero width", Stage::kContent, edited([&](corvane::thrift::Map& m) { set_size(camera(m), 0, h); })},
      {"negative height", Stage::kContent, edited([&](corvane::thrift::Map& m) { set_size(camera(m), w, -32); })},
      {"oversized width", Stage::kContent, edited([&](corvane::thrift::Map& m) {
         set_size(camera(m), slam::kMaxMapImageSide + 1, h);
         // The JPEG announces the same excessive width as the record and the model, so that no
         // mismatch can refuse the file before the limit does.
         set_image_data(camera(m).level0_image, jpeg_announcing(image_data(camera(m)), slam::kMaxMapImageSide + 1, h));
       })},
      {"image size not the model's", Stage::kContent, edited([&](corvane::thrift::Map& m) { camera(m).camera_model.image_size.x = w + 1; })},
      {"model size beyond int", Stage::kContent, edited([&](corvane::thrift::Map& m) { camera(m).camera_model.image_size.y = 1e12; })},
      {"image record missing", Stage::kContent, edited([&](corvane::thrift::Map& m) { camera(m).level0_image = corvane::thrift::Image(); })},
      {"placeholders of many sizes", Stage::kContent,
       edited([&](corvane::thrift::Map& m) {
         // Both keyframes get the small JPEG of the first under large announced sizes. Each side
         // is within the limit, and record, model and header agree, so neither the side limit nor
         // a mismatch explains the refusal.
         const Bytes jpeg = image_data(m.cameras[0]);
         for (int k = 0; k < 2; ++k) {
           const int side = slam::kMaxMapImageSide - k;
           set_size(m.cameras[k], side, side);
           set_image_data(m.cameras[k].level0_image, jpeg_announcing(jpeg, side, side));
         }
       })},
      // Keyframe images.
      {"image data not a JPEG", Stage::kContent, edited([&](corvane::thrift::Map& m) { set_image_data(camera(m).level0_image, Bytes(400, 7)); })},
      {"image data empty", Stage::kContent, edited([&](corvane::thrift::Map& m) { set_image_data(camera(m).level0_image, Bytes()); })},
      {"colour JPEG", Stage::kContent, edited([&](corvane::thrift::Map& m) { set_image_data(camera(m).level0_image, colour_jpeg(w, h)); })},
      {"JPEG of another size", Stage::kContent, edited([&](corvane::thrift::Map& m) {
         // The record and the model keep 32 rows while the header says 24, a difference that shows
         // without decoding any pixels.
         set_image_data(camera(m).level0_image, jpeg_announcing(image_data(camera(m)), w, h - 8));
       })},
      {"JPEG cut short", Stage::kImages, edited([&](corvane::thrift::Map& m) {
         // Only the end of the scan data is lost. The header is intact and its size is right, so
         // the fault appears only when the image is decoded.
         const Bytes jpeg = image_data(camera(m));
         set_image_data(camera(m).level0_image, Bytes(jpeg.begin(), jpeg.end() - 40));
       })},
      {"JPEG announcing more rows than its data hold", Stage::kImages, edited([&](corvane::thrift::Map& m) {
         // All three sizes agree on 48x64, but the scan data cover 32 rows, so checking the
         // headers is not enough to find the fault.
         set_size(camera(m), w, 2 * h);
         set_image_data(camera(m).level0_image, jpeg_announcing(image_data(camera(m)), w, 2 * h));
       })},
  };
  // After the full load, the stages are run one by one to see where the file fails. For "zeros"
  // the record decodes and a map is built, but it holds nothing. For "JPEG cut short" all three
  // steps succeed, so the null from load can only come from decoding the images.
  for (const HostileFile& c : cases) {
    EXPECT_FALSE(load(c.bytes)) << c.name;
    corvane::thrift::Map record;
    const bool decoded = slam::decode_map_record(c.bytes.data(), static_cast<int>(c.bytes.size()), record);
    EXPECT_EQ(decoded, c.stage != Stage::kDecoding) << c.name;
    if (decoded) {
      // A record that failed to decode may be half filled, so it is not passed on to be built.
      const MapPtr built = slam::map_from_thrift(record);
      EXPECT_EQ(static_cast<bool>(built), c.stage == Stage::kHolding || c.stage == Stage::kImages) << c.name;
      if (built) {
        EXPECT_EQ(slam::holds_keyframes_and_points(*built), c.stage == Stage::kImages) << c.name;
      }
    }
  }
}

}  // namespace
