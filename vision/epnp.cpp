#include "vision/epnp.h"

#include <cmath>
#include <limits>

#include <TooN/GR_SVD.h>

#include "vision/numeric.h"
#include "vision/pose_matrix.h"

namespace vision {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Golub-Reinsch SVD that reports whether it converged. The decomposition reads out of
// its arrays on non-finite input and can overflow into NaN on huge entries, so it only
// ever sees finite matrices of moderate magnitude.
template <int M, int N>
class Svd : public TooN::GR_SVD<M, N> {
 public:
  explicit Svd(const TooN::Matrix<M, N>& m) : TooN::GR_SVD<M, N>(m) {}
  bool converged() const { return this->nError == 0; }
};

template <int M, int N>
bool decomposable(const TooN::Matrix<M, N>& m) {
  for (int r = 0; r < M; ++r)
    for (int c = 0; c < N; ++c)
      if (!(std::fabs(m[r][c]) < 1e100)) return false;
  return true;
}

// Control-point pairs of the distance constraints.
const int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

// Least-squares solution of L's columns `columns` against ρ, by SVD back-substitution.
template <int K>
bool solve_columns(const TooN::Matrix<6, 10>& l, const TooN::Vector<6>& rho, const int (&columns)[K],
                   TooN::Vector<K>& b) {
  TooN::Matrix<6, K> sub;
  for (int r = 0; r < 6; ++r)
    for (int k = 0; k < K; ++k) sub[r][k] = l[r][columns[k]];
  if (!decomposable(sub)) return false;
  Svd<6, K> svd(sub);
  if (!svd.converged()) return false;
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
      scatter += d.as_col() * d.as_row();
    }
    if (!decomposable(scatter)) return kInfinity;
    Svd<3, 3> principal(scatter);
    if (!principal.converged()) return kInfinity;
    principal.reorder();
    TooN::Vector<3> control[4];
    control[0] = centroid;
    TooN::Matrix<3> axes;  // columns c_k − c_0
    for (int k = 0; k < 3; ++k) {
      axes.T()[k] = std::sqrt(principal.get_diagonal()[k] / n) * principal.get_U().T()[k];
      control[k + 1] = centroid + axes.T()[k];
    }

    // Barycentric weights through the conditioned pseudo-inverse of the axes.
    if (!decomposable(axes)) return kInfinity;
    Svd<3, 3> axes_svd(axes);
    if (!axes_svd.converged()) return kInfinity;
    const TooN::Matrix<3> axes_inverse = axes_svd.get_pinv(1e9);
    TooN::Matrix<TooN::Dynamic, 4> alphas(n, 4);
    for (int i = 0; i < n; ++i) {
      const TooN::Vector<3> a = axes_inverse * (world_points[i] - centroid);
      alphas[i] = TooN::makeVector(1 - a[0] - a[1] - a[2], a[0], a[1], a[2]);
    }

    // MᵀM, two rows per correspondence.
    TooN::Matrix<12> normal = TooN::Zeros;
    for (int i = 0; i < n; ++i) {
      const double du = camera.cx - image_points[i][0];
      const double dv = camera.cy - image_points[i][1];
      TooN::Vector<12> row_u = TooN::Zeros, row_v = TooN::Zeros;
      for (int j = 0; j < 4; ++j) {
        const double alpha = alphas[i][j];
        row_u[3 * j] = alpha * camera.fx;
        row_u[3 * j + 2] = alpha * du;
        row_v[3 * j + 1] = alpha * camera.fy;
        row_v[3 * j + 2] = alpha * dv;
      }
      normal += row_u.as_col() * row_u.as_row();
      normal += row_v.as_col() * row_v.as_row();
    }
    if (!decomposable(normal)) return kInfinity;
    Svd<12, 12> null_space(normal);
    if (!null_space.converged()) return kInfinity;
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
      for (int a = 0; a < 4; ++a) d[a] = v[a].slice(3 * p, 3) - v[a].slice(3 * q, 3);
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
      const TooN::Vector<12> camera_control = beta[0] * v[0] + beta[1] * v[1] + beta[2] * v[2] + beta[3] * v[3];
      for (int i = 0; i < n; ++i) {
        TooN::Vector<3> p = TooN::Zeros;
        for (int j = 0; j < 4; ++j) p += alphas[i][j] * camera_control.slice(3 * j, 3);
        camera_points[i] = p;
      }
      // The null space fixes the points only up to sign; they lie in front.
      if (camera_points[0][2] < 0) camera_points *= -1;

      TooN::SE3<double> candidate;
      estimate_rigid_transform(candidate, world_points, camera_points);
      if (!is_finite(candidate)) continue;
      double error = 0;
      for (int i = 0; i < n; ++i)
        error += TooN::norm_sq(camera.project(candidate * world_points[i]) - image_points[i]);
      error /= n;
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
