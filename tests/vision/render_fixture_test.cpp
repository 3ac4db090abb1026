#include "tools/scene/render.h"

#include <gtest/gtest.h>

#include "tools/scene/synthetic_world.h"

namespace {

// A camera with focal length 128 looking along +z from the origin: a plane at
// depth 1 with texels 1/128 apart shows one texel per pixel (all values exact in
// binary).
const vision::CameraModel kCamera(64, 48, 128.0, 128.0, 31.5, 23.5, 0.0);
const TooN::Vector<3> kX = TooN::makeVector(1.0, 0.0, 0.0);
const TooN::Vector<3> kY = TooN::makeVector(0.0, 1.0, 0.0);

support::TexturedPlane fronto_parallel(const support::TexturePtr& texture, double depth,
                                       double pixels_per_texel) {
  const double step = depth / 128.0 * pixels_per_texel;
  support::TexturedPlane plane;
  plane.texture = texture;
  plane.x_step = step * kX;
  plane.y_step = step * kY;
  // Texel (0, 0) on pixel (0, 0).
  plane.origin = TooN::makeVector(-31.5 * depth / 128.0, -23.5 * depth / 128.0, depth);
  return plane;
}

TEST(RenderFixture, FrontoParallelPlaneReproducesTheTexture) {
  const support::TexturePtr texture = support::make_texture(64, 48, 9);
  const TooN::SE3<double> identity;
  vision::Image<unsigned char> image(64, 48);
  support::render({fronto_parallel(texture, 1.0, 1.0)}, identity, kCamera, image);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(image(x, y), (*texture)(x, y)) << x << "," << y;

  // Magnified twice: the pixel on a projected texel centre shows that texel, and
  // the pixel between two texels their mean.
  support::render({fronto_parallel(texture, 1.0, 2.0)}, identity, kCamera, image);
  for (int ty = 0; ty < 24; ++ty)
    for (int tx = 0; tx < 32; ++tx) {
      const support::Projection p =
          support::project(identity, kCamera, fronto_parallel(texture, 1.0, 2.0).point_at(tx, ty));
      ASSERT_EQ(p.pixel, TooN::makeVector(2.0 * tx, 2.0 * ty));
      ASSERT_EQ(image(2 * tx, 2 * ty), (*texture)(tx, ty));
    }
  EXPECT_NEAR(image(1, 0), 0.5 * ((*texture)(0, 0) + (*texture)(1, 0)), 0.5);
}

TEST(RenderFixture, NearestPlaneWinsAndEmptyPixelsGetTheBackground) {
  const support::TexturePtr dark = support::make_texture(8, 8, 1);
  const support::TexturePtr far = support::make_texture(64, 48, 2);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) (*dark)(x, y) = 7;
  // A small near square in front of a far plane that covers only the left half.
  support::TexturedPlane near =
      support::TexturedPlane::centred(dark, TooN::makeVector(0.0, 0.0, 1.0), kX, kY, 1.0 / 128);
  support::TexturedPlane left = fronto_parallel(far, 3.0, 1.0);
  left.texture = support::make_texture(32, 48, 2);
  support::RenderOptions options;
  options.background = 200;
  options.supersampling = 3;
  vision::Image<unsigned char> image(64, 48);
  const TooN::SE3<double> identity;
  support::render({left, near}, identity, kCamera, image, options);
  EXPECT_EQ(image(31, 23), 7);  // the near square hides the far plane
  EXPECT_EQ(image(32, 24), 7);
  EXPECT_EQ(image(60, 40), 200);  // right half: nothing
  EXPECT_EQ(image(5, 5), (*left.texture)(5, 5));

  // The world point behind a pixel is the nearest hit, and it projects back.
  TooN::Vector<3> point;
  ASSERT_TRUE(support::world_point_at({left, near}, identity, kCamera, TooN::makeVector(31.5, 23.5),
                                      point));
  EXPECT_NEAR(point[2], 1.0, 1e-12);
  ASSERT_TRUE(
      support::world_point_at({left, near}, identity, kCamera, TooN::makeVector(5.0, 5.0), point));
  EXPECT_NEAR(point[2], 3.0, 1e-12);
  EXPECT_FALSE(support::world_point_at({left, near}, identity, kCamera,
                                       TooN::makeVector(60.0, 40.0), point));
}

TEST(RenderFixture, WorldPointsProjectBackThroughADistortedCamera) {
  const vision::CameraModel camera(320, 240, 250.0, 250.0, 159.5, 119.5, 0.9);
  const support::TexturePtr texture = support::make_texture(200, 150, 4);
  const TooN::Vector<3> normal = TooN::unit(TooN::makeVector(0.3, -0.2, -1.0));
  const TooN::Vector<3> x_axis = TooN::unit(kX ^ normal);
  const std::vector<support::TexturedPlane> planes = {support::TexturedPlane::centred(
      texture, TooN::makeVector(0.1, 0.0, 2.0), x_axis, normal ^ x_axis, 0.02)};
  const TooN::SE3<double> pose =
      support::look_at(TooN::makeVector(0.5, -0.3, -0.5), TooN::makeVector(0.1, 0.0, 2.0), -kY);
  vision::Image<unsigned char> image(320, 240);
  support::render(planes, pose, camera, image);
  int hits = 0;
  for (int y = 5; y < 240; y += 37)
    for (int x = 3; x < 320; x += 41) {
      TooN::Vector<3> point;
      if (!support::world_point_at(planes, pose, camera, TooN::makeVector(x, y), point)) continue;
      ++hits;
      const support::Projection p = support::project(pose, camera, point);
      EXPECT_NEAR(p.pixel[0], x, 1e-6);
      EXPECT_NEAR(p.pixel[1], y, 1e-6);
    }
  EXPECT_GT(hits, 30);
}

}  // namespace
