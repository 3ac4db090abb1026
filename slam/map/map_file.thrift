// Records of a map file. A map file is the binary-protocol encoding of one Map
// record and nothing else: no message envelope, header, magic number or version.
// The field ids and types below are the file format; never renumber or retype a
// field. No field is required; Point.normal is the only optional one (written
// only when its isset flag is set).

namespace cpp corvane.thrift

struct Vector2 {
  1: double x,
  2: double y
}

struct Vector3 {
  1: double x,
  2: double y,
  3: double z
}

// A rigid transform: translation (x, y, z) and rotation vector (r1, r2, r3),
// the rotation axis times the angle in radians.
struct SE3 {
  1: double x,
  2: double y,
  3: double z,
  4: double r1,
  5: double r2,
  6: double r3
}

struct Point {
  1: i32 id,
  2: Vector3 position,
  3: optional Vector3 normal
}

// An image position in the pixel grid of pyramid level `level` (0 to 4).
struct DetectedCorner {
  1: double x,
  2: double y,
  3: i32 level
}

struct Measurement {
  1: i32 map_point_id,
  2: DetectedCorner image_position
}

// A keyframe image; `data` holds a greyscale JPEG of w by h pixels. i8 is the
// signed 8-bit type (wire type code 3, "byte").
struct Image {
  1: i32 w,
  2: i32 h,
  3: i32 size,
  4: bool jpeg,
  5: list<i8> data
}

// Field id 4 is unused.
struct CameraModel {
  1: Vector2 image_size,
  2: Vector2 focal_adj,
  3: Vector2 projection_center,
  5: list<double> distortion_model
}

// One keyframe; `transform` is its pose from world to camera.
struct Camera {
  1: i32 id,
  2: SE3 transform,
  3: CameraModel camera_model,
  4: list<Measurement> measurements,
  5: Image level0_image,
  6: bool fixed,
  7: Vector3 gravity_acceleration,
  8: bool is_virtual
}

// The root record of a map file.
struct Map {
  1: string id,
  2: list<Point> points,
  3: list<Camera> cameras,
  4: bool has_unadjusted_keyframes,
  5: SE3 base_reference_frame
}
