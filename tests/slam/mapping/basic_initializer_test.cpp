#include "slam/mapping/basic_initializer.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <TooN/so3.h>
#include <gtest/gtest.h>

#include "slam/mapping/basic_initializer_impl.h"
#include "tests/support/initialisation.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/scene.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/sequence.h"
#include "tools/scene/two_view.h"

namespace {

double angle_between(const TooN::Vector<3>& a, const TooN::Vector<3>& b) {
  return std::acos(std::max(-1.0, std::min(1.0, (a * b) / std::sqrt((a * a) * (b * b)))));
}

// Runs the initializer over a sequence; the first accepting frame (−1 when
// none within `limit`) and its pose.
int first_acceptance(slam::BasicInitializer& initializer, const support::Sequence& sequence, int limit,
                     TooN::SE3<double>& pose) {
  for (int k = 0; k < limit && k < sequence.size(); ++k) {
    const boost::optional<TooN::SE3<double> > result =
        initializer.process(sequence.pyramid(k), sequence.camera(), sequence.frame(k).gravity,
                            sequence.frame(k).gyro, support::Sequence::kFrameInterval);
    if (result) {
      pose = *result;
      return k;
    }
  }
  return -1;
}

TEST(BasicInitializer, AcceptsTheSidewaysSequenceWithTheTrueMotion) {
  support::ScopedBaseConfig config;
  const support::Sequence& sequence = support::sideways_sequence();
  slam::BasicInitializer initializer;
  TooN::SE3<double> pose;
  const int k = first_acceptance(initializer, support::sideways_sequence(), 30, pose);
  ASSERT_GE(k, 0) << "no acceptance within 30 frames";
  const TooN::SE3<double> truth = sequence.frame(k).pose * sequence.frame(0).pose.inverse();
  const double t_error = angle_between(pose.get_translation(), truth.get_translation());
  const double r_error =
      std::sqrt((pose.get_rotation() * truth.get_rotation().inverse()).ln() *
                (pose.get_rotation() * truth.get_rotation().inverse()).ln());
  std::printf("accepted at frame %d, t error %.3f deg, R error %.4f deg, good %zu\n", k, t_error * 180 / M_PI,
              r_error * 180 / M_PI, initializer.corner_ids().size());
  EXPECT_LT(t_error, 3 * M_PI / 180);
  EXPECT_LT(r_error, 0.5 * M_PI / 180);
  EXPECT_EQ(initializer.corner_ids().size(), initializer.correspondences().size());
  EXPECT_GE(initializer.corner_ids().size(), 10u);
}

// A start pressed during the evaluation's slow walk (0.12 m/s sideways, 1.44 m
// from the floor, a hand's tremor): the pair is accepted within a second, and
// right. Waiting for 0.08 rad of parallax held it for 37 frames.
// A start before frame `start` of an evaluation sequence: the pair is accepted
// within `frames` frames, its baseline's direction and its turn within the
// given degrees of the truth.
void expect_accepted_within(const std::string& name, unsigned seed, int start, int frames, double direction_degrees,
                            double rotation_degrees) {
  SCOPED_TRACE(name + ", seed " + std::to_string(seed) + ", start " + std::to_string(start));
  const support::Sequence sequence = support::evaluation_stretch(name, seed, start, frames + 1);
  slam::BasicInitializer initializer;
  TooN::SE3<double> pose;
  const int k = first_acceptance(initializer, sequence, frames + 1, pose);
  ASSERT_GE(k, 0) << "no acceptance within " << frames << " frames";
  const TooN::SE3<double> truth = sequence.frame(k).pose * sequence.frame(0).pose.inverse();
  EXPECT_LT(angle_between(pose.get_translation(), truth.get_translation()), direction_degrees * M_PI / 180);
  EXPECT_LT(TooN::norm((pose.get_rotation() * truth.get_rotation().inverse()).ln()), rotation_degrees * M_PI / 180);
}

TEST(BasicInitializer, ALateStartOfASlowWalkIsAcceptedWithinASecond) {
  support::ScopedBaseConfig config;
  expect_accepted_within("slow", 1, 90, 30, 1, 0.2);
}

// Starts pressed while walking around a table (1.5 m away, 12.6 degrees per
// second, turning to keep it in view): a scene of several depths, whose
// corners off the plane the homography follows drift from its prediction
// frame by frame. The pair is accepted within 20 frames of every start, near
// the truth (a few degrees in the baseline's direction, from 10 cm of it:
// what the stereo initialisation's adjustment starts from). Searched only
// where the homography puts them, those corners were lost before the views
// were far enough apart, and the start took 27 to more than 60 frames.
TEST(BasicInitializer, AStartWhileWalkingAroundATableIsAcceptedWithinTwentyFrames) {
  support::ScopedBaseConfig config;
  for (unsigned seed = 1; seed <= 2; ++seed)
    for (const int start : {9, 30, 60}) expect_accepted_within("table", seed, start, 20, 8, 1);
}

// A start while panning (the evaluation's pan: turning on the wrist by up to
// 32 degrees, a few centimetres of translation): once the tracks have moved
// enough, most have left the view, and the 18 that are left fit a pose that
// trades 8.9 degrees of rotation for translation (its baseline 51 degrees
// off, its turn tilting gravity by 8.8 degrees) better than the true one, by
// less than their noise explains. Gravity refutes that minimum; the true pose
// itself has too little parallax to pass yet, and the pose accepted a frame
// later agrees with gravity within 5 degrees: 5.4 degrees from the true turn,
// 22 from the true baseline.
TEST(BasicInitializer, APanIsNotStartedFromAPoseGravityRefutes) {
  support::ScopedBaseConfig config;
  const support::Sequence sequence = support::evaluation_stretch("pan", 1, 5, 121);
  slam::BasicInitializer initializer;
  TooN::SE3<double> pose;
  const int k = first_acceptance(initializer, sequence, 121, pose);
  ASSERT_GE(k, 0) << "no acceptance within 120 frames";
  const TooN::SE3<double> truth = sequence.frame(k).pose * sequence.frame(0).pose.inverse();
  const double tilt = angle_between(pose.get_rotation() * sequence.frame(0).gravity, sequence.frame(k).gravity);
  EXPECT_LE(tilt, slam::BasicInitializer::kMaxGravityTilt);
  EXPECT_LT(TooN::norm((pose.get_rotation() * truth.get_rotation().inverse()).ln()), 6.5 * M_PI / 180);
  EXPECT_LT(angle_between(pose.get_translation(), truth.get_translation()), 30 * M_PI / 180);
}

// A start on the evaluation's surface family (a 32 degree board on the floor,
// a desk walk at 0.74 m) without a gyro to lead the prior: a dozen frames
// in, the 37 tracks fit a pose 7 degrees from the true turn, its baseline 85
// degrees off, better than the levelled pose by more than their noise
// explains, and the readings refute it by as much. A map built on it lost
// most of its points at its next keyframe and put the host's world frame 100
// degrees off the floor. The pair is accepted a frame later, on the true
// pose.
TEST(BasicInitializer, APoseTheReadingsRefuteIsNotAccepted) {
  support::ScopedBaseConfig config;
  const support::Sequence sequence = support::evaluation_stretch("surface6", 102, 25, 31);
  slam::BasicInitializer initializer;
  for (int k = 0; k < sequence.size(); ++k) {
    const boost::optional<TooN::SE3<double> > pose =
        initializer.process(sequence.pyramid(k), sequence.camera(), sequence.frame(k).gravity, boost::none,
                            support::Sequence::kFrameInterval);
    if (!pose) continue;
    SCOPED_TRACE("accepted at frame " + std::to_string(k));
    const TooN::SE3<double> truth = sequence.frame(k).pose * sequence.frame(0).pose.inverse();
    EXPECT_LT(TooN::norm((pose->get_rotation() * truth.get_rotation().inverse()).ln()), 1.5 * M_PI / 180);
    EXPECT_LT(angle_between(pose->get_translation(), truth.get_translation()), 10 * M_PI / 180);
    return;
  }
  FAIL() << "no acceptance within 30 frames";
}

typedef slam::BasicInitializer::Impl Impl;
typedef slam::BasicInitializer::RayPair RayPair;

TooN::Vector<3> unit(const TooN::Vector<3>& v) { return v / std::sqrt(v * v); }

// The unit ray pairs of points (reference frame) seen from the reference
// camera and from `pose`.
std::vector<RayPair> rays_of(const TooN::SE3<double>& pose, const std::vector<TooN::Vector<3> >& points) {
  std::vector<RayPair> rays;
  for (const TooN::Vector<3>& p : points) rays.push_back(RayPair(unit(p), unit(pose * p)));
  return rays;
}

TEST(BasicInitializer, RestartAndMovementGates) {
  EXPECT_TRUE(Impl::keeps_going(10, 1e-4, 6));
  EXPECT_FALSE(Impl::keeps_going(9, 0, 9));
  EXPECT_FALSE(Impl::keeps_going(10, 1e-4 + 1e-12, 6));
  EXPECT_FALSE(Impl::keeps_going(10, 0, 5));
  EXPECT_FALSE(Impl::keeps_going(0, 0, 0));  // after a reset the first step restarts

  std::vector<slam::HomographyTracker::CornerPair> pairs;
  for (int k = 0; k < 8; ++k)
    pairs.push_back({SIFT::DetectedCorner(10 * k, 20, 0, 0), SIFT::DetectedCorner(10 * k + 8.001f, 20, 0, 0)});
  EXPECT_EQ(Impl::count_moved(pairs), 8);
  pairs.back().second.x = pairs.back().first.x + 8;  // exactly 8 pixels: not moved
  EXPECT_EQ(Impl::count_moved(pairs), 7);
  // Distances in pixels of the frame, each corner taken from its own level:
  // a track of level 2 that moved 3 of its pixels moved 12 in the frame; one
  // of level 1 that moved 4 of its pixels, exactly 8; a corner found on level
  // 3 where it started on level 0 did not move at all.
  pairs.back() = {SIFT::DetectedCorner(30, 20, 2, 0), SIFT::DetectedCorner(33, 20, 2, 0)};
  EXPECT_EQ(Impl::count_moved(pairs), 8);
  pairs.back() = {SIFT::DetectedCorner(30, 20, 1, 0), SIFT::DetectedCorner(30, 24, 1, 0)};
  EXPECT_EQ(Impl::count_moved(pairs), 7);
  const double x0 = 8 * 30 + 3.5, y0 = 8 * 20 + 3.5;  // level 3's (30, 20) in level-0 pixels
  pairs.back() = {SIFT::DetectedCorner(static_cast<float>(x0), static_cast<float>(y0), 0, 0),
                  SIFT::DetectedCorner(30, 20, 3, 0)};
  EXPECT_EQ(Impl::count_moved(pairs), 7);
}

// A start at frame 5 of the evaluation's table walk, seed 3: half the start
// corners (the fine ones of the scene's sharp textures) are lost in the first
// frame and most of the rest soon after, and the tracks that stay are mostly
// those of the coarser levels. Eight of them moved more than 8 pixels of the
// frame by the third evaluated frame, but counted in the pixels of their own
// levels (a half to an eighth as large) the movement gate stayed shut until
// the tracks died out: the initializer restarted twice and accepted 48 frames
// after the start.
TEST(BasicInitializer, TracksOfCoarseLevelsOpenTheMovementGateOfATableWalk) {
  support::ScopedBaseConfig config;
  expect_accepted_within("table", 3, 5, 20, 8, 1);
}

TEST(BasicInitializer, DepthBaselineAndParallaxTests) {
  // The true motion: 1 sideways, a small turn. Good points at 3-6 baselines;
  // far ones (30) see the baseline under about 0.03 rad, too little.
  const TooN::SE3<double> truth(TooN::SO3<double>(TooN::makeVector(0.0, 0.05, 0.0)), TooN::makeVector(-1.0, 0.0, 0.0));
  const auto good = [](int k) { return TooN::makeVector(0.3 * (k % 5) - 0.6, 0.2 * (k % 3) - 0.2, 3.0 + 0.25 * k); };
  const auto far = [](int k) { return TooN::makeVector(1.0 * (k % 5) - 2.0, 0.5, 30.0); };
  const auto behind = [](int k) { return TooN::makeVector(0.2 * k, 0.1, -5.0); };
  typedef std::vector<TooN::Vector<3> > Points;
  struct Case {
    const char* name;
    Points points;
    bool flipped_candidate;  // the candidate comes with the wrong sign of t
    bool accepted;
    size_t good;
  };
  const auto goods = [&](int n, int from = 0) {
    Points p;
    for (int k = 0; k < n; ++k) p.push_back(good(from + k));
    return p;
  };
  const auto join = [](Points a, const Points& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Points fars = {far(0), far(1), far(2), far(3), far(4)};
  const Case cases[] = {
      {"10 good accept", join(goods(10), fars), false, true, 10},
      {"9 good do not", join(goods(9), fars), false, false, 9},
      // Two of the first three behind the flipped candidate: t is negated, the
      // third point counts as the one behind, and the rest goes on.
      {"flip", join({good(0), good(1), behind(0)}, goods(12, 2)), true, true, 14},
      {"no negative in 3, first at F = 4", join(join(goods(4), {behind(1)}), goods(12, 4)), false, false, 4},
      {"no negative in 3, first at F = 5", join(join(goods(5), {behind(1)}), goods(12, 5)), false, true, 17},
      {"one in 3, second at F = 8", join(join(join({good(0), behind(0), good(1)}, goods(5, 2)), {behind(1)}),
                                          goods(12, 7)), false, false, 7},
      {"one in 3, second at F = 9", join(join(join({good(0), behind(0), good(1)}, goods(6, 2)), {behind(1)}),
                                          goods(12, 8)), false, true, 20},
      {"median depth above 40", join({far(0) * 1.334, far(1) * 1.334, far(2) * 1.334}, goods(12)), false, false, 0},
      {"median depth 39.99", join({far(0) * 1.333, far(1) * 1.333, far(2) * 1.333}, goods(12)), false, true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TooN::SE3<double> candidate = truth;
    if (c.flipped_candidate) candidate.get_translation() *= -1;
    std::vector<int> good_list = {99};
    const boost::optional<TooN::SE3<double> > result = Impl::evaluate(rays_of(truth, c.points), candidate, good_list);
    EXPECT_EQ(static_cast<bool>(result), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(good_list.size(), c.good);
      EXPECT_LT(TooN::norm(result->get_translation() - truth.get_translation()), 1e-12);
    }
  }
}

TEST(BasicInitializer, ParallaxBounds) {
  const TooN::Vector<3> P = TooN::makeVector(0.0, 0.0, 5.0);
  // C placed so that P sees it under the given angle from the origin.
  const auto centre_at = [&P](double angle) {
    const TooN::SO3<double> turn(TooN::makeVector(0.0, angle, 0.0));
    return P - turn * P;
  };
  EXPECT_FALSE(Impl::good_parallax(P, centre_at(0.0549)));
  EXPECT_TRUE(Impl::good_parallax(P, centre_at(0.0551)));
  EXPECT_TRUE(Impl::good_parallax(P, centre_at(1.9999)));
  EXPECT_FALSE(Impl::good_parallax(P, centre_at(2.0001)));
  EXPECT_FALSE(Impl::good_parallax(-P, centre_at(0.5)));
}

// The tracks an accepted pose hands to the map: in front of both cameras and
// seeing the two centres under 0.02 rad or more (below 2.0). A point seen
// under less has a depth that is no more than a guess.
TEST(BasicInitializer, MapTracksSeeTheBaselineUnderAtLeastTwoHundredthsOfARadian) {
  // The current camera 1 to the side; a point ahead of the baseline's middle
  // at the depth that makes it see the baseline under `angle`.
  const TooN::SE3<double> pose(TooN::SO3<double>(), TooN::makeVector(-1.0, 0.0, 0.0));
  const auto at_parallax = [](double angle) { return TooN::makeVector(0.5, 0.0, 0.5 / std::tan(angle / 2)); };
  const std::vector<TooN::Vector<3> > points = {at_parallax(0.0199), at_parallax(0.0201), at_parallax(0.055),
                                                at_parallax(1.9999),   at_parallax(2.0001),
                                                TooN::makeVector(0.2, 0.1, -5.0)};
  std::vector<int> positions = {99};
  Impl::select_map_tracks(rays_of(pose, points), pose, positions);
  EXPECT_EQ(positions, (std::vector<int>{1, 2, 3}));
}

// Exact rays of points at several depths: the pose comes out exact.
TEST(BasicInitializer, TheRelativePoseOfExactRaysIsExact) {
  const TooN::SE3<double> truth(TooN::SO3<double>(unit(TooN::makeVector(0.2, 1.0, 0.1)) * (5 * M_PI / 180)),
                                unit(TooN::makeVector(1.0, 0.15, -0.1)));
  support::Random random(11);
  std::vector<TooN::Vector<3> > points;
  for (int k = 0; k < 100; ++k)
    points.push_back(TooN::makeVector(support::uniform_real(-2, 2, random), support::uniform_real(-1.5, 1.5, random),
                                      support::uniform_real(3, 8, random)));
  const TooN::SE3<double> refined =
      slam::BasicInitializer::estimate_pose(rays_of(truth, points), TooN::SO3<double>(), 1.0 / 500, boost::none);
  const TooN::Vector<3> rotation_error = (refined.get_rotation() * truth.get_rotation().inverse()).ln();
  EXPECT_LT(TooN::norm(rotation_error), 1e-6);
  const double along = refined.get_translation() * truth.get_translation();
  EXPECT_NEAR(std::abs(along), 1.0, 1e-9);
  EXPECT_NEAR(TooN::norm(refined.get_translation()), 1.0, 1e-12);
}

// The Sampson residual's derivative against central differences, at a
// general pose and pair.
TEST(BasicInitializer, SampsonResidualDerivative) {
  const TooN::SE3<double> pose(TooN::SO3<double>(TooN::makeVector(0.03, -0.08, 0.02)),
                               unit(TooN::makeVector(0.9, -0.3, 0.25)));
  const TooN::Vector<3> x1 = unit(TooN::makeVector(0.21, -0.13, 1.0));
  const TooN::Vector<3> x2 = unit(TooN::makeVector(0.05, -0.09, 1.0));
  TooN::Vector<5> J;
  Impl::sampson_residual(x1, x2, pose, &J);
  const double h = 1e-6;
  for (int k = 0; k < 5; ++k) {
    // The same parameterisation as the refinement: R ← exp(δ0..2)·R and the
    // baseline t = Q·e1 with Q ← Q·exp(0, δ3, δ4).
    const auto moved = [&](double step) {
      TooN::Vector<3> w = TooN::Zeros;
      TooN::Vector<3> q = TooN::Zeros;
      if (k < 3) w[k] = step; else q[k - 2] = step;
      const TooN::Vector<3> e1 = TooN::makeVector(1.0, 0.0, 0.0);
      const TooN::Vector<3> t = pose.get_translation();
      const TooN::Vector<3> axis = e1 ^ t;
      const TooN::SO3<double> Q(axis * (std::atan2(TooN::norm(axis), t[0]) / TooN::norm(axis)));
      return TooN::SE3<double>(TooN::SO3<double>(w) * pose.get_rotation(), Q * TooN::SO3<double>(q) * e1);
    };
    const double numeric = (Impl::sampson_residual(x1, x2, moved(h), nullptr) -
                            Impl::sampson_residual(x1, x2, moved(-h), nullptr)) / (2 * h);
    EXPECT_NEAR(J[k], numeric, 1e-7 * (1 + std::abs(numeric))) << "parameter " << k;
  }
}

// The gravity tilt residual's derivative against central differences, at a
// general rotation and pair of readings; the baseline's parameters do not
// enter it.
TEST(BasicInitializer, GravityResidualDerivative) {
  const TooN::SO3<double> R(TooN::makeVector(0.13, -0.21, 0.07));
  const TooN::Vector<3> from = unit(TooN::makeVector(0.1, 0.95, 0.2));
  const TooN::Vector<3> to = unit(TooN::makeVector(-0.05, 0.9, 0.35));
  TooN::Matrix<3, 5> J;
  Impl::gravity_residual(R, from, to, &J);
  const double h = 1e-6;
  for (int k = 0; k < 3; ++k) {
    TooN::Vector<3> d = TooN::Zeros;
    d[k] = h;
    const TooN::Vector<3> numeric = (Impl::gravity_residual(TooN::SO3<double>(d) * R, from, to, nullptr) -
                                     Impl::gravity_residual(TooN::SO3<double>(-d) * R, from, to, nullptr)) /
                                    (2 * h);
    for (int row = 0; row < 3; ++row) EXPECT_NEAR(J(row, k), numeric[row], 1e-8) << "parameter " << k;
  }
  for (int k = 3; k < 5; ++k)
    for (int row = 0; row < 3; ++row) EXPECT_EQ(J(row, k), 0.0);
}

// A pair from ten frames of a walk around a table, turning to keep it in view
// (tools/scene/two_view.h), with six wrong tracks among 100. Such a pair is
// also fitted fairly well by a baseline along the optical axis, towards the
// points, with a different turn (the minimum of the algebraic epipolar
// residual lies there, 80-90 degrees from the truth): the estimate must find
// the true one. The tracks' noise leaves about a degree of uncertainty in the
// baseline's direction and a few tenths in the turn.
TEST(BasicInitializer, AFixatingSidewaysPairIsMeasuredAsIsDespiteWrongTracks) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    const support::TwoViewRays pair = support::fixating_two_view(seed);
    const TooN::SE3<double> estimate =
        slam::BasicInitializer::estimate_pose(pair.rays, TooN::SO3<double>(), 1.0 / 500, boost::none);
    const double direction_error =
        std::acos(std::min(1.0, std::abs(estimate.get_translation() * pair.truth.get_translation())));
    const double rotation_error =
        TooN::norm((estimate.get_rotation() * pair.truth.get_rotation().inverse()).ln());
    EXPECT_LT(direction_error, 3 * M_PI / 180);
    EXPECT_LT(rotation_error, 0.75 * M_PI / 180);
    // The pair is good enough to start a map from.
    std::vector<int> good;
    EXPECT_TRUE(Impl::evaluate(pair.rays, estimate, good));
  }
}

double direction_error(const support::TwoViewRays& pair, const TooN::SE3<double>& estimate) {
  return std::acos(std::min(1.0, std::abs(estimate.get_translation() * pair.truth.get_translation())));
}

double rotation_error(const support::TwoViewRays& pair, const TooN::SE3<double>& estimate) {
  return TooN::norm((estimate.get_rotation() * pair.truth.get_rotation().inverse()).ln());
}

// A start made while raising the phone and moving it forward (7 cm up and 7
// cm towards the table, no turn): the true baseline lies 45 degrees from the
// optical axis and from the first start direction (the image's x axis), in
// the basin of the forward-motion valley as seen from there: from that start
// alone the baseline came out 47 to 68 degrees off in each of these seeds.
// The other starts reach the truth.
TEST(BasicInitializer, ARaisedAndAdvancedCameraIsMeasuredFromEveryStartDirection) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    const support::TwoViewRays pair =
        support::moved_two_view(TooN::makeVector(0.0, -0.07, 0.07), TooN::makeVector(0.0, 0.0, 0.0), seed);
    const TooN::SE3<double> estimate =
        slam::BasicInitializer::estimate_pose(pair.rays, TooN::SO3<double>(), 1.0 / 500, boost::none);
    EXPECT_LT(direction_error(pair, estimate), 5 * M_PI / 180);
    EXPECT_LT(rotation_error(pair, estimate), 0.5 * M_PI / 180);
  }
}

