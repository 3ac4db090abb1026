#include "slam/mapping/basic_initializer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <TooN/Cholesky.h>
#include <TooN/so3.h>
#include <boost/make_shared.hpp>

#include "slam/map/camera.h"
#include "slam/mapping/basic_initializer_impl.h"
#include "vision/pose_matrix.h"
#include "vision/triangulation.h"

namespace slam {

namespace {

// The rotation taking e1 onto the direction of t about the axis e1 × t; the
// identity when t is parallel to e1 (or zero).
TooN::SO3<double> rotation_from_e1(const TooN::Vector<3>& t) {
  const TooN::Vector<3> e1 = TooN::makeVector(1.0, 0.0, 0.0);
  const TooN::Vector<3> axis = e1 ^ t;
  const double s = std::sqrt(axis * axis);
  const double n = std::sqrt(t * t);
  if (s == 0 || n == 0) return TooN::SO3<double>();
  const double angle = std::atan2(s, t[0]);
  return TooN::SO3<double>(axis * (angle / s));
}

TooN::Vector<3> unit(const TooN::Vector<3>& v) { return v / std::sqrt(v * v); }

}  // namespace

// ---- Impl ----

BasicInitializer::Impl::Impl()
    : reference_set(false), frames_since_restart(0), start_gravity(TooN::Zeros) {}

bool BasicInitializer::Impl::keeps_going(int records, double residual_scale, int flagged) {
  return records >= kMinTracked && !(residual_scale > kMaxResidualScale) && flagged >= kMinFlagged;
}

int BasicInitializer::Impl::count_moved(const std::vector<HomographyTracker::CornerPair>& pairs) {
  int moved = 0;
  for (const HomographyTracker::CornerPair& pair : pairs) {
    // Each corner's position is in the grid of its own level (the start
    // corner's, the search level's): both are taken to level-0 pixels, so
    // that a track of a coarse level counts with the distance it moved in the
    // image, and a corner found on another level than it started on is not
    // counted as moved by the change of grid.
    const SIFT::DetectedCorner& start = pair.first;
    const SIFT::DetectedCorner& now = pair.second;
    const double dx = SIFT::level_coordinate(now.x, now.level, 0) - SIFT::level_coordinate(start.x, start.level, 0);
    const double dy = SIFT::level_coordinate(now.y, now.level, 0) - SIFT::level_coordinate(start.y, start.level, 0);
    if (dx * dx + dy * dy > kMinMovedSquared) ++moved;
  }
  return moved;
}

namespace {

// The angle under which point P sees the origin and C; NaN for a point on
// either centre.
double parallax(const TooN::Vector<3>& P, const TooN::Vector<3>& C) {
  const TooN::Vector<3> d = P - C;
  const double cosine = (P * d) / std::sqrt((P * P) * (d * d));
  return std::acos(std::max(-1.0, std::min(1.0, cosine)));
}

}  // namespace

bool BasicInitializer::Impl::good_parallax(const TooN::Vector<3>& P, const TooN::Vector<3>& C) {
  if (!(P[2] > 0)) return false;
  const double angle = parallax(P, C);
  return angle > kMinParallax && angle < kMaxParallax;
}

void BasicInitializer::Impl::select_map_tracks(const std::vector<RayPair>& rays, const TooN::SE3<double>& pose,
                                               std::vector<int>& positions) {
  positions.clear();
  const TooN::Vector<3> C = camera_centre(pose);
  for (int F = 0; F < static_cast<int>(rays.size()); ++F) {
    TooN::Vector<3> P;
    triangulate(P, rays[F].first, rays[F].second, pose);
    if (!(P[2] > 0) || !((pose * P)[2] > 0)) continue;
    const double angle = parallax(P, C);
    if (angle >= kMinMapParallax && angle < kMaxParallax) positions.push_back(F);
  }
}

boost::optional<TooN::SE3<double> > BasicInitializer::Impl::evaluate(const std::vector<RayPair>& rays,
                                                                     TooN::SE3<double> candidate,
                                                                     std::vector<int>& good) {
  good.clear();
  if (rays.size() < 3) return boost::none;
  TooN::Vector<3> first[3];
  int behind = 0;
  for (int k = 0; k < 3; ++k) {
    triangulate(first[k], rays[k].first, rays[k].second, candidate);
    if (!(first[k][2] > 0)) ++behind;
  }
  if (behind >= 2) {
    // The translation's sign is not fixed by the epipolar constraint: choose
    // the one that puts most of the first points in front.
    candidate.get_translation() *= -1;
    for (TooN::Vector<3>& p : first) p *= -1;
    behind = 3 - behind;
  }

  double depths[3] = {first[0][2], first[1][2], first[2][2]};
  std::sort(depths, depths + 3);
  if (!(depths[1] <= kMaxMedianDepth)) return boost::none;

  const TooN::Vector<3> C = camera_centre(candidate);
  for (int k = 0; k < 3; ++k)
    if (good_parallax(first[k], C)) good.push_back(k);

  for (int F = 3; F < static_cast<int>(rays.size()); ++F) {
    TooN::Vector<3> P;
    triangulate(P, rays[F].first, rays[F].second, candidate);
    if (!(P[2] > 0)) {
      ++behind;
      if (behind >= 0.25 * F) return boost::none;
      continue;
    }
    if (good_parallax(P, C)) good.push_back(F);
  }
  if (static_cast<int>(good.size()) < kMinGood) return boost::none;
  return candidate;
}

void BasicInitializer::Impl::restart() {
  prior = TooN::SE3<double>();
  last_candidate = boost::none;
  frames_since_restart = 0;
  reference_set = false;
  tracker.reset();
}

// ---- Refinement ----

namespace {

// Pairs whose rays run this close to the image plane carry no usable
// measurement and are left out of the cost.
const double kMinRayDepth = 1e-9;

// The two-view pose being refined: R, and the baseline's direction t = Q·e1.
struct TwoViewPose {
  TooN::SO3<double> R;
  TooN::SO3<double> Q;
  TooN::Vector<3> t() const { return Q * TooN::makeVector(1.0, 0.0, 0.0); }
};

// One pair on the image planes z = 1 of its two cameras.
struct PlanePair {
  TooN::Vector<3> x1, x2;
};

// The Sampson residual of one pair and, when `J` is given, its derivative by
// δ = (δ0..δ2: R ← exp(δ0..2)·R, δ3, δ4: Q ← Q·exp(0, δ3, δ4)).
//
//   r = x2ᵀ·E·x1 = x2 · (t × a),  a = R·x1,   E = [t]× R
//   u = E·x1 = t × a,  v = Eᵀ·x2 = Rᵀ·(x2 × t)
//   D = u0² + u1² + v0² + v1²,   s = r / √D
//
// s is, to first order, the distance in normalised image units by which the
// two observations must move to satisfy the epipolar constraint.
double pair_sampson_residual(const PlanePair& p, const TooN::SO3<double>& R, const TooN::Matrix<3>& Qm,
                        TooN::Vector<5>* J) {
  const TooN::Vector<3> t = Qm.T()[0];
  const TooN::Vector<3> a = R * p.x1;
  const TooN::Vector<3> m = p.x2 ^ t;
  const TooN::Vector<3> u = t ^ a;
  const TooN::Vector<3> v = R.inverse() * m;
  const double r = p.x2 * u;
  const double D = u[0] * u[0] + u[1] * u[1] + v[0] * v[0] + v[1] * v[1];
  if (!(D > 0)) {
    if (J) *J = TooN::Zeros;
    return 0;
  }
  const double root = std::sqrt(D);
  const double s = r / root;
  if (!J) return s;
  const auto add = [&](int column, const TooN::Vector<3>& du, const TooN::Vector<3>& dv) {
    const double dr = p.x2 * du;
    const double dD = 2 * (u[0] * du[0] + u[1] * du[1] + v[0] * dv[0] + v[1] * dv[1]);
    (*J)[column] = dr / root - 0.5 * s * dD / D;
  };
  for (int k = 0; k < 3; ++k) {
    TooN::Vector<3> e = TooN::Zeros;
    e[k] = 1;
    // a' = a + e×a;  v' = Rᵀ·exp(−e)·m ≈ v − Rᵀ·(e × m).
    add(k, t ^ (e ^ a), -(R.inverse() * (e ^ m)));
  }
  // t' ≈ t − δ3·Q·e3 + δ4·Q·e2.
  const TooN::Vector<3> dt3 = -1.0 * TooN::Vector<3>(Qm.T()[2]);
  const TooN::Vector<3> dt4 = Qm.T()[1];
  add(3, dt3 ^ a, R.inverse() * (p.x2 ^ dt3));
  add(4, dt4 ^ a, R.inverse() * (p.x2 ^ dt4));
  return s;
}

// Cauchy's robust cost of a residual s with width c: c²·log(1 + s²/c²); its
// IRLS weight is 1 / (1 + s²/c²). Its influence falls off slowly, so a start
// far from the optimum still feels every track, while a wrong match pulls no
// more than a residual of about c does.
double cauchy_cost(double s, double c) { return c * c * std::log1p(s * s / (c * c)); }
double cauchy_weight(double s, double c) { return 1 / (1 + s * s / (c * c)); }

double robust_cost(const std::vector<PlanePair>& pairs, const TwoViewPose& pose, double c) {
  const TooN::Matrix<3> Qm = pose.Q.get_matrix();
  double cost = 0;
  for (const PlanePair& p : pairs) cost += cauchy_cost(pair_sampson_residual(p, pose.R, Qm, nullptr), c);
  return cost;
}

// A soft constraint on the rotation's tilt: `weight`·|R·from × to|², from
// and to unit gravity directions of the reference and the current camera.
struct GravityTerm {
  TooN::Vector<3> from, to;
  double weight;
  double cost(const TooN::SO3<double>& R) const {
    const TooN::Vector<3> r = BasicInitializer::Impl::gravity_residual(R, from, to, nullptr);
    return weight * (r * r);
  }
};

double total_cost(const std::vector<PlanePair>& pairs, const TwoViewPose& pose, double c, const GravityTerm* gravity) {
  return robust_cost(pairs, pose, c) + (gravity ? gravity->cost(pose.R) : 0.0);
}

const int kRefinementSteps = 30;
const double kConvergedStepSquared = 1e-15;
const double kStartDamping = 1e-3;
const double kMaxDamping = 1e8;

// Levenberg-Marquardt on the robust cost from `pose`, with the gravity term
// when one is given; a step is kept only when the cost falls. Returns the
// final cost of the tracks alone.
double refine(const std::vector<PlanePair>& pairs, TwoViewPose& pose, double c, const GravityTerm* gravity = nullptr) {
  double cost = total_cost(pairs, pose, c, gravity);
  double lambda = kStartDamping;
  for (int step = 0; step < kRefinementSteps && lambda < kMaxDamping; ++step) {
    const TooN::Matrix<3> Qm = pose.Q.get_matrix();
    TooN::Matrix<5> JTWJ = TooN::Zeros;
    TooN::Vector<5> JTWs = TooN::Zeros;
    for (const PlanePair& p : pairs) {
      TooN::Vector<5> J;
      const double s = pair_sampson_residual(p, pose.R, Qm, &J);
      const double w = cauchy_weight(s, c);
      JTWJ += (w * J).as_col() * J.as_row();
      JTWs += J * (w * s);
    }
    if (gravity) {
      TooN::Matrix<3, 5> J;
      const TooN::Vector<3> r = BasicInitializer::Impl::gravity_residual(pose.R, gravity->from, gravity->to, &J);
      JTWJ += gravity->weight * (J.T() * J);
      JTWs += gravity->weight * (J.T() * r);
    }
    bool stepped = false;
    for (;;) {
      TooN::Matrix<5> damped = JTWJ;
      for (int i = 0; i < 5; ++i) damped(i, i) += lambda * (JTWJ(i, i) + 1e-12);
      TooN::Cholesky<5> cholesky(damped);
      const TooN::Vector<5> delta = cholesky.backsub(-JTWs);
      if (!vision::all_finite(delta)) break;
      TwoViewPose next;
      next.R = TooN::SO3<double>(TooN::makeVector(delta[0], delta[1], delta[2])) * pose.R;
      next.Q = pose.Q * TooN::SO3<double>(TooN::makeVector(0.0, delta[3], delta[4]));
      const double next_cost = total_cost(pairs, next, c, gravity);
      if (next_cost < cost) {
        pose = next;
        cost = next_cost;
        lambda = std::max(lambda / 10, 1e-9);
        stepped = delta * delta > kConvergedStepSquared;
        break;
      }
      lambda *= 10;
      if (!(lambda < kMaxDamping)) break;
    }
    if (!stepped) break;
  }
  return gravity ? robust_cost(pairs, pose, c) : cost;
}

void to_image_planes(const std::vector<BasicInitializer::RayPair>& rays, std::vector<PlanePair>& pairs) {
  pairs.clear();
  for (const BasicInitializer::RayPair& ray : rays) {
    if (!(ray.first[2] > kMinRayDepth) || !(ray.second[2] > kMinRayDepth)) continue;
    pairs.push_back(PlanePair{ray.first / ray.first[2], ray.second / ray.second[2]});
  }
}

}  // namespace

double BasicInitializer::Impl::sampson_residual(const TooN::Vector<3>& x1, const TooN::Vector<3>& x2,
                                                const TooN::SE3<double>& pose, TooN::Vector<5>* J) {
  const PlanePair pair{x1 / x1[2], x2 / x2[2]};
  return pair_sampson_residual(pair, pose.get_rotation(), rotation_from_e1(pose.get_translation()).get_matrix(), J);
}

TooN::Vector<3> BasicInitializer::Impl::gravity_residual(const TooN::SO3<double>& R, const TooN::Vector<3>& from,
                                                         const TooN::Vector<3>& to, TooN::Matrix<3, 5>* J) {
  const TooN::Vector<3> a = R * from;
  if (J) {
    *J = TooN::Zeros;
    for (int k = 0; k < 3; ++k) {
      TooN::Vector<3> e = TooN::Zeros;
      e[k] = 1;
      J->T()[k] = (e ^ a) ^ to;
    }
  }
  return a ^ to;
}

namespace {

TwoViewPose two_view_pose(const TooN::SE3<double>& pose) {
  return TwoViewPose{pose.get_rotation(), rotation_from_e1(pose.get_translation())};
}

}  // namespace

bool BasicInitializer::usable_gravity(const TooN::Vector<3>& reference, const TooN::Vector<3>& current) {
  return vision::all_finite(reference) && vision::all_finite(current) && reference * reference > 0 &&
         current * current > 0 && reference * current > 0;
}

bool BasicInitializer::agrees_with_gravity(const TooN::SO3<double>& R, const GravityPair& gravity) {
  const TooN::Vector<3> from = gravity.first / std::sqrt(gravity.first * gravity.first);
  const TooN::Vector<3> to = gravity.second / std::sqrt(gravity.second * gravity.second);
  const TooN::Vector<3> tilt = Impl::gravity_residual(R, from, to, nullptr);
  return tilt * tilt <= std::pow(std::sin(kMaxGravityTilt), 2) && R * from * to > 0;
}

TooN::SE3<double> BasicInitializer::estimate_pose(const std::vector<RayPair>& rays, const TooN::SO3<double>& prior,
                                                  double pixel, const boost::optional<TooN::SE3<double> >& previous,
                                                  const boost::optional<GravityPair>& gravity) {
  std::vector<PlanePair> pairs;
  to_image_planes(rays, pairs);
  const double c = kRobustWidthPixels * pixel;
  // The baseline's direction is refined from each of these (its sign does
  // not matter: the cost is the same for t and −t).
  static const double h = std::sqrt(0.5);
  static const TooN::Vector<3> directions[] = {
      TooN::makeVector(1.0, 0.0, 0.0), TooN::makeVector(0.0, 1.0, 0.0), TooN::makeVector(0.0, 0.0, 1.0),
      TooN::makeVector(h, 0.0, h),     TooN::makeVector(h, 0.0, -h),    TooN::makeVector(0.0, h, h),
      TooN::makeVector(0.0, h, -h)};
  const bool has_gravity = gravity && usable_gravity(gravity->first, gravity->second);
  TwoViewPose best{prior, TooN::SO3<double>()};
  double best_cost = std::numeric_limits<double>::infinity();
  const auto consider = [&](TwoViewPose pose) {
    const double cost = refine(pairs, pose, c);
    if (cost < best_cost) {
      best_cost = cost;
      best = pose;
    }
  };
  for (const TooN::Vector<3>& direction : directions) consider(TwoViewPose{prior, rotation_from_e1(direction)});
  if (previous) consider(two_view_pose(*previous));
  if (!has_gravity) return TooN::SE3<double>(best.R, best.t());

  // A pan with a small baseline fits its tracks nearly as well with some
  // rotation traded for translation, and the tracks' noise may prefer that
  // minimum. Gravity tells the rotation's tilt: when the lowest minimum turns
  // the reference gravity more than kMaxGravityTilt away from the current
  // one, the pose is sought again with the two readings as one more
  // measurement, from the prior turned to carry the one onto the other, and
  // that pose wins when it still fits the tracks within their noise.
  if (agrees_with_gravity(best.R, *gravity)) return TooN::SE3<double>(best.R, best.t());
  GravityTerm term;
  term.from = gravity->first / std::sqrt(gravity->first * gravity->first);
  term.to = gravity->second / std::sqrt(gravity->second * gravity->second);
  term.weight = std::pow(pixel / kGravityNoise, 2);
  // (Readings turned half a circle apart by the prior name no axis to level about.)
  const TooN::Vector<3> turned = prior * term.from;
  const TooN::SO3<double> levelled_prior =
      turned * term.to > -0.5 ? TooN::SO3<double>(turned, term.to) * prior : prior;
  // The lowest minimum of the tracks and the readings together (the pose
  // levelled by gravity), and the cost of the tracks alone under it.
  TwoViewPose levelled_pose{levelled_prior, TooN::SO3<double>()};
  double levelled_pose_cost = std::numeric_limits<double>::infinity();
  for (const TooN::Vector<3>& direction : directions) {
    TwoViewPose pose{levelled_prior, rotation_from_e1(direction)};
    const double cost = refine(pairs, pose, c, &term) + term.cost(pose.R);
    if (cost < levelled_pose_cost) {
      levelled_pose_cost = cost;
      levelled_pose = pose;
    }
  }
  // Within their noise: the rise of the cost that the two fewer free
  // parameters (the tilt) cost, measured against the noise that the lowest
  // minimum leaves per degree of freedom (an F test with 2 and n − 5 degrees).
  const double n = static_cast<double>(pairs.size());
  const double levelled_tracks_cost = robust_cost(pairs, levelled_pose, c);
  if (n > 5 && (levelled_tracks_cost - best_cost) * (n - 5) <= 2 * kGravityFitF * best_cost)
    best = levelled_pose;
  return TooN::SE3<double>(best.R, best.t());
}

// ---- Facade ----

BasicInitializer::BasicInitializer() : impl_(boost::make_shared<Impl>()) {}

void BasicInitializer::reset() { impl_->restart(); }

boost::optional<TooN::SE3<double> > BasicInitializer::process(const boost::shared_ptr<SIFT::Pyramid>& frame,
                                                              const vision::CameraModel& camera,
                                                              const TooN::Vector<3>& gravity,
                                                              const boost::optional<TooN::Vector<3> >& rotation_rate,
                                                              double dt) {
  Impl& s = *impl_;
  HomographyTracker& tracker = s.tracker;

  const std::vector<bool>& flags = tracker.tracked_flags();
  const int flagged = static_cast<int>(std::count(flags.begin(), flags.end(), true));
  if (!Impl::keeps_going(tracker.num_tracked(), tracker.residual_scale(), flagged)) s.restart();

  if (!s.reference_set) {
    s.start_gravity = gravity;
    s.reference_set = true;
  }

  tracker.track(frame, camera);

  if (s.frames_since_restart++ < Impl::kWarmUpSteps) return boost::none;

  const std::vector<HomographyTracker::TrackedCorner>& records = tracker.tracked_corners();
  const std::vector<bool>& now_flagged = tracker.tracked_flags();
  s.rays.clear();
  for (size_t i = 0; i < records.size() && i < now_flagged.size(); ++i)
    if (now_flagged[i]) s.rays.push_back(RayPair(unit(records[i].first), unit(records[i].second)));
  if (Impl::count_moved(tracker.correspondences()) < Impl::kMinMoved) return boost::none;

  if (rotation_rate) {
    const TooN::SO3<double> turn(*rotation_rate * dt);
    s.prior.get_rotation() = turn * s.prior.get_rotation();
  }

  const double pixel = 2 / (camera.fx + camera.fy);
  const boost::optional<GravityPair> gravities =
      usable_gravity(s.start_gravity, gravity) ? boost::make_optional(GravityPair(s.start_gravity, gravity)) : boost::none;
  const TooN::SE3<double> candidate =
      estimate_pose(s.rays, s.prior.get_rotation(), pixel, s.last_candidate, gravities);
  s.last_candidate = candidate;
  boost::optional<TooN::SE3<double> > accepted = Impl::evaluate(s.rays, candidate, s.good);
  // A pose that the readings refute is not built on: either the tracks fit
  // a wrong pose or a reading is jolted, and the next frames tell which.
  if (accepted && gravities && !agrees_with_gravity(accepted->get_rotation(), *gravities)) accepted = boost::none;
  if (accepted) {
    Impl::select_map_tracks(s.rays, *accepted, s.map_tracks);
  } else {
    s.map_tracks.clear();
  }
  return accepted;
}

TooN::Vector<3> BasicInitializer::start_gravity() const { return impl_->start_gravity; }

std::vector<int> BasicInitializer::corner_ids() const {
  // Good positions index the flagged records; resolve them to record indices.
  const std::vector<bool>& flags = impl_->tracker.tracked_flags();
  const std::vector<std::uint32_t>& indices = impl_->tracker.tracked_indices();
  std::vector<int> flagged_records;
  for (size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) flagged_records.push_back(static_cast<int>(i));
  std::vector<int> ids;
  for (int position : impl_->map_tracks) {
    if (position < 0 || position >= static_cast<int>(flagged_records.size())) continue;
    const size_t record = static_cast<size_t>(flagged_records[position]);
    if (record < indices.size()) ids.push_back(static_cast<int>(indices[record]));
  }
  return ids;
}

std::vector<std::pair<SIFT::DetectedCorner, SIFT::DetectedCorner> > BasicInitializer::correspondences() const {
  const std::vector<HomographyTracker::CornerPair>& pairs = impl_->tracker.correspondences();
  std::vector<std::pair<SIFT::DetectedCorner, SIFT::DetectedCorner> > out;
  for (int position : impl_->map_tracks)
    if (position >= 0 && position < static_cast<int>(pairs.size())) out.push_back(pairs[position]);
  return out;
}

boost::shared_ptr<SIFT::Pyramid> BasicInitializer::reference_image() const {
  return impl_->tracker.get_reference_image();
}

const std::vector<HomographyTracker::TrackedCorner>& BasicInitializer::tracked_corners() const {
  return impl_->tracker.tracked_corners();
}

const std::vector<bool>& BasicInitializer::tracked_flags() const { return impl_->tracker.tracked_flags(); }

const std::vector<std::uint32_t>& BasicInitializer::tracked_indices() const {
  return impl_->tracker.tracked_indices();
}

}  // namespace slam
