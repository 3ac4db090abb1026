// Conversions between a slam::Map and the records of a map file.
//
// A map file is the Thrift binary encoding of one corvane::thrift::Map record
// (slam/map/map_file.thrift): the points, the keyframes with their measurements,
// camera models and level-0 images as greyscale JPEG (quality 75), and the base
// reference frame. Poses are stored as translation plus rotation vector:
//   saving:  (r1, r2, r3) = ln(R)  (TooN's SO3 logarithm),
//   loading: R = exp(r1, r2, r3)   (Rodrigues' formula), t taken as it is,
// so an all-zero record is the identity.
//
// Map files are outside input. Reading them goes in two steps, both here:
// decode_map_record decodes the bytes with every field held to what the bytes
// and the format allow (map_file_limits), and map_from_thrift checks the
// content and builds the map, returning null for anything a file written by
// save_map cannot hold. Keyframe images are decoded later
// (pyramid_from_map_image), only for the keyframes that loading keeps
// (slam/mapping/map_loader.h).
//
// All functions run on the calling thread and keep no state.
#ifndef ORBWEAVE_SLAM_MAP_MAP_SERIALIZATION_H
#define ORBWEAVE_SLAM_MAP_MAP_SERIALIZATION_H

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include <TooN/se3.h>
#include <boost/shared_ptr.hpp>

#include "slam/map/map.h"
#include "slam/map/map_file_types.h"
#include "slam/map/thrift_codec.h"
#include "vision/file_io.h"

namespace slam {

// Largest keyframe image side a map file may hold (4K video fits).
constexpr int kMaxMapImageSide = 4096;

// Most bytes of JPEG a keyframe image may take: one per pixel of the largest
// image (a camera image at quality 75 takes a fraction of that).
constexpr std::size_t kMaxMapImageBytes = static_cast<std::size_t>(kMaxMapImageSide) * kMaxMapImageSide;

// Longest map id: the id is the path the map was saved to, and no system the
// kit runs on takes a longer path.
constexpr std::size_t kMaxMapIdBytes = 4096;

// Largest map file read: the reader takes the file's length as an int. The
// format itself allows far larger files: the images of 2047 keyframes of 4096 x
// 4096 pixels take 32 GiB at one byte of JPEG per pixel.
constexpr std::size_t kMaxMapFileBytes = INT_MAX;

// What a host is told of a file that holds no map file's content.
constexpr char kNoMapInFile[] = "the file holds no map, or a damaged one";

// What a map file's fields may announce, beside what the file's size can hold:
// the id at most kMaxMapIdBytes, a keyframe image at most kMaxMapImageBytes of
// JPEG, the points, keyframes and measurements of a keyframe at most what the
// map's indexes hold, and no list longer than the longest of these.
const ThriftLimits& map_file_limits();

// Map files for load_file_to_buffer (vision/file_io.h): at most
// kMaxMapFileBytes, and walked field by field (measure_thrift_record under
// map_file_limits) before anything of the file's size is allocated: a field
// that announces more than it may hold, or more than the file holds, refuses
// the file, and only the Map record is read, not bytes after it. So a file of
// any size costs a read of its structure and, when that is sound, of its
// record; a file of zeros is read as its first byte (an empty record).
FileFormat map_file_format();

// Whether a map holds what a map file must hold: at least one keyframe, and
// one point that is not bad and that a keyframe measures. A map without either
// cannot be tracked or relocalized: it is neither saved nor loaded.
bool holds_keyframes_and_points(const Map& map);

// Replaces `bytes` with the map file of `map`, whose Map record carries `id`. The
// map is cleaned up first (Map::cleanup) in a private copy, so that `map` itself
// is left as it is and may be read, or copied by the mapper, meanwhile. Points
// still bad after the clean-up are left out, and so are outlier measurements.
// Returns false, leaving `bytes` empty, for a null map and for one that holds no
// keyframe or no point that a keyframe measures after the clean-up
// (holds_keyframes_and_points): its file would load as nothing. Allocation
// failures propagate as std::bad_alloc, including a failure to compress a
// keyframe image. A given
// `base_reference_frame` is stored in place of the map's own (the frame a host
// has drawn in, which a load gives back).
bool save_map(const boost::shared_ptr<Map>& map, const std::string& id, std::vector<unsigned char>& bytes,
              const TooN::SE3<double>* base_reference_frame = nullptr);

// Fills a default-constructed record from one keyframe: pose, the camera model's
// size, focal lengths and principal point (no distortion), the inlier
// measurements, fixed and virtual flags, gravity, and level 0 of the pyramid as
// a greyscale JPEG. `id` stays 0. A keyframe without a pyramid, or with an
// empty level 0, gets an image record of that size without data (a file holding
// it does not load).
void camera_to_thrift(corvane::thrift::Camera& record, const Camera& camera);

// The pose of an SE3 record (see above).
TooN::SE3<double> se3_from_thrift(const corvane::thrift::SE3& record);

// Adds the point of a record to the map under the record's id (-1: the next free
// id), with the record's normal when its isset flag is set. Throws MapException
// for an id the map cannot take (negative other than -1, in use, above 65535).
void point_from_thrift(const corvane::thrift::Point& record, Map& map);

// Gives the keyframe a new pyramid with the record's image decoded into level 0
// (levels 1 to 4 built from it) and a new thumbnail from level 4. Returns false,
// leaving the keyframe as it was, unless the image data are a whole greyscale
// JPEG of exactly the record's `w` by `h` pixels.
bool pyramid_from_map_image(const corvane::thrift::Camera& record, Camera& camera);

// Decodes a map file's bytes (null allowed when `length` is 0) into `record`.
// Returns false for bytes that are not a complete encoding or whose fields
// announce more than map_file_limits allow, and when memory runs out; `record`
// is then to be discarded.
bool decode_map_record(const unsigned char* data, int length, corvane::thrift::Map& record);

// Steps of loading before culling: a new map with the record's points, its
// keyframes in file order (ids 0, 1, ...; each sharing a zero-filled placeholder
// pyramid per image size, the time stamp taken now, distortion 0), their
// measurements with predicted positions, and the base reference frame. A point
// that fewer than two keyframes measure is marked as kept (Point::keep): a save
// writes no other such point (Map::cleanup drops the rest), so it was kept in
// the map saved, a planar map of an image target's points. Whether the map
// holds keyframes and points is loading's check (slam/mapping/map_loader.h),
// not this one's. Returns null when the content breaks what save_map writes:
//   - a non-finite position, normal, pose, gravity, camera model value or base
//     reference frame, or a focal length that is not positive;
//   - a point id that is negative (other than -1), repeated or above 65535;
//   - a measurement whose point id names no point of the file, whose point
//     another measurement of the same keyframe names already, whose level lies
//     outside 0..4 or whose position does not fit a float;
//   - an image size outside 1..kMaxMapImageSide or different from the camera
//     model's, image data whose JPEG header does not announce one grey
//     component of that size, or image sizes whose placeholders would together
//     hold more pixels than one image of the largest size;
//   - more keyframes than the 11-bit camera index holds.
// Allocation failures propagate.
boost::shared_ptr<Map> map_from_thrift(const corvane::thrift::Map& record);

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAP_MAP_SERIALIZATION_H