// Cameras moved forward and sideways while they turned by 8 to 14 degrees
// (tools/scene/two_view.h's moved_two_view), seen from where the starts from
// no turn lead nowhere near them.
struct TurnedMove {
  unsigned seed;
  TooN::Vector<3> move;  // metres
  TooN::Vector<3> turn;  // degrees
};
const TurnedMove kTurnedMoves[] = {
    {1, TooN::makeVector(0.115, 0.032, 0.090), TooN::makeVector(-4.4, 6.3, -0.6)},
    {4, TooN::makeVector(-0.046, 0.018, 0.163), TooN::makeVector(-9.2, -9.7, -2.9)},
};

// Without a rotation rate every start begins with no turn. A camera moved
// forward and sideways while it turned by 8 to 14 degrees lies where none of
// the seven starts leads: from them alone the baseline came out 37 and 12
// degrees off. The step before, the same motion half done, measured first,
// gives a pose that the next step's minimisation starts from too (however
// rough: 18 and 9 degrees off), and from there it finds the truth.
TEST(BasicInitializer, TheStepBeforeLeadsATurnedCameraToItsPose) {
  for (const TurnedMove& c : kTurnedMoves) {
    SCOPED_TRACE(c.seed);
    const TooN::Vector<3> turn = c.turn * (M_PI / 180);
    const support::TwoViewRays half = support::moved_two_view(0.5 * c.move, 0.5 * turn, c.seed);
    const support::TwoViewRays pair = support::moved_two_view(c.move, turn, c.seed);
    const TooN::SE3<double> before =
        slam::BasicInitializer::estimate_pose(half.rays, TooN::SO3<double>(), 1.0 / 500, boost::none);
    const TooN::SE3<double> estimate =
        slam::BasicInitializer::estimate_pose(pair.rays, TooN::SO3<double>(), 1.0 / 500, before);
    EXPECT_LT(direction_error(pair, estimate), 3 * M_PI / 180);
    EXPECT_LT(rotation_error(pair, estimate), 0.5 * M_PI / 180);
    std::vector<int> good;
    EXPECT_TRUE(Impl::evaluate(pair.rays, estimate, good));
  }
}

