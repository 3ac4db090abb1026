#include "slam/mapping/basic_initializer.h"

#include <algorithm>
#include <cmath>

#include <TooN/Cholesky.h>
#include <TooN/so3.h>
#include <boost/make_shared.hpp>

#include "slam/map/camera.h"
#include "slam/mapping/basic_initializer_impl.h"
#include "vision/triangulation.h"

namespace slam {

namespace {

const int kRefinementSteps = 16;
const double kConvergedStepSquared = 1e-15;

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
    const double dx = pair.first.x - pair.second.x;
    const double dy = pair.first.y - pair.second.y;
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
  frames_since_restart = 0;
  reference_set = false;
  tracker.reset();
}

// ---- Refinement ----

TooN::SE3<double> BasicInitializer::refine_pose(const std::vector<RayPair>& rays, const TooN::SE3<double>& start) {
  TooN::SO3<double> R = start.get_rotation();
  TooN::SO3<double> Q = rotation_from_e1(start.get_translation());
  for (int step = 0; step < kRefinementSteps; ++step) {
    const TooN::Matrix<3> Qm = Q.get_matrix();
    const TooN::Vector<3> t = Qm.T()[0];
    const TooN::Vector<3> Qe2 = Qm.T()[1];
    const TooN::Vector<3> Qe3 = Qm.T()[2];
    TooN::Matrix<5> JTJ = TooN::Zeros;
    TooN::Vector<5> JTr = TooN::Zeros;
    for (const RayPair& pair : rays) {
      const TooN::Vector<3> a = R * pair.first;
      const TooN::Vector<3> x2t = pair.second ^ t;
      const double r = -(a * x2t);
      // r(exp(w)·R) ≈ r − (w × a)·(x2 × t) = r − w·(a × (x2 × t));
      // t(Q·exp(0, δ3, δ4)) ≈ t + δ4·Q·e2 − δ3·Q·e3, and ∂r/∂t = −(a × x2).
      const TooN::Vector<3> dw = -(a ^ x2t);
      const TooN::Vector<3> ax2 = a ^ pair.second;
      TooN::Vector<5> J;
      J.slice<0, 3>() = dw;
      J[3] = ax2 * Qe3;
      J[4] = -(ax2 * Qe2);
      JTJ += J.as_col() * J.as_row();
      JTr += J * r;
    }
    TooN::Cholesky<5> cholesky(JTJ);
    const TooN::Vector<5> delta = cholesky.backsub(-JTr);
    R = TooN::SO3<double>(TooN::makeVector(delta[0], delta[1], delta[2])) * R;
    Q = Q * TooN::SO3<double>(TooN::makeVector(0.0, delta[3], delta[4]));
    if (!(delta * delta > kConvergedStepSquared)) break;
  }
  return TooN::SE3<double>(R, Q * TooN::makeVector(1.0, 0.0, 0.0));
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

  const TooN::SE3<double> candidate = refine_pose(s.rays, s.prior);
  const boost::optional<TooN::SE3<double> > accepted = Impl::evaluate(s.rays, candidate, s.good);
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
