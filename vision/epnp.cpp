#include "vision/epnp.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vision/numeric.h"
#include "vision/pose_matrix.h"

namespace vision {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Control-point pairs of the distance constraints.
const int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

// Least-squares solution of L's columns `columns` against ρ, by SVD back-substitution.
template <int K>
bool solve_columns(const TooN::Matrix<6, 10>& l, const TooN::Vector<6>& rho, const int (&columns)[K],
                   TooN::Vector<K>& b) {
  TooN::Matrix<6, K> sub;
  for (int r = 0; r < 6; ++r)
    for (int k = 0; k < K; ++k) sub[r][k] = l[r][columns[k]];
  Svd<6, K> svd(sub);
  if (!svd.ok()) return false;
  b = svd.backsub(rho, 1e9);
  return true;
}

// β0 and β1 from the estimates b0 ≈ β0², b1 ≈ β0β1, b2 ≈ β1².
void first_two_betas(const double b0, const double b1, const double b2, TooN::Vector<4>& beta) {
  if (b0 < 0) {
    beta[0] = std::sqrt(-b0);
    beta[1] = b2 < 0 ? std::sqrt(-b2) : 0.0;
  } else {
    beta[0] = std::sqrt(b0);
    beta[1] = b2 > 0 ? std::sqrt(b2) : 0.0;
  }
  if (b1 < 0) beta[0] = -beta[0];
}

// The products (β0², β0β1, β1², β0β2, β1β2, β2², β0β3, β1β3, β2β3, β3²) that L multiplies.
TooN::Vector<10> beta_products(const TooN::Vector<4>& b) {
  return TooN::makeVector(b[0] * b[0], b[0] * b[1], b[1] * b[1], b[0] * b[2], b[1] * b[2], b[2] * b[2],
                          b[0] * b[3], b[1] * b[3], b[2] * b[3], b[3] * b[3]);
}

// Five Gauss-Newton steps on the distance constraints L·products(β) = ρ.
void gauss_newton(const TooN::Matrix<6, 10>& l, const TooN::Vector<6>& rho, TooN::Vector<4>& beta) {
  for (int iteration = 0; iteration < 5; ++iteration) {
    TooN::Matrix<6, 4> a;
    TooN::Vector<6> b;
    for (int k = 0; k < 6; ++k) {
      const TooN::Vector<10>& row = l[k];
      a[k][0] = 2 * row[0] * beta[0] + row[1] * beta[1] + row[3] * beta[2] + row[6] * beta[3];
      a[k][1] = row[1] * beta[0] + 2 * row[2] * beta[1] + row[4] * beta[2] + row[7] * beta[3];
      a[k][2] = row[3] * beta[0] + row[4] * beta[1] + 2 * row[5] * beta[2] + row[8] * beta[3];
      a[k][3] = row[6] * beta[0] + row[7] * beta[1] + row[8] * beta[2] + 2 * row[9] * beta[3];
      b[k] = rho[k] - row * beta_products(beta);
    }
    TooN::Vector<4> step;
    epnp_qr_solve(a, b, step);
    beta += step;
  }
}

}  // namespace

bool epnp_qr_solve(TooN::Matrix<6, 4>& a, TooN::Vector<6>& b, TooN::Vector<4>& x) {
  double a1[4], a2[4];
  bool zero_column = false;
  for (int k = 0; k < 4; ++k) {
    double eta = 0;
    for (int i = k; i < 6; ++i) eta = std::fmax(eta, std::fabs(a[i][k]));
    if (eta == 0) {
      a1[k] = a2[k] = 0;
      zero_column = true;
      continue;
    }
    double sum = 0;
    for (int i = k; i < 6; ++i) {
      a[i][k] /= eta;
      sum += a[i][k] * a[i][k];
    }
    const double sigma = a[k][k] < 0 ? -std::sqrt(sum) : std::sqrt(sum);
    a[k][k] += sigma;
    a1[k] = sigma * a[k][k];
    a2[k] = -eta * sigma;
    // Reflection I − v·vᵀ/A1_k with v the column from row k down.
    for (int j = k + 1; j < 4; ++j) {
      double dot = 0;
      for (int i = k; i < 6; ++i) dot += a[i][k] * a[i][j];
      const double tau = dot / a1[k];
      for (int i = k; i < 6; ++i) a[i][j] -= tau * a[i][k];
    }
  }
  for (int k = 0; k < 4; ++k) {
    double dot = 0;
    for (int i = k; i < 6; ++i) dot += a[i][k] * b[i];
    const double tau = dot / a1[k];
    for (int i = k; i < 6; ++i) b[i] -= tau * a[i][k];
  }
  x[3] = b[3] / a2[3];
  for (int k = 2; k >= 0; --k) {
    double sum = 0;
    for (int j = k + 1; j < 4; ++j) sum += a[k][j] * x[j];
    x[k] = (b[k] - sum) / a2[k];
  }
  return zero_column;
}