// Gravity readings that cannot tell a tilt: missing (NaN), zero, or more
// than a quarter turn apart.
TEST(BasicInitializer, UsableGravityReadings) {
  const TooN::Vector<3> down = TooN::makeVector(0.0, 1.0, 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    TooN::Vector<3> reference, current;
    bool usable;
  };
  const Case cases[] = {
      {down, down, true},
      {down, TooN::makeVector(0.3, 0.9, 0.1), true},
      {TooN::makeVector(nan, nan, nan), down, false},
      {down, TooN::makeVector(nan, 1.0, 0.0), false},
      {down, TooN::makeVector(0.0, std::numeric_limits<double>::infinity(), 0.0), false},
      {TooN::Zeros, down, false},
      {down, TooN::makeVector(0.0, -1.0, 0.0), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(slam::BasicInitializer::usable_gravity(c.reference, c.current), c.usable)
        << c.reference << " / " << c.current;
}

// Gravity does not override tracks that measure the turn well: a walk's pair
// (100 tracks, 6 wrong) with readings that agree with the true turn or are
// missing gives the pose the tracks alone give; readings 10 degrees apart
// from it (a hand's jerk) move it by no more than the tracks' own
// uncertainty.
TEST(BasicInitializer, GravityLeavesAWellMeasuredPoseAlone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    const support::TwoViewRays pair = support::fixating_two_view(seed);
    const TooN::SE3<double> alone =
        slam::BasicInitializer::estimate_pose(pair.rays, TooN::SO3<double>(), 1.0 / 500, boost::none);
    const TooN::Vector<3> down = TooN::makeVector(0.1, 0.9, 0.3);
    const TooN::Vector<3> agreeing = pair.truth.get_rotation() * down;
    const auto with = [&](const TooN::Vector<3>& current) {
      return slam::BasicInitializer::estimate_pose(pair.rays, TooN::SO3<double>(), 1.0 / 500, boost::none,
                                                   slam::BasicInitializer::GravityPair(down, current));
    };
    for (const TooN::Vector<3>& current : {agreeing, TooN::makeVector(nan, nan, nan)}) {
      const TooN::SE3<double> estimate = with(current);
      EXPECT_EQ(TooN::norm((estimate.get_rotation() * alone.get_rotation().inverse()).ln()), 0.0) << current;
      // The baseline's sign is the depth tests' to choose.
      EXPECT_NEAR(std::abs(estimate.get_translation() * alone.get_translation()), 1.0, 1e-12) << current;
    }
    const TooN::SE3<double> jerked = with(TooN::SO3<double>(TooN::makeVector(10 * M_PI / 180, 0.0, 0.0)) * agreeing);
    EXPECT_LT(direction_error(pair, jerked), 3 * M_PI / 180);
    EXPECT_LT(rotation_error(pair, jerked), 0.75 * M_PI / 180);
  }
}

// Readings far from the turn the tracks measure (a hand's jerk of 45 degrees
// on top of the turn): the pose sought with them as a measurement of their
// own noise, from the prior levelled by them, fits the tracks worse than the
// tracks' noise allows, and the tracks' own pose stands, exactly.
TEST(BasicInitializer, GravityThatTheTracksRefuteIsPassedOver) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    const support::TwoViewRays pair = support::fixating_two_view(seed);
    const TooN::SE3<double> alone =
        slam::BasicInitializer::estimate_pose(pair.rays, TooN::SO3<double>(), 1.0 / 500, boost::none);
    const TooN::Vector<3> down = unit(TooN::makeVector(0.1, 0.9, 0.3));
    const TooN::Vector<3> jerked =
        TooN::SO3<double>(TooN::makeVector(45 * M_PI / 180, 0.0, 0.0)) * pair.truth.get_rotation() * down;
    const TooN::SE3<double> estimate = slam::BasicInitializer::estimate_pose(
        pair.rays, TooN::SO3<double>(), 1.0 / 500, boost::none, slam::BasicInitializer::GravityPair(down, jerked));
    EXPECT_EQ(TooN::norm((estimate.get_rotation() * alone.get_rotation().inverse()).ln()), 0.0);
  }
}

