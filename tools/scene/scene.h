// A ground-truth scene for tracking, mapping and relocalization tests: a textured
// floor with textured boxes on it, rendered through the kit's camera model.
//
// Conventions (shared by scene_map.h and sequence.h):
//   - World axes are right-handed, in metres. z points up; the floor is the
//     plane z = 0 and the world origin is the floor's centre. Gravity points
//     along −z.
//   - Poses are TooN::SE3<double> from world to camera, x_c = R·x_w + t; the
//     camera looks along its +z axis with image x to the right and y down.
//   - Gravity in the camera frame is R·(0, 0, −1): a unit vector (units of g)
//     pointing towards the ground, as the kit's device gravity readings are.
//   - Pixels are level-0 pixels of a vision::CameraModel, centred on integer
//     coordinates.
//
// The standard scene (standard_scene()) is a 4 m x 4 m floor of four photograph
// tiles and three boxes 0.3 to 0.6 m tall faced with crops of photographs (the
// skimage samples of support::load_photo), meant to be seen from 1.2 to 1.6 m
// above the floor. Textures are about one pixel per texel at that distance with
// scene_camera(640, 480). Every plane is seen from one side only (the floor from
// above, box faces from outside, walls from inside the room), which scene
// rendering uses to skip the planes facing away.
//
// The table scene (table_scene()) is a room of 4 m x 4 m with the standard
// scene's floor, walls 2 m high papered with further photographs, and a table
// in the middle (a top of 1.0 m x 0.7 m, 0.75 m above the floor on four legs,
// faced with photographs) with four photograph-faced boxes standing on its
// top: two levels of texture, the table top and the floor around and under
// it, for a camera walking around the table at 1.5 m.
//
// The slope scenes (slope_scene(degrees)) are the table scene's room (the
// wall behind the desk showing another photograph than the board's) with a
// desk in the middle (a top of 1.6 m x 1.2 m, 0.75 m above the floor, its
// long side along x) and on it a board of 1.3 m x 1.0 m faced with skimage's
// motorcycle, its lower edge lying across the desk 0.1 m from the desk's near
// edge (y = −0.6) and the board rising away from it (towards +y) by the given
// slope: one textured surface, tilted against gravity, that fills most of the
// view of a camera in front of the desk.
#ifndef ORBWEAVE_TOOLS_SCENE_SCENE_H
#define ORBWEAVE_TOOLS_SCENE_SCENE_H

#include <string>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/shared_ptr.hpp>

#include "tools/scene/render.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"

namespace support {

class Scene {
 public:
  // Pixels that see no plane.
  static const unsigned char kBackground = 96;

  // Adds a square floor tile of `size` metres centred at (x, y, 0).
  void add_floor_tile(const TexturePtr& texture, double x, double y, double size);
  // Adds a rectangle of `width` metres along the unit vector `x_axis` (the
  // texture's rows) and the texture's height in proportion along the unit
  // vector `y_axis` (its columns), centred at `centre`, seen from the side of
  // x_axis × y_axis; the texture's outer texel centres lie on its edges.
  void add_rectangle(const TexturePtr& texture, const TooN::Vector<3>& centre, const TooN::Vector<3>& x_axis,
                     const TooN::Vector<3>& y_axis, double width);
  // Adds the four sides and the top of a box standing on a horizontal surface
  // `base_height` metres above the floor (0: on the floor): base centre (x, y),
  // width along the direction `yaw` (radians from the x axis), depth across it,
  // height up; its faces are cut from `textures` in turn (texels of
  // `texel_size` metres, crops starting at successive offsets).
  void add_box(const std::vector<TexturePtr>& textures, double x, double y, double width, double depth,
               double height, double yaw, double texel_size, double base_height = 0);

  // The plane hit by the pixel's ray and its world point, with the plane's
  // outward normal (towards the side it is seen from). False when the ray hits
  // nothing.
  bool point_at(const TooN::SE3<double>& pose, const vision::CameraModel& camera, const TooN::Vector<2>& pixel,
                TooN::Vector<3>& point, TooN::Vector<3>& normal, int& plane) const;

  // Renders the planes facing the camera into `image` (its own size).
  void render(const TooN::SE3<double>& pose, const vision::CameraModel& camera,
              vision::ImageSlice<unsigned char>& image) const;