double mean_squared_reprojection_error(const TooN::Matrix<TooN::Dynamic, 3>& world_points,
                                       const TooN::Matrix<TooN::Dynamic, 2>& image_points,
                                       const CameraModel& camera, const TooN::SE3<double>& pose) {
  const int n = world_points.num_rows();
  const TooN::Matrix<3>& r = pose.get_rotation().get_matrix();
  const TooN::Vector<3>& t = pose.get_translation();
  double error = 0;
  for (int i = 0; i < n; ++i) {
    const double x = world_points[i][0], y = world_points[i][1], z = world_points[i][2];
    const TooN::Vector<2> pixel = camera.project(
        TooN::makeVector(r[0][0] * x + r[0][1] * y + r[0][2] * z + t[0],
                         r[1][0] * x + r[1][1] * y + r[1][2] * z + t[1],
                         r[2][0] * x + r[2][1] * y + r[2][2] * z + t[2]));
    const double dx = pixel[0] - image_points[i][0], dy = pixel[1] - image_points[i][1];
    error += dx * dx + dy * dy;
  }
  return error / n;
}

double estimate_pose_epnp(const TooN::Matrix<TooN::Dynamic, 3>& world_points,
                          const TooN::Matrix<TooN::Dynamic, 2>& image_points,
                          const CameraModel& camera, TooN::SE3<double>& pose) {
  const int n = world_points.num_rows();
  if (n < 4 || image_points.num_rows() != n) return kInfinity;
  try {
    // Control points: the centroid and the principal axes scaled by their spread.
    TooN::Vector<3> centroid = TooN::Zeros;
    for (int i = 0; i < n; ++i) centroid += world_points[i];
    centroid /= n;
    TooN::Matrix<3> scatter = TooN::Zeros;
    for (int i = 0; i < n; ++i) {
      const TooN::Vector<3> d = world_points[i] - centroid;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) scatter[r][c] += d[r] * d[c];
    }
    Svd<3, 3> principal(scatter);
    if (!principal.ok()) return kInfinity;
    principal.reorder();
    TooN::Vector<3> control[4];
    control[0] = centroid;
    // The axes C = [c_1 − c_0 | c_2 − c_0 | c_3 − c_0] = U·diag(s) with s_k = √(σ_k/n)
    // are already in singular value form (V = I), so the conditioned pseudo-inverse is
    // diag(1/s_k)·Uᵀ, with 1/s_k taken as 0 unless s_k·10⁹ exceeds the largest s
    // (BM_Epnp: saves a second decomposition).
    double spread[3];
    for (int k = 0; k < 3; ++k) {
      spread[k] = std::sqrt(principal.get_diagonal()[k] / n);
      control[k + 1] = centroid + spread[k] * principal.get_U().T()[k];
    }
    TooN::Matrix<3> axes_inverse;
    for (int k = 0; k < 3; ++k) {
      const double inverse = spread[k] * 1e9 > spread[0] ? 1 / spread[k] : 0.0;
      axes_inverse[k] = inverse * principal.get_U().T()[k];
    }
    TooN::Matrix<TooN::Dynamic, 4> alphas(n, 4);
    for (int i = 0; i < n; ++i) {
      const double x = world_points[i][0] - centroid[0], y = world_points[i][1] - centroid[1],
                   z = world_points[i][2] - centroid[2];
      double a[3];
      for (int k = 0; k < 3; ++k) a[k] = axes_inverse[k][0] * x + axes_inverse[k][1] * y + axes_inverse[k][2] * z;
      alphas[i] = TooN::makeVector(1 - a[0] - a[1] - a[2], a[0], a[1], a[2]);
    }

    // MᵀM. Point i contributes the rows α_ij·(fx, 0, du_i) and α_ij·(0, fy, dv_i) at
    // control point j (du = cx − u, dv = cy − v), so block (j, k) of MᵀM is
    //   Σ_i α_ij·α_ik·[[fx², 0, fx·du_i], [0, fy², fy·dv_i], [fx·du_i, fy·dv_i, du_i² + dv_i²]]
    // and four weighted 4x4 sums of α·αᵀ give all of it (BM_Epnp: a seventh of the
    // work of summing the 24-entry outer products row by row).
    TooN::Matrix<4> alpha_sum = TooN::Zeros, du_sum = TooN::Zeros, dv_sum = TooN::Zeros,
                    d2_sum = TooN::Zeros;
    for (int i = 0; i < n; ++i) {
      const double du = camera.cx - image_points[i][0];
      const double dv = camera.cy - image_points[i][1];
      const double d2 = du * du + dv * dv;
      for (int j = 0; j < 4; ++j)
        for (int k = j; k < 4; ++k) {
          const double aa = alphas[i][j] * alphas[i][k];
          alpha_sum[j][k] += aa;
          du_sum[j][k] += aa * du;
          dv_sum[j][k] += aa * dv;
          d2_sum[j][k] += aa * d2;
        }
    }
    TooN::Matrix<12> normal = TooN::Zeros;
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) {
        const int lo = std::min(j, k), hi = std::max(j, k);
        const int r = 3 * j, c = 3 * k;
        normal[r][c] = camera.fx * camera.fx * alpha_sum[lo][hi];
        normal[r + 1][c + 1] = camera.fy * camera.fy * alpha_sum[lo][hi];
        normal[r][c + 2] = camera.fx * du_sum[lo][hi];
        normal[r + 2][c] = camera.fx * du_sum[lo][hi];
        normal[r + 1][c + 2] = camera.fy * dv_sum[lo][hi];
        normal[r + 2][c + 1] = camera.fy * dv_sum[lo][hi];
        normal[r + 2][c + 2] = d2_sum[lo][hi];
      }
    // MᵀM is symmetric: its right singular vectors are all that is needed, and leaving
    // out U saves a third of the decomposition (BM_Epnp).
    Svd<12, 12, false> null_space(normal);
    if (!null_space.ok()) return kInfinity;
    null_space.reorder();
    TooN::Vector<12> v[4];  // singular vectors of the smallest four singular values
    for (int a = 0; a < 4; ++a) v[a] = null_space.get_V().T()[11 - a];

    // Distance constraints L·products(β) = ρ.
    TooN::Matrix<6, 10> l;
    TooN::Vector<6> rho;
    for (int k = 0; k < 6; ++k) {
      const int p = kPairs[k][0], q = kPairs[k][1];
      rho[k] = TooN::norm_sq(control[p] - control[q]);
      TooN::Vector<3> d[4];
      for (int a = 0; a < 4; ++a)
        for (int m = 0; m < 3; ++m) d[a][m] = v[a][3 * p + m] - v[a][3 * q + m];
      l[k] = TooN::makeVector(d[0] * d[0], 2 * d[0] * d[1], d[1] * d[1], 2 * d[0] * d[2],
                              2 * d[1] * d[2], d[2] * d[2], 2 * d[0] * d[3], 2 * d[1] * d[3],
                              2 * d[2] * d[3], d[3] * d[3]);
    }

    TooN::Vector<4> betas[3];
    {
      TooN::Vector<4> b;
      if (!solve_columns(l, rho, {0, 1, 3, 6}, b)) return kInfinity;
      if (b[0] < 0) b = -b;
      const double beta0 = std::sqrt(b[0]);
      betas[0] = TooN::makeVector(beta0, b[1] / beta0, b[2] / beta0, b[3] / beta0);
    }
    {
      TooN::Vector<3> b;
      if (!solve_columns(l, rho, {0, 1, 2}, b)) return kInfinity;
      betas[1] = TooN::Zeros;
      first_two_betas(b[0], b[1], b[2], betas[1]);
    }
    {
      TooN::Vector<5> b;
      if (!solve_columns(l, rho, {0, 1, 2, 3, 4}, b)) return kInfinity;
      betas[2] = TooN::Zeros;
      first_two_betas(b[0], b[1], b[2], betas[2]);
      betas[2][2] = b[3] / betas[2][0];
    }

    double best = kInfinity;
    TooN::Matrix<TooN::Dynamic, 3> camera_points(n, 3);
    for (TooN::Vector<4>& beta : betas) {
      gauss_newton(l, rho, beta);
      const TooN::Vector<12> stacked = beta[0] * v[0] + beta[1] * v[1] + beta[2] * v[2] + beta[3] * v[3];
      TooN::Vector<3> camera_control[4];
      for (int j = 0; j < 4; ++j)
        camera_control[j] = TooN::makeVector(stacked[3 * j], stacked[3 * j + 1], stacked[3 * j + 2]);
      for (int i = 0; i < n; ++i)
        for (int m = 0; m < 3; ++m)
          camera_points[i][m] = alphas[i][0] * camera_control[0][m] + alphas[i][1] * camera_control[1][m] +
                                alphas[i][2] * camera_control[2][m] + alphas[i][3] * camera_control[3][m];
      // The null space fixes the points only up to sign; they lie in front.
      if (camera_points[0][2] < 0) camera_points *= -1;

      TooN::SE3<double> candidate;
      estimate_rigid_transform(candidate, world_points, camera_points);
      if (!is_finite(candidate)) continue;
      const double error = mean_squared_reprojection_error(world_points, image_points, camera, candidate);
      if (error < best) {
        best = error;
        pose = candidate;
      }
    }
    return best;
  } catch (...) {
    // The decompositions signal impossible states with exceptions (TooN throws an
    // int); a worker thread must not die of one.
    return kInfinity;
  }
}

}  // namespace vision
