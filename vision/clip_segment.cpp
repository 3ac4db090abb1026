/*
 * Narrows the interval [t_in, t_out] edge by edge, giving up once it is empty, and moves the end
 * points only after the last edge.
 */
#include "vision/clip_segment.h"

namespace vision {

bool clip_segment(double right, double bottom, TooN::Vector<2>& p0, TooN::Vector<2>& p1) {
  const TooN::Vector<2> start = p0;
  const TooN::Vector<2> d = p1 - p0;
  // A segment parallel to an axis and outside the rectangle's band misses it.
  if (d[0] == 0 && (start[0] < 0 || start[0] > right)) return false;
  if (d[1] == 0 && (start[1] < 0 || start[1] > bottom)) return false;

  const double k[4] = {-d[0], d[0], -d[1], d[1]};
  const double q[4] = {start[0], right - start[0], start[1], bottom - start[1]};
  double t_in = 0, t_out = 1;
  // For right = bottom = 10, (-5, 5) to (15, 5) gives t_in = 5/20 and t_out = 15/20, hence (0, 5)
  // to (10, 5); the y edges have k = 0 and are skipped.
  for (int edge = 0; edge < 4; ++edge) {
    if (k[edge] < 0) {
      const double r = q[edge] / k[edge];
      if (r > t_out) return false;
      if (r > t_in) t_in = r;
    } else if (k[edge] > 0) {
      const double r = q[edge] / k[edge];
      if (r < t_in) return false;
      if (r < t_out) t_out = r;
    }
  }
  p1 = start + t_out * d;
  p0 = start + t_in * d;
  return true;
}

}  // namespace vision