  std::vector<TexturedPlane> planes;
  std::vector<TooN::Vector<3> > outward_normals;  // one per plane
};

// The standard scene, built once per process.
const Scene& standard_scene();

// The standard scene's floor alone (its four photograph tiles, no boxes): the
// scene of the sample's default session, built once per process.
const Scene& floor_scene();

// The table scene (above), built once per process.
const Scene& table_scene();

// The board of a slope scene: its centre, its normal on the side it is seen
// from (up and towards −y), and its axis across the slope (+x).
struct SlopeBoard {
  TooN::Vector<3> centre;
  TooN::Vector<3> normal;
  TooN::Vector<3> x_axis;
};
SlopeBoard slope_board(int degrees);

// The slope scene of a board `degrees` (0 to 80) above level, built once per
// slope and process. Throws std::invalid_argument for another slope.
const Scene& slope_scene(int degrees);

// The surface scenes (surface_scene(key)): the slope scenes' room and desk
// with one board and a few things on the desk, all drawn at random from the
// key, a slot of the surface family (1 to kSurfaceSlots) and a seed; another
// seed draws another scene. Drawn (surface_draw()):
//   - the board's slope, 0 to 60 degrees above level, rising away from the
//     camera, uniform within the slot's own tenth of that range (slot k:
//     6·(k − 1) to 6·k degrees), so that the slots together cover it; its
//     turn about the vertical, within ±12 degrees;
//   - its size: 0.45 to 1.3 m across and 0.4 to 1.0 m up the slope;
//   - its place: on the desk (three in four), its lower edge across the desk
//     0.02 to 0.32 m behind the desk's near edge at a random offset to the
//     side, the board within the desk's width and the level desk top around
//     it; or on the floor in front of the desk, its upper edge at least 5 cm
//     before the desk's near edge; the board 5 mm thick, its face above the
//     surface it lies on;
//   - its photograph: one of six skimage photographs (kSurfacePhotos), the
//     largest block of it in the board's proportions, centred;
//   - zero to three boxes on the desk, 8 to 25 cm across and 4 to 25 cm tall,
//     turned by up to ±0.5 rad, their places drawn until none intersects the
//     board's outline on the desk (with 3 cm to spare) or another box.
constexpr int kSurfaceSlots = 10;
struct SurfaceSceneKey {
  int slot = 1;
  unsigned seed = 1;
};
// A box on the desk: base centre, width along the direction `yaw` (radians
// from +x), depth across it, height.
struct SurfaceBox {
  double x = 0, y = 0, width = 0, depth = 0, height = 0, yaw = 0;
};
// What a surface scene's key draws.
struct SurfaceDraw {
  double slope_degrees = 0;
  double yaw_degrees = 0;     // the board's turn about the vertical, anticlockwise from above
  double width = 0;           // across the slope, metres
  double length = 0;          // up the slope, metres
  bool on_floor = false;      // otherwise on the desk
  std::string photo;          // the board's photograph (a support::load_photo name)
  std::vector<SurfaceBox> boxes;
  // The board's face: its centre, its normal (up and towards the camera's
  // side) and its axis across the slope; and the middle of its lower edge.
  SlopeBoard board;
  TooN::Vector<3> lower_edge = TooN::Zeros;
};
// Throws std::invalid_argument for a slot out of range.
SurfaceDraw surface_draw(const SurfaceSceneKey& key);
// A short account of the draw: "slope 37.2, yaw -5, board 0.92 x 0.61 m on
// the desk, chelsea, 2 boxes".
std::string describe(const SurfaceDraw& draw);
// A plane of a scene that a world frame may sit on: a point of it and its
// normal on the side it is seen from; `plane` is its index in the scene's
// planes where it is one of them (the board, a box's faces), −1 otherwise.
struct RealSurface {
  std::string name;
  TooN::Vector<3> point;
  TooN::Vector<3> normal;
  int plane = -1;
};
// The surface scene, built once per key and process; fills `surfaces`, when
// given, with its flat surfaces (floor, desk top, walls, board, box tops and
// sides).
// Throws std::invalid_argument for a slot out of range.
const Scene& surface_scene(const SurfaceSceneKey& key, std::vector<RealSurface>* surfaces = nullptr);

// (0, 0, 1).
TooN::Vector<3> world_up();
// R·(0, 0, −1): gravity in the camera frame, in units of g.
TooN::Vector<3> gravity_in_camera(const TooN::SE3<double>& pose);

// A pinhole camera of width x height pixels with the field of view of
// support::test_camera_model(): focal length 500·width/640, principal point at
// the image centre.
vision::CameraModel scene_camera(int width = 640, int height = 480);

// The camera model the kit runs with on the device of that machine name for
// video of width x height pixels: the built-in configuration of the device
// (base text, then the device's texts, as a context's creation loads them) and
// the focus value 0 that every frame carries. The global configuration is left
// as it was.
vision::CameraModel device_camera(const std::string& device, int width, int height);

// The level camera at `eye` looking at `target` (image x horizontal).
TooN::SE3<double> scene_look_at(const TooN::Vector<3>& eye, const TooN::Vector<3>& target);

// A view of the standard scene from `height` metres above the floor and `distance`
// metres (horizontally) from the floor's centre, in the direction `azimuth`
// (radians from the x axis), looking at the floor's centre.
TooN::SE3<double> scene_view(double azimuth, double height = 1.4, double distance = 1.8);

// A new pyramid (no border) of the scene rendered from the pose.
boost::shared_ptr<SIFT::Pyramid> render_pyramid(const Scene& scene, const TooN::SE3<double>& pose,
                                                const vision::CameraModel& camera);
// A new pyramid of a width x height image of one grey value (a covered lens).
boost::shared_ptr<SIFT::Pyramid> uniform_pyramid(int width, int height, unsigned char value);

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_SCENE_H