// The tracks cannot tell a pose from its twin turned half a circle about the
// baseline (the two have the same essential matrix up to its sign, and so the
// same cost); where the baseline is level, the twin turns gravity upside down.
// A search led there by the step before (a twin that the depth tests
// refused) ends at the twin; gravity refutes it, and the pose sought from
// the prior levelled by the readings is the true one. Two turned moves
// (tools/scene/two_view.h), whose starts from the prior alone end in a valley
// a degree or more from the truth, each with level baselines under four
// directions of gravity.
TEST(BasicInitializer, GravityTurnsATwinPoseTheRightWayUp) {
  for (const TurnedMove& c : kTurnedMoves) {
    const support::TwoViewRays pair = support::moved_two_view(c.move, c.turn * (M_PI / 180), c.seed);
    const TooN::SO3<double> R = pair.truth.get_rotation();
    const TooN::Vector<3> t = pair.truth.get_translation();
    const TooN::SE3<double> twin(TooN::SO3<double>(t * M_PI) * R, t);
    const TooN::Vector<3> level = unit(t ^ TooN::makeVector(0.0, 0.0, 1.0));
    for (const double degrees : {0.0, 45.0, 90.0, 135.0}) {
      SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", gravity " << degrees << " degrees about the baseline");
      // The current reading at right angles to the baseline, pointing down.
      TooN::Vector<3> current = TooN::SO3<double>(t * (degrees * M_PI / 180)) * level;
      if (current[1] < 0) current = -current;
      const TooN::Vector<3> reference = R.inverse() * current;
      const TooN::SE3<double> alone =
          slam::BasicInitializer::estimate_pose(pair.rays, TooN::SO3<double>(), 1.0 / 500, twin);
      ASSERT_GT(angle_between(alone.get_rotation() * reference, current), 170 * M_PI / 180);
      const TooN::SE3<double> estimate = slam::BasicInitializer::estimate_pose(
          pair.rays, TooN::SO3<double>(), 1.0 / 500, twin, slam::BasicInitializer::GravityPair(reference, current));
      EXPECT_LT(rotation_error(pair, estimate), 0.5 * M_PI / 180);
      EXPECT_LT(direction_error(pair, estimate), 3 * M_PI / 180);
    }
  }
}

TEST(BasicInitializer, FirstStepsAfterAResetOnlyTrack) {
  support::ScopedBaseConfig config;
  const support::Sequence& sequence = support::sideways_sequence();
  slam::BasicInitializer initializer;
  TooN::SE3<double> pose;
  ASSERT_GE(first_acceptance(initializer, support::sideways_sequence(), 30, pose), 4);
  initializer.reset();
  EXPECT_TRUE(initializer.tracked_corners().empty());
  // However far the corners moved, the restarting step and the next three
  // return nothing.
  for (int k = 0; k < 4; ++k)
    EXPECT_FALSE(initializer.process(sequence.pyramid(40 + 3 * k), sequence.camera(), sequence.frame(0).gravity,
                                     boost::none, support::Sequence::kFrameInterval))
        << k;
  EXPECT_EQ(initializer.reference_image(), sequence.pyramid(40));
}

}  // namespace
