/*
 * Builds small, blurred, zero-mean thumbnails of frames and compares them, either by a plain sum
 * of squared differences or by a Gauss-Newton alignment. The constructor fills `pixels`, which the
 * other methods read but do not change. An alignment overwrites the `warped` scratch of the
 * thumbnail it is called on and, on first use, fills the gradients of its target, so it can modify
 * both objects. Taking out the mean cancels a uniform brightness difference between whole frames;
 * the alignment estimates a further offset for the part that overlaps.
 */
#include "vision/relocalizer_template.h"

#include <cmath>
#include <limits>

#include <TooN/Cholesky.h>

#include "config/config.h"
#include "vision/image_ops.h"
#include "vision/warped_patch.h"

namespace slam {

RelocalizerTemplate::RelocalizerTemplate(const vision::ImageSlice<unsigned char>& image, double sigma)
    : width(0), height(0) {
  const bool subsample = global_config.get_bool("slam.relocalizer.template_subsample", true);
  const int source_width = image.width > 0 ? image.width : 0;
  const int source_height = image.height > 0 ? image.height : 0;
  // Declared outside the branch because `source` may view its pixels until the blur has read them.
  vision::Image<unsigned char> half;
  vision::ImageSlice<unsigned char> source(source_width, source_height, image.stride, image.data);
  if (subsample) {
    half.resize(source_width / 2, source_height / 2);
    if (half.width > 0 && half.height > 0) vision::half_sample(source, half);
    source = half.slice();
  }
  width = source.width;
  height = source.height;
  pixels.assign(static_cast<size_t>(width) * height, 0.0);
  // A frame one pixel wide or high halves to zero, and the mean below would then divide by zero.
  if (pixels.empty()) return;
  vision::gaussian_blur(source, pixels.data(), sigma);
  double sum = 0;
  for (double p : pixels) sum += p;
  const double mean = sum / static_cast<double>(pixels.size());
  for (double& p : pixels) p -= mean;
}

double RelocalizerTemplate::ssd(const RelocalizerTemplate& other) const {
  if (other.width != width || other.height != height) return std::numeric_limits<double>::infinity();
  double sum = 0;
  for (size_t k = 0; k < pixels.size(); ++k) {
    const double d = pixels[k] - other.pixels[k];
    sum += d * d;
  }
  return sum;
}

void RelocalizerTemplate::compute_gradients() {
  // The assign also gives the border its zeros, since the loops skip pixels that lack a neighbour.
  // It leaves the vector non-empty, which is how align knows that the gradients exist.
  gradients.assign(pixels.size(), TooN::makeVector(0.0, 0.0));
  for (int y = 1; y < height - 1; ++y) {
    const double* row = &pixels[static_cast<size_t>(y) * width];
    for (int x = 1; x < width - 1; ++x) {
      gradients[static_cast<size_t>(y) * width + x] =
          TooN::makeVector((row[x + 1] - row[x - 1]) / 2, (row[x + width] - row[x - width]) / 2);
    }
  }
}

double RelocalizerTemplate::align(RelocalizerTemplate& target, TooN::Vector<6>& transform) {
  // Pixel-by-pixel comparison needs equal sizes (a map recorded at another video
  // size has thumbnails of another size).
  if (target.width != width || target.height != height) return std::numeric_limits<double>::infinity();
  if (target.gradients.empty()) target.compute_gradients();
  warped.resize(pixels.size());

  const int cx = width / 2, cy = height / 2;
  const TooN::Vector<2> centre = TooN::makeVector(double(cx), double(cy));
  const vision::ImageSlice<double> source(width, height, width, pixels.data());
  vision::ImageSlice<double> destination(width, height, width, warped.data());
  const double* B = target.pixels.data();
  double offset = 0;
  double result = std::numeric_limits<double>::quiet_NaN();  // also for fewer than 3 rows

  for (int step = 0; step < 10; ++step) {
    TooN::Matrix<2> M;
    M[0] = TooN::makeVector(transform[0], transform[1]);
    M[1] = TooN::makeVector(transform[2], transform[3]);
    const TooN::Vector<2> t = transform.slice<4, 2>();
    // The position passed is the one that destination pixel (0, 0) reads, so pixel x reads M (x -
    // c) + c + t. With M the identity and t = (2, 0), pixel (5, 5) reads (7, 5).
    vision::sample_affine(source, centre + t - M * centre, destination, TooN::makeVector(0.0, 0.0), M);

    TooN::Matrix<4> H = TooN::Zeros;
    TooN::Vector<4> b = TooN::Zeros;
    double sum_squares = 0;
    int count = 0;
    for (int v = 1; v < height - 1; ++v) {
      const double* W = &warped[static_cast<size_t>(v) * width];
      for (int u = 1; u < width - 1; ++u) {
        const double right = W[u + 1], left = W[u - 1], below = W[u + width], above = W[u - width];
        // Zero-mean 8-bit pixels stay within ±255, so a neighbour below -1000 is no image value.
        // Such a pixel adds nothing to the sums or to `count`.
        if (right < -1000 || left < -1000 || below < -1000 || above < -1000) continue;
        const double wx = (right - left) * 0.5, wy = (below - above) * 0.5;
        if (std::isnan(wx) || std::isnan(wy)) continue;
        const size_t k = static_cast<size_t>(v) * width + u;
        const double e = W[u] - B[k] + offset;
        if (std::isnan(e)) continue;
        const double gx = (target.gradients[k][0] + wx) * 0.5;
        const double gy = (target.gradients[k][1] + wy) * 0.5;
        // A small rotation about the centre moves the pixel by (cy - v, u - cx) per radian; its
        // product with the gradient is the change in brightness. Two pixels right of the centre
        // this is 2·gy.
        const double theta = gy * (u - cx) + gx * (cy - v);
        const double j[4] = {gx, gy, theta, 1.0};
        for (int r = 0; r < 4; ++r) {
          for (int c = r; c < 4; ++c) H(r, c) += j[r] * j[c];  // upper triangle; mirrored below
          b[r] += e * j[r];
        }
        sum_squares += e * e;
        ++count;
      }
    }
    // Dividing by the valid pixels keeps errors comparable when the overlap differs. The value
    // belongs to the transform before this step's update.
    result = count > 0 ? sum_squares / count : std::numeric_limits<double>::quiet_NaN();

    for (int r = 1; r < 4; ++r)
      for (int c = 0; c < r; ++c) H(r, c) = H(c, r);
    const TooN::Cholesky<4> cholesky(H);
    const TooN::Vector<4> delta = cholesky.backsub(b);
    const double c = std::cos(delta[2]), s = std::sin(delta[2]);
    // The old matrix is copied first because each row is overwritten in place and the translation
    // update below still needs the entries from before the rotation.
    const double t0 = transform[0], t1 = transform[1], t2 = transform[2], t3 = transform[3];
    transform[0] = t0 * c - t1 * s;
    transform[1] = t1 * c + t0 * s;
    transform[2] = t2 * c - t3 * s;
    transform[3] = t3 * c + t2 * s;
    transform[4] -= t0 * delta[0] + t1 * delta[1];
    transform[5] -= t2 * delta[0] + t3 * delta[1];
    offset -= delta[3];
  }
  return result;
}

}  // namespace slam
