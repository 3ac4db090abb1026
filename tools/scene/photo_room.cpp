/*
 * Papers the inside of a box with tiles cut from photographs and ray-casts it into grey frames.
 * render_photo_room() joins the parts: planes, pose and camera go to render(). Texel size and
 * focal length both follow the frame width, so photo_room() and photo_room_camera() need the same
 * one. The side at z = -4 has no plane; rays leaving there show the background.
 */
#include "tools/scene/photo_room.h"

#include <algorithm>
#include <cmath>

#include <boost/make_shared.hpp>

#include "tools/scene/photo.h"
#include "tools/scene/synthetic_world.h"

namespace support {

namespace {

using TooN::makeVector;

// Photographs must be at least this large: mosaic() copies whole cells without wrapping, and a
// smaller one would make its crop offsets negative.
const int kCellWidth = 400, kCellHeight = 300;
const double kRoomHalfWidth = 4.0, kRoomHalfDepth = 4.0, kCeiling = -1.5, kFloor = 1.5;

// A columns x rows mosaic of centre crops of the photographs, cycling through
// them from `first`.
TexturePtr mosaic(const std::vector<TexturePtr>& photos, int columns, int rows, int first) {
  TexturePtr result = boost::make_shared<vision::Image<unsigned char>>(columns * kCellWidth, rows * kCellHeight);
  for (int row = 0; row < rows; ++row)
    for (int column = 0; column < columns; ++column) {
      // Row by row through the list, wrapping at its end; the list must not be empty.
      const vision::Image<unsigned char>& photo = *photos[(first + row * columns + column) % photos.size()];
      const int x0 = (photo.width - kCellWidth) / 2, y0 = (photo.height - kCellHeight) / 2;
      for (int y = 0; y < kCellHeight; ++y)
        std::copy(photo.row(y0 + y) + x0, photo.row(y0 + y) + x0 + kCellWidth,
                  result->row(row * kCellHeight + y) + column * kCellWidth);
    }
  return result;
}

// A rectangle of the room of `width` x `height` metres centred at `centre`,
// covered by a mosaic with texels of `texel` metres.
TexturedPlane surface(const std::vector<TexturePtr>& photos, const TooN::Vector<3>& centre,
                      const TooN::Vector<3>& x_axis, const TooN::Vector<3>& y_axis, double width, double height,
                      double texel, int first) {
  // Rounded up to whole cells, so the plane can overhang its rectangle. The 8 m x 3 m far wall at
  // 0.012 m per texel needs 667 x 250 texels and gets 2 x 1 cells, about 9.6 m x 3.6 m; from
  // inside, the adjoining surfaces hide the excess.
  const int columns = static_cast<int>(std::ceil(width / texel / kCellWidth));
  const int rows = static_cast<int>(std::ceil(height / texel / kCellHeight));
  return TexturedPlane::centred(mosaic(photos, columns, rows, first), centre, x_axis, y_axis, texel);
}

}  // namespace

std::vector<TexturedPlane> photo_room(int frame_width) {
  std::vector<TexturePtr> photos;
  for (const std::string& name : natural_photo_names()) photos.push_back(load_photo(name));
  // With focal length 500 at 640 pixels, one pixel spans 0.012 m at 6 m. A 1280-pixel frame halves
  // the texel to 0.006 m, so the mosaics grow with the frame.
  const double texel = 0.012 * 640.0 / std::max(1, frame_width);
  const double w = kRoomHalfWidth, d = kRoomHalfDepth, height = kFloor - kCeiling;
  const double mid = (kFloor + kCeiling) / 2;
  std::vector<TexturedPlane> planes;
  planes.push_back(surface(photos, makeVector(0.0, mid, d), makeVector(1.0, 0.0, 0.0), makeVector(0.0, 1.0, 0.0),
                           2 * w, height, texel, 0));  // far wall
  planes.push_back(surface(photos, makeVector(w, mid, 0.0), makeVector(0.0, 0.0, 1.0), makeVector(0.0, 1.0, 0.0),
                           2 * d, height, texel, 3));  // right wall
  planes.push_back(surface(photos, makeVector(-w, mid, 0.0), makeVector(0.0, 0.0, -1.0), makeVector(0.0, 1.0, 0.0),
                           2 * d, height, texel, 5));  // left wall
  planes.push_back(surface(photos, makeVector(0.0, kFloor, 0.0), makeVector(1.0, 0.0, 0.0), makeVector(0.0, 0.0, 1.0),
                           2 * w, 2 * d, texel, 1));  // floor
  planes.push_back(surface(photos, makeVector(0.0, kCeiling, 0.0), makeVector(1.0, 0.0, 0.0),
                           makeVector(0.0, 0.0, -1.0), 2 * w, 2 * d, texel, 6));  // ceiling
  return planes;
}

vision::CameraModel photo_room_camera(int width, int height) {
  const double focal = 500.0 * width / 640.0;
  // The final zero means no distortion, which lets render() skip planes outside a pixel's bounds.
  return vision::CameraModel(width, height, focal, focal, (width - 1) / 2.0, (height - 1) / 2.0, 0.0);
}

TooN::SE3<double> photo_room_pose(int view) {
  const TooN::Vector<3> up = makeVector(0.0, -1.0, 0.0);
  // The second remainder keeps negative views in range: -1 gives -1 + 3 = 2.
  switch (((view % 3) + 3) % 3) {
    case 0:
      return look_at(makeVector(-1.5, -0.2, -2.5), makeVector(2.0, 0.6, 3.0), up);
    case 1:
      return look_at(makeVector(1.0, -0.4, -1.0), makeVector(-2.5, 0.8, 3.5), up);
    default:
      return look_at(makeVector(0.0, 0.0, 0.0), makeVector(3.5, 0.2, 1.0), up);
  }
}

TexturePtr render_photo_room(int width, int height, int view) {
  TexturePtr frame = boost::make_shared<vision::Image<unsigned char>>(width, height);
  RenderOptions options;
  options.supersampling = 2;
  options.background = 128;
  // Loads the photographs and builds the planes on every call; to draw many frames of one width,
  // keep photo_room()'s result and call render() directly.
  render(photo_room(width), photo_room_pose(view), photo_room_camera(width, height), *frame, options);
  return frame;
}

}  // namespace support
