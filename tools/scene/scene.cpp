#include "tools/scene/scene.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/make_shared.hpp>

#include "config/builtin_config.h"
#include "tools/scene/photo.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/synthetic_world.h"

namespace support {

namespace {

// A width x height block of `photo` from (left, top), wrapping around its edges
// when the block is larger or runs past them.
TexturePtr crop(const TexturePtr& photo, int left, int top, int width, int height) {
  TexturePtr result = boost::make_shared<vision::Image<unsigned char> >(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      (*result)(x, y) = (*photo)((left + x) % photo->width, (top + y) % photo->height);
  return result;
}

// The largest square block of the photo, centred.
TexturePtr square(const TexturePtr& photo) {
  const int side = std::min(photo->width, photo->height);
  return crop(photo, (photo->width - side) / 2, (photo->height - side) / 2, side, side);
}

// The 4 m x 4 m floor: four photograph tiles of 2 m.
void add_standard_floor(Scene& scene) {
  const double kTile = 2.0;
  scene.add_floor_tile(square(load_photo("gravel.png")), -1, -1, kTile);
  scene.add_floor_tile(square(load_photo("astronaut.png")), 1, -1, kTile);
  scene.add_floor_tile(square(load_photo("grass.png")), -1, 1, kTile);
  scene.add_floor_tile(square(load_photo("motorcycle_left.png")), 1, 1, kTile);
}

Scene build_standard_scene() {
  Scene scene;
  add_standard_floor(scene);

  const std::vector<TexturePtr> faces = {load_photo("coffee.png"), load_photo("chelsea.png"),
                                         load_photo("camera.png"), load_photo("astronaut.png"),
                                         load_photo("motorcycle_left.png")};
  const double kTexel = 0.003;
  scene.add_box(faces, -0.55, 0.45, 0.6, 0.5, 0.45, 0.3, kTexel);
  scene.add_box({faces[1], faces[4], faces[0], faces[2], faces[3]}, 0.65, 0.25, 0.5, 0.45, 0.3, -0.25, kTexel);
  scene.add_box({faces[2], faces[3], faces[4], faces[0], faces[1]}, 0.05, -0.65, 0.4, 0.55, 0.6, 0.8, kTexel);
  return scene;
}

// The table scene's walls: two photographs each, the walls at x = 2, y = 2,
// x = −2 and y = −2 in turn.
const std::vector<std::string> kRoomPhotos = {"brick.png", "ihc.png",  "coins.png",   "motorcycle_right.png",
                                              "page.png",  "text.png", "chelsea.png", "camera.png"};

// The standard floor with walls of two 2 m tiles each around it, 2 m high,
// papered with the photographs and seen from inside.
void add_room(Scene& scene, const std::vector<std::string>& wall_photos) {
  add_standard_floor(scene);
  const double kHalf = 2.0, kWallHeight = 2.0;
  const TooN::Vector<3> up = world_up();
  for (int wall = 0; wall < 4; ++wall) {
    const double angle = wall * M_PI / 2;
    // The wall's inward normal, and its direction along the wall, which keeps
    // the inward normal on the side the tiles are seen from.
    const TooN::Vector<3> inward = TooN::makeVector(-std::cos(angle), -std::sin(angle), 0.0);
    const TooN::Vector<3> along = TooN::makeVector(-std::sin(angle), std::cos(angle), 0.0);
    for (int tile = 0; tile < 2; ++tile) {
      const TooN::Vector<3> centre = -kHalf * inward + (tile - 0.5) * kWallHeight * along + 0.5 * kWallHeight * up;
      scene.add_rectangle(square(load_photo(wall_photos[2 * wall + tile])), centre, along, -up, kWallHeight);
    }
  }
}

// The table scene's room, table and the things on the table.
Scene build_table_scene() {
  Scene scene;
  add_room(scene, kRoomPhotos);

  // The table: a top of 1.0 m x 0.7 m, 4 cm thick and 0.75 m above the
  // floor, its long side along x, on four legs 5 cm square, which leave the
  // floor under it in view.
  const double kTableHeight = 0.75, kTopThickness = 0.04;
  const std::vector<TexturePtr> table = {load_photo("chelsea.png"), load_photo("camera.png"),
                                         load_photo("motorcycle_left.png"), load_photo("astronaut.png"),
                                         load_photo("coffee.png")};
  scene.add_box(table, 0, 0, 1.0, 0.7, kTopThickness, 0, 0.002, kTableHeight - kTopThickness);
  for (int leg = 0; leg < 4; ++leg) {
    scene.add_box(table, leg & 1 ? 0.44 : -0.44, leg & 2 ? 0.29 : -0.29, 0.05, 0.05, kTableHeight - kTopThickness,
                  0, 0.002);
  }

  // Things standing on it, of a few sizes and turned a little.
  const std::vector<TexturePtr> things = {load_photo("astronaut.png"), load_photo("coins.png"),
                                          load_photo("camera.png"), load_photo("chelsea.png"),
                                          load_photo("ihc.png")};
  const double kTexel = 0.002;
  scene.add_box(things, -0.32, 0.14, 0.26, 0.18, 0.30, 0.35, kTexel, kTableHeight);
  scene.add_box({things[2], things[4], things[0], things[1], things[3]}, 0.36, -0.12, 0.22, 0.22, 0.16, -0.5,
                kTexel, kTableHeight);
  scene.add_box({things[3], things[1], things[4], things[2], things[0]}, 0.08, -0.24, 0.30, 0.12, 0.22, 0.15,
                kTexel, kTableHeight);
  scene.add_box({things[1], things[0], things[3], things[4], things[2]}, 0.30, 0.24, 0.14, 0.14, 0.10, 0.9,
                kTexel, kTableHeight);
  return scene;
}

// The slope scenes' desk: its top's height and its near edge.
const double kDeskHeight = 0.75;
const double kDeskNearEdge = -0.6;
// The board: 1.3 m x 1.0 m, its lower edge 0.1 m behind the desk's near edge.
const double kBoardWidth = 1.3, kBoardLength = 1.0;
const double kBoardLowerEdge = kDeskNearEdge + 0.1;

// The slope scenes' room and desk: the table scene's room, the wall behind the
// desk showing the cameraman (as the wall behind the camera does), and a desk
// top of 1.6 m x 1.2 m, 4 cm thick, on four legs.
Scene slope_room_and_desk() {
  std::vector<std::string> walls = kRoomPhotos;
  walls[3] = "camera.png";
  Scene scene;
  add_room(scene, walls);
  const double kTopThickness = 0.04;
  const std::vector<TexturePtr> desk = {load_photo("coffee.png"), load_photo("ihc.png"), load_photo("coins.png"),
                                        load_photo("chelsea.png"), load_photo("gravel.png")};
  scene.add_box(desk, 0, 0, 1.6, 1.2, kTopThickness, 0, 0.002, kDeskHeight - kTopThickness);
  for (int leg = 0; leg < 4; ++leg)
    scene.add_box(desk, leg & 1 ? 0.75 : -0.75, leg & 2 ? 0.55 : -0.55, 0.05, 0.05, kDeskHeight - kTopThickness, 0,
                  0.002);
  return scene;
}

Scene build_slope_scene(int degrees) {
  Scene scene = slope_room_and_desk();
  // The board: a photograph at 2 mm per texel, 651 x 501 texels from the
  // middle of skimage's motorcycle (741 x 500, its last row repeated), its
  // rows across the slope.
  const SlopeBoard board = slope_board(degrees);
  const TexturePtr photo = load_photo("motorcycle_right.png");
  const TexturePtr face = crop(photo, (photo->width - 651) / 2, 0, 651, 501);
  for (int x = 0; x < face->width; ++x) (*face)(x, 500) = (*face)(x, 499);
  scene.add_rectangle(face, board.centre, board.x_axis, board.normal ^ board.x_axis, kBoardWidth);
  return scene;
}

// The photographs a surface scene's board may show.
const char* const kSurfacePhotos[] = {"motorcycle_right.png", "astronaut.png", "chelsea.png",
                                      "coffee.png",           "brick.png",     "motorcycle_left.png"};
// The desk's half width and half depth.
const double kDeskHalfWidth = 0.8, kDeskHalfDepth = 0.6;
// A board's thickness: its face lies this far above the surface it lies on.
const double kBoardThickness = 0.005;

// The distance of (x, y) from the board's outline on the desk or floor (0
// inside it).
double distance_from_outline(const SurfaceDraw& draw, double x, double y) {
  const double slope = draw.slope_degrees * M_PI / 180;
  const TooN::Vector<3>& x_axis = draw.board.x_axis;
  const TooN::Vector<3> rising = TooN::makeVector(-x_axis[1], x_axis[0], 0.0);
  const TooN::Vector<3> offset = TooN::makeVector(x, y, draw.lower_edge[2]) - draw.lower_edge;
  const double a = std::fabs(offset * x_axis) - 0.5 * draw.width;
  const double b = offset * rising;
  const double along = std::max({-b, b - draw.length * std::cos(slope), 0.0});
  return std::hypot(std::max(a, 0.0), along);
}

// The surface scenes: the slope scenes' room and desk, the drawn board and
// boxes.
Scene build_surface_scene(const SurfaceSceneKey& key, std::vector<RealSurface>& surfaces) {
  const SurfaceDraw draw = surface_draw(key);
  Scene scene = slope_room_and_desk();
  const TooN::Vector<3> up = world_up();
  surfaces.push_back(RealSurface{"floor", TooN::makeVector(0.0, 0.0, 0.0), up});
  surfaces.push_back(RealSurface{"desk", TooN::makeVector(0.0, 0.0, kDeskHeight), up});
  for (int wall = 0; wall < 4; ++wall) {
    const double angle = wall * M_PI / 2;
    const TooN::Vector<3> inward = TooN::makeVector(-std::cos(angle), -std::sin(angle), 0.0);
    surfaces.push_back(RealSurface{"wall", -2.0 * inward, inward});
  }
  // The largest block of the photograph in the board's proportions, its rows
  // across the slope, seen from the side of the board's normal.
  const TexturePtr photo = load_photo(draw.photo);
  int columns = photo->width;
  int rows = static_cast<int>(std::lround(columns * draw.length / draw.width));
  if (rows > photo->height) {
    rows = photo->height;
    columns = static_cast<int>(std::lround(rows * draw.width / draw.length));
  }
  const TexturePtr face = crop(photo, (photo->width - columns) / 2, (photo->height - rows) / 2, columns, rows);
  const SlopeBoard& board = draw.board;
  scene.add_rectangle(face, board.centre, board.x_axis, board.normal ^ board.x_axis, draw.width);
  surfaces.push_back(RealSurface{"board", board.centre, board.normal, static_cast<int>(scene.planes.size()) - 1});

  const std::vector<TexturePtr> things = {load_photo("astronaut.png"), load_photo("coins.png"),
                                          load_photo("camera.png"), load_photo("chelsea.png"), load_photo("ihc.png")};
  for (std::size_t i = 0; i < draw.boxes.size(); ++i) {
    const SurfaceBox& box = draw.boxes[i];
    const std::vector<TexturePtr> faces = {things[i % 5], things[(i + 2) % 5], things[(i + 4) % 5],
                                           things[(i + 1) % 5], things[(i + 3) % 5]};
    const std::size_t first_face = scene.planes.size();
    scene.add_box(faces, box.x, box.y, box.width, box.depth, box.height, box.yaw, 0.002, kDeskHeight);
    // Its top and its four upright sides, as add_box laid them out.
    for (std::size_t k = first_face; k < scene.planes.size(); ++k) {
      const bool top = scene.outward_normals[k] * up > 0.5;
      surfaces.push_back(RealSurface{top ? "box-top" : "box-side", scene.planes[k].origin, scene.outward_normals[k],
                                     static_cast<int>(k)});
    }
  }
  return scene;
}

}  // namespace

SlopeBoard slope_board(int degrees) {
  if (degrees < 0 || degrees > 80) throw std::invalid_argument("a slope scene's board slopes by 0 to 80 degrees");
  const double slope = degrees * M_PI / 180;
  // Up the slope, away from a camera in front of the desk.
  const TooN::Vector<3> rising = TooN::makeVector(0.0, std::cos(slope), std::sin(slope));
  SlopeBoard board;
  board.x_axis = TooN::makeVector(1.0, 0.0, 0.0);
  board.normal = TooN::makeVector(0.0, -std::sin(slope), std::cos(slope));
  board.centre = TooN::makeVector(0.0, kBoardLowerEdge, kDeskHeight) + 0.5 * kBoardLength * rising;
  return board;
}

const Scene& slope_scene(int degrees) {
  slope_board(degrees);  // refuses a slope out of range
  static std::mutex lock;
  static std::map<int, std::unique_ptr<Scene> > scenes;
  const std::lock_guard<std::mutex> hold(lock);
  std::unique_ptr<Scene>& scene = scenes[degrees];
  if (!scene) scene.reset(new Scene(build_slope_scene(degrees)));
  return *scene;
}

void Scene::add_rectangle(const TexturePtr& texture, const TooN::Vector<3>& centre, const TooN::Vector<3>& x_axis,
                          const TooN::Vector<3>& y_axis, double width) {
  planes.push_back(TexturedPlane::centred(texture, centre, x_axis, y_axis, width / (texture->width - 1)));
  outward_normals.push_back(x_axis ^ y_axis);
}

void Scene::add_floor_tile(const TexturePtr& texture, double x, double y, double size) {
  add_rectangle(texture, TooN::makeVector(x, y, 0.0), TooN::makeVector(1.0, 0.0, 0.0),
                TooN::makeVector(0.0, 1.0, 0.0), size);
}

void Scene::add_box(const std::vector<TexturePtr>& textures, double x, double y, double width, double depth,
                    double height, double yaw, double texel_size, double base_height) {
  const TooN::Vector<3> base = TooN::makeVector(x, y, base_height);
  const TooN::Vector<3> along = TooN::makeVector(std::cos(yaw), std::sin(yaw), 0.0);
  const TooN::Vector<3> across = TooN::makeVector(-std::sin(yaw), std::cos(yaw), 0.0);
  const TooN::Vector<3> up = world_up();
  struct Face {
    TooN::Vector<3> centre, x_axis, y_axis, normal;
    double width, height;
  } const sides[] = {
      {base + 0.5 * width * along + 0.5 * height * up, across, -up, along, depth, height},
      {base - 0.5 * width * along + 0.5 * height * up, -across, -up, -along, depth, height},
      {base + 0.5 * depth * across + 0.5 * height * up, -along, -up, across, width, height},
      {base - 0.5 * depth * across + 0.5 * height * up, along, -up, -across, width, height},
      {base + height * up, along, across, up, width, depth},
  };
  int k = 0;
  for (const Face& face : sides) {
    const TexturePtr& photo = textures[k % textures.size()];
    const int w = static_cast<int>(std::lround(face.width / texel_size)) + 1;
    const int h = static_cast<int>(std::lround(face.height / texel_size)) + 1;
    const TexturePtr texture = crop(photo, 37 * k % photo->width, 53 * k % photo->height, w, h);
    planes.push_back(TexturedPlane::centred(texture, face.centre, face.x_axis, face.y_axis, texel_size));
    outward_normals.push_back(face.normal);
    ++k;
  }
}

bool Scene::point_at(const TooN::SE3<double>& pose, const vision::CameraModel& camera,
                     const TooN::Vector<2>& pixel, TooN::Vector<3>& point, TooN::Vector<3>& normal,
                     int& plane) const {
  if (!world_point_at(planes, pose, camera, pixel, point, &plane)) return false;
  normal = outward_normals[plane];
  return true;
}

void Scene::render(const TooN::SE3<double>& pose, const vision::CameraModel& camera,
                   vision::ImageSlice<unsigned char>& image) const {
  const TooN::Vector<3> centre = -(pose.get_rotation().inverse() * pose.get_translation());
  std::vector<TexturedPlane> facing;
  facing.reserve(planes.size());
  for (size_t i = 0; i < planes.size(); ++i)
    if ((centre - planes[i].origin) * outward_normals[i] > 0) facing.push_back(planes[i]);
  RenderOptions options;
  options.background = kBackground;
  support::render(facing, pose, camera, image, options);
}

const Scene& standard_scene() {
  static const Scene scene = build_standard_scene();
  return scene;
}

const Scene& table_scene() {
  static const Scene scene = build_table_scene();
  return scene;
}

const Scene& floor_scene() {
  static const Scene scene = [] {
    Scene floor;
    add_standard_floor(floor);
    return floor;
  }();
  return scene;
}

TooN::Vector<3> world_up() { return TooN::makeVector(0.0, 0.0, 1.0); }

TooN::Vector<3> gravity_in_camera(const TooN::SE3<double>& pose) { return pose.get_rotation() * -world_up(); }

vision::CameraModel scene_camera(int width, int height) {
  const double f = 500.0 * width / 640.0;
  return vision::CameraModel(width, height, f, f, 0.5 * (width - 1), 0.5 * (height - 1), 0.0);
}

vision::CameraModel device_camera(const std::string& device, int width, int height) {
  const ScopedConfig restore;
  slam::clear_config_loaded_flag();
  orbweave_init_config(device.c_str());
  vision::CameraModelFactory factory(width, height);
  const vision::CameraModel camera = factory.get_model(0);
  // The next context's creation loads its own device's configuration again.
  slam::clear_config_loaded_flag();
  return camera;
}

TooN::SE3<double> scene_look_at(const TooN::Vector<3>& eye, const TooN::Vector<3>& target) {
  return look_at(eye, target, world_up());
}

TooN::SE3<double> scene_view(double azimuth, double height, double distance) {
  return scene_look_at(TooN::makeVector(distance * std::cos(azimuth), distance * std::sin(azimuth), height),
                       TooN::Zeros);
}

boost::shared_ptr<SIFT::Pyramid> render_pyramid(const Scene& scene, const TooN::SE3<double>& pose,
                                                const vision::CameraModel& camera) {
  vision::Image<unsigned char> image(static_cast<int>(camera.width), static_cast<int>(camera.height));
  scene.render(pose, camera, image);
  boost::shared_ptr<SIFT::Pyramid> pyramid = boost::make_shared<SIFT::Pyramid>();
  pyramid->set_image(image);
  return pyramid;
}

boost::shared_ptr<SIFT::Pyramid> uniform_pyramid(int width, int height, unsigned char value) {
  vision::Image<unsigned char> image(width, height);
  for (int y = 0; y < height; ++y) std::fill(image.row(y), image.row(y) + width, value);
  boost::shared_ptr<SIFT::Pyramid> pyramid = boost::make_shared<SIFT::Pyramid>();
  pyramid->set_image(image);
  return pyramid;
}

SurfaceDraw surface_draw(const SurfaceSceneKey& key) {
  if (key.slot < 1 || key.slot > kSurfaceSlots)
    throw std::invalid_argument("a surface scene's slot is 1 to " + std::to_string(kSurfaceSlots));
  std::seed_seq seeds = {static_cast<unsigned>(key.slot), key.seed, 0x5eedu};
  std::mt19937 random(seeds);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto between = [&](double low, double high) { return low + (high - low) * unit(random); };
  SurfaceDraw draw;
  const double band = 60.0 / kSurfaceSlots;
  draw.slope_degrees = between(band * (key.slot - 1), band * key.slot);
  draw.yaw_degrees = between(-12, 12);
  draw.width = between(0.45, 1.3);
  draw.length = between(0.4, 1.0);
  draw.on_floor = unit(random) < 0.25;
  draw.photo = kSurfacePhotos[std::min<int>(5, static_cast<int>(6 * unit(random)))];

  const double slope = draw.slope_degrees * M_PI / 180, yaw = draw.yaw_degrees * M_PI / 180;
  const TooN::Vector<3> x_axis = TooN::makeVector(std::cos(yaw), std::sin(yaw), 0.0);
  const TooN::Vector<3> level_rising = TooN::makeVector(-std::sin(yaw), std::cos(yaw), 0.0);
  const TooN::Vector<3> rising = std::cos(slope) * level_rising + std::sin(slope) * world_up();
  const double half_across = 0.5 * draw.width * std::fabs(std::cos(yaw));
  const double half_deep = 0.5 * draw.width * std::fabs(std::sin(yaw));
  const double depth = draw.length * std::cos(slope);  // of its outline, along level_rising
  double x, y, z;
  if (draw.on_floor) {
    // In front of the desk: the outline's far corners 5 cm before its near
    // edge, the lower edge up to 0.3 m further towards the camera.
    const double far = -kDeskHalfDepth - 0.05 - depth * std::cos(yaw) - half_deep;
    y = between(far - 0.3, far);
    x = between(-0.4, 0.4);
    z = kBoardThickness;
  } else {
    // The lower corners on the desk, 2 cm inside its edges; the lower edge
    // up to 0.3 m further back (not so far that a level board leaves the
    // desk at the back).
    const double near = -kDeskHalfDepth + 0.02 + half_deep;
    const double back = std::max(near, std::min(near + 0.3, kDeskHalfDepth - depth));
    y = between(near, back);
    const double side = std::max(0.0, kDeskHalfWidth - 0.02 - half_across);
    x = between(-side, side);
    z = kDeskHeight + kBoardThickness;
  }
  draw.lower_edge = TooN::makeVector(x, y, z);
  draw.board.x_axis = x_axis;
  draw.board.normal = x_axis ^ rising;
  draw.board.centre = draw.lower_edge + 0.5 * draw.length * rising;

  // The boxes on the desk, placed until none is in the way of the board or
  // of another box (their footprints' circumscribed circles, 3 cm apart).
  const int count = std::min(3, static_cast<int>(4 * unit(random)));
  std::vector<double> radii;
  for (int i = 0; i < count; ++i) {
    SurfaceBox box;
    box.width = between(0.08, 0.25);
    box.depth = between(0.08, 0.2);
    box.height = between(0.04, 0.25);
    box.yaw = between(-0.5, 0.5);
    const double radius = 0.5 * std::hypot(box.width, box.depth);
    for (int attempt = 0; attempt < 50; ++attempt) {
      box.x = between(-kDeskHalfWidth + radius, kDeskHalfWidth - radius);
      box.y = between(-kDeskHalfDepth + radius, kDeskHalfDepth - radius);
      bool clear = draw.on_floor || distance_from_outline(draw, box.x, box.y) > radius + 0.03;
      for (std::size_t j = 0; clear && j < draw.boxes.size(); ++j)
        clear = std::hypot(box.x - draw.boxes[j].x, box.y - draw.boxes[j].y) > radius + radii[j] + 0.03;
      if (!clear) continue;
      draw.boxes.push_back(box);
      radii.push_back(radius);
      break;
    }
  }
  return draw;
}

std::string describe(const SurfaceDraw& draw) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << "slope " << draw.slope_degrees << ", yaw " << std::setprecision(0)
       << draw.yaw_degrees << ", board " << std::setprecision(2) << draw.width << " x " << draw.length << " m on the "
       << (draw.on_floor ? "floor" : "desk") << ", " << draw.photo.substr(0, draw.photo.rfind('.')) << ", "
       << draw.boxes.size() << (draw.boxes.size() == 1 ? " box" : " boxes");
  return text.str();
}

const Scene& surface_scene(const SurfaceSceneKey& key, std::vector<RealSurface>* surfaces) {
  surface_draw(key);  // refuses a slot out of range
  static std::mutex lock;
  static std::map<std::pair<int, unsigned>, std::pair<std::unique_ptr<Scene>, std::vector<RealSurface> > > scenes;
  const std::lock_guard<std::mutex> hold(lock);
  auto& entry = scenes[std::make_pair(key.slot, key.seed)];
  if (!entry.first) entry.first.reset(new Scene(build_surface_scene(key, entry.second)));
  if (surfaces) *surfaces = entry.second;
  return *entry.first;
}

}  // namespace support
