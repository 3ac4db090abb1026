/*
 * Simulates point tracks seen by two cameras and returns them as noisy unit rays with the true
 * relative pose. Both entry points choose a pair of world-to-camera poses and hand them to one
 * sampler, which draws world points, keeps those visible in both views, disturbs their pixels and
 * converts them to rays. The draws come from one seeded stream in a fixed order, so the same
 * arguments reproduce the same tracks.
 */
#include "tools/scene/two_view.h"

#include <cmath>

#include <TooN/so3.h>

#include "tools/scene/geometry_checks.h"
#include "tools/scene/scene.h"

namespace support {

namespace {

TooN::Vector<3> unit(const TooN::Vector<3>& v) { return v / std::sqrt(v * v); }

}  // namespace

namespace {

const TooN::Vector<3> kTable = TooN::makeVector(0.0, 0.0, 0.75);

// The reference camera: 1.5 m from the table's middle and 0.7 m above its
// top, at `azimuth` around it, looking at it.
TooN::SE3<double> table_view(double azimuth) {
  return scene_look_at(kTable + TooN::makeVector(1.5 * std::sin(azimuth), -1.5 * std::cos(azimuth), 0.7), kTable);
}

// The rays of the table scene's tracks between cameras a and b (see
// fixating_two_view).
TwoViewRays table_rays(const TooN::SE3<double>& a, const TooN::SE3<double>& b, unsigned seed, int wrong) {
  const double f = 500;
  const TooN::Vector<3>& table = kTable;
  TwoViewRays pair;
  const TooN::SE3<double> relative = b * a.inverse();
  // Rays carry no scale, so only the direction of the translation is kept. The two camera centres
  // must differ, or this divides by zero.
  pair.truth = TooN::SE3<double>(relative.get_rotation(), unit(relative.get_translation()));

  Random random(seed);
  const auto pixel_of = [&](const TooN::Vector<3>& x) { return TooN::makeVector(f * x[0] / x[2], f * x[1] / x[2]); };
  const auto ray_of = [&](const TooN::Vector<2>& p) { return unit(TooN::makeVector(p[0] / f, p[1] / f, 1.0)); };
  // Pixels here are relative to the principal point; the limits stay 10 inside the half-size
  // 320x240. The test runs before noise and wrong shifts are added.
  const auto in_view = [](const TooN::Vector<2>& p) { return std::abs(p[0]) < 310 && std::abs(p[1]) < 230; };
  int made_wrong = 0;
  // Rejected points are simply redrawn, so the loop ends only if both cameras see enough of the
  // scene.
  while (pair.rays.size() < 100) {
    TooN::Vector<3> world;
    const double kind = uniform_real(0, 1, random);
    const double x = uniform_real(-1, 1, random);
    const double y = uniform_real(-1, 1, random);
    if (kind < 0.55) {
      world = table + TooN::makeVector(0.6 * x, 0.4 * y, 0.0);
    } else if (kind < 0.75) {
      const double height = uniform_real(0, 0.25, random);
      world = table + TooN::makeVector(0.15 * x - 0.2, 0.1 * y + 0.1, height);
    } else {
      world = TooN::makeVector(1.6 * x, 1.2 * y + 0.6, 0.0);
    }
    const TooN::Vector<3> in_a = a * world;
    const TooN::Vector<3> in_b = b * world;
    // Written as negated comparisons so that a NaN depth is rejected too.
    if (!(in_a[2] > 0.1) || !(in_b[2] > 0.1)) continue;
    const TooN::Vector<2> pa = pixel_of(in_a);
    TooN::Vector<2> pb = pixel_of(in_b);
    if (!in_view(pa) || !in_view(pb)) continue;
    // Wrong tracks can fall only at indices 7, 23, 39, 55, 71 and 87, so a `wrong` above 6 still
    // yields 6.
    if (made_wrong < wrong && pair.rays.size() % 16 == 7) {
      // Named locals fix the order of the two draws; as function arguments they could be evaluated
      // in either order.
      const double dx = uniform_real(-40, 40, random);
      const double dy = uniform_real(-40, 40, random);
      pb += TooN::makeVector(dx, dy);
      ++made_wrong;
    }
    TooN::Vector<2> noise_a, noise_b;
    for (int k = 0; k < 2; ++k) noise_a[k] = uniform_real(-0.8, 0.8, random);
    for (int k = 0; k < 2; ++k) noise_b[k] = uniform_real(-0.8, 0.8, random);
    pair.rays.emplace_back(ray_of(pa + noise_a), ray_of(pb + noise_b));
  }
  return pair;
}

}  // namespace

TwoViewRays fixating_two_view(unsigned seed, int wrong) {
  // The azimuth is 10 * 12.6 / 30 = 4.2 degrees, or 0.0733 rad; times the 1.5 m radius that is
  // about 0.11 m of travel.
  return table_rays(table_view(0), table_view(10 * 12.6 / 30 * M_PI / 180), seed, wrong);
}

TwoViewRays moved_two_view(const TooN::Vector<3>& move, const TooN::Vector<3>& turn, unsigned seed, int wrong) {
  const TooN::SE3<double> a = table_view(0);
  // The camera's centre moves by `move` (camera axes) and the camera turns by
  // `turn` about its own centre: b = exp(turn)·(a with its centre moved).
  const TooN::SE3<double> moved(a.get_rotation(), a.get_translation() - move);
  // The translation is rotated along with the rotation because the centre is -R^T t: turning both
  // cancels out and leaves the centre where `move` put it.
  const TooN::SE3<double> b(TooN::SO3<double>(turn) * moved.get_rotation(), TooN::SO3<double>(turn) * moved.get_translation());
  return table_rays(a, b, seed, wrong);
}

}  // namespace support
