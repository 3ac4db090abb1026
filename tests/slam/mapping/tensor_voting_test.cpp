/*
 * Checks normal estimation by tensor voting, from a single vote up to the mapper's pass over a
 * whole map. Neighbours found through a point index add ball votes to a 3×3 tensor, a stick vote
 * turns that tensor into a normal with a confidence, and the normal is turned towards the
 * keyframes or dropped. The earlier tests compare these stages with results worked out by hand;
 * the later ones run estimate_normals on small synthetic maps.
 */
#include "slam/mapping/tensor_voting.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "slam/mapping/mapper.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/synthetic_world.h"
#include "tests/support/mapper_test_access.h"

namespace {

typedef boost::shared_ptr<slam::Map> MapPtr;

TooN::Matrix<3> diagonal(double a, double b, double c) {
  TooN::Matrix<3> m = TooN::Zeros;
  m(0, 0) = a;
  m(1, 1) = b;
  m(2, 2) = c;
  return m;
}

double largest_difference(const TooN::Matrix<3>& a, const TooN::Matrix<3>& b) {
  double d = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) d = std::max(d, std::abs(a(i, j) - b(i, j)));
  return d;
}

TEST(TensorVoting, BallVote) {
  // The weight is exp(−d²/σ²), with σ² as the second argument and the squared length d² as the
  // third, so 1 and 1 give exp(−1).
  const double w = std::exp(-1.0);
  EXPECT_LT(largest_difference(slam::tensor_voting_ball_vote(TooN::makeVector(1.0, 0.0, 0.0), 1, 1),
                               diagonal(0, w, w)),
            1e-15);
  EXPECT_NEAR(w, 0.367879, 1e-6);
  // Off the axes: w (I − u uᵀ) with u = v/|v|.
  const TooN::Matrix<3> vote = slam::tensor_voting_ball_vote(TooN::makeVector(0.0, 3.0, 4.0), 50, 25);
  // Here u = (0, 0.6, 0.8) and the weight is exp(−25/50). Entry (1, 2) is −0.6 · 0.8 = −0.48 times
  // the weight, and entry (0, 0) is the bare weight because u has no x part.
  EXPECT_NEAR(vote(1, 2), -std::exp(-0.5) * 0.48, 1e-15);
  EXPECT_NEAR(vote(0, 0), std::exp(-0.5), 1e-15);
  // A vector of length zero has no direction to divide out; the vote must be exactly zero rather
  // than not a number.
  EXPECT_EQ(largest_difference(slam::tensor_voting_ball_vote(TooN::Zeros, 1, 0), TooN::Matrix<3>(TooN::Zeros)), 0.0);
}

TEST(TensorVoting, StickVote) {
  const TooN::SO3<double> turn = TooN::SO3<double>::exp(TooN::makeVector(0.3, -0.5, 0.2));
  // The rotated case turns a diagonal tensor whose largest eigenvalue, 4, belongs to the y axis.
  // Its normal is therefore column 1 of r, written as row 1 of the transpose.
  const TooN::Matrix<3> r = turn.get_matrix();
  struct Case {
    const char* name;
    TooN::Matrix<3> tensor;
    bool has_normal;
    TooN::Vector<3> normal;  // up to sign
    double confidence;  // not a number: the confidence is not finite either
  };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const auto symmetric = [](const TooN::Vector<3>& diagonal_entries, double off_diagonal) {
    TooN::Matrix<3> m = diagonal(diagonal_entries[0], diagonal_entries[1], diagonal_entries[2]);
    m(0, 1) = m(1, 0) = m(0, 2) = m(2, 0) = m(1, 2) = m(2, 1) = off_diagonal;
    return m;
  };
  // The confidence is the largest eigenvalue minus the second largest, such as 5 − 2 = 3 for the
  // diagonal (2, 5, 1). In the overflow cases 1e52 to the sixth power is 1e312, just past the
  // largest double of about 1.8e308.
  const TooN::Vector<3> one_two_three = TooN::makeVector(1.0, 2.0, 3.0);
  const Case cases[] = {
      {"largest last", diagonal(1, 1, 3), true, TooN::makeVector(0.0, 0.0, 1.0), 2},
      // The first two rows of T − λ1·I are dependent here.
      {"largest first", diagonal(3, 1, 1), true, TooN::makeVector(1.0, 0.0, 0.0), 2},
      {"three distinct", diagonal(2, 5, 1), true, TooN::makeVector(0.0, 1.0, 0.0), 3},
      {"rotated", r * diagonal(0.5, 4, 1) * r.T(), true, r.T()[1], 3},
      {"zero", diagonal(0, 0, 0), false, TooN::Zeros, 0},
      // Entries that are not finite, or so large that the characteristic cubic
      // (sixth powers of the entries) overflows: the eigen-analysis is infinite
      // or not a number. Neither a normal nor a confidence that any threshold
      // would pass.
      {"not a number on the diagonal", diagonal(1, nan, 3), false, TooN::Zeros, nan},
      {"not a number off the diagonal", symmetric(one_two_three, nan), false, TooN::Zeros, nan},
      {"infinite on the diagonal", diagonal(1, 1, inf), false, TooN::Zeros, nan},
      {"minus infinity on the diagonal", diagonal(-inf, 1, 2), false, TooN::Zeros, nan},
      {"infinite off the diagonal", symmetric(one_two_three, inf), false, TooN::Zeros, nan},
      {"1e60 on the diagonal", symmetric(1e60 * one_two_three, 1), false, TooN::Zeros, nan},
      {"1e60 off the diagonal", symmetric(one_two_three, 1e60), false, TooN::Zeros, nan},
      {"1e52 on the diagonal", symmetric(1e52 * one_two_three, 2), false, TooN::Zeros, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stick vote takes its tensor by reference and rescales it, so each case hands over a
    // copy.
    TooN::Matrix<3> tensor = c.tensor;
    const slam::StickVote vote = slam::tensor_voting_stick_vote(tensor);
    // Infinity and not a number are both accepted here, and EXPECT_NEAR could pass for neither
    // when the expected value is not a number.
    if (std::isnan(c.confidence)) {
      EXPECT_FALSE(std::isfinite(vote.confidence)) << vote.confidence;
    } else {
      EXPECT_NEAR(vote.confidence, c.confidence, 1e-9);
    }
    ASSERT_EQ(static_cast<bool>(vote.normal), c.has_normal);
    if (c.has_normal) {
      // An eigenvector has no preferred sign, so only the absolute cosine is compared.
      EXPECT_NEAR(std::abs(*vote.normal * c.normal), 1.0, 1e-9);
      EXPECT_NEAR(*vote.normal * *vote.normal, 1.0, 1e-12);
    }
  }
  // A repeated largest eigenvalue leaves the direction open: no confidence.
  TooN::Matrix<3> repeated = diagonal(2, 2, 1);
  EXPECT_NEAR(slam::tensor_voting_stick_vote(repeated).confidence, 0.0, 1e-7);
  TooN::Matrix<3> tensor = diagonal(1, 1, 3);
  slam::tensor_voting_stick_vote(tensor);
  // The tensor is left divided by its largest eigenvalue, 3, while the confidence of 2 in the
  // first case is measured before that scaling.
  EXPECT_LT(largest_difference(tensor, diagonal(1.0 / 3, 1.0 / 3, 1)), 1e-12);
}

// ---- Voting over map points ----

// Three keyframes 5 m behind the origin looking along +z (focal length 500, so a
// point at the origin has radius 0.01 and σ = 0.08 at the base scale 8), and
// points measured by all three.
MapPtr voting_map(const std::vector<TooN::Vector<3> >& positions) {
  MapPtr map = boost::make_shared<slam::Map>();
  // The order matters to the orientation test: keyframe 0 stands straight in front of the origin,
  // keyframes 1 and 2 to either side of it.
  for (double x : {0.0, 1.0, -1.0}) {
    const TooN::Vector<3> eye = TooN::makeVector(x, 0.0, -5.0);
    support::add_keyframe(*map, support::look_at(eye, eye + TooN::makeVector(0.0, 0.0, 1.0), TooN::makeVector(0.0, -1.0, 0.0)));
  }
  for (const TooN::Vector<3>& p : positions) {
    const int id = map->add_point(slam::Point(p), -1);
    for (int camera = 0; camera < 3; ++camera) support::measure(*map, camera, id);
  }
  return map;
}

// Collects the votes for one point without a mapper. The index is built once, from the points
// present at construction. Each collect() starts from a zero tensor with a new context, so a test
// can change the configuration or a point's state between calls.
struct Voting {
  explicit Voting(const MapPtr& map_) : map(map_), index(10) { index.rebuild(map->points); }
  TooN::Matrix<3> collect(size_t point) {
    slam::TensorVotingContext context(index, map->points);
    TooN::Matrix<3> tensor = TooN::Zeros;
    slam::tensor_voting_collect(context, point, tensor);
    return tensor;
  }
  MapPtr map;
  slam::PointIndex index;
};

TEST(TensorVoting, NeighboursVoteWithinTheBoundaryAndBeyondSigma) {
  support::ScopedConfig config;
  config.reset_to_base();
  const double sigma_squared = 0.08 * 0.08;
  // The squared distance at which the weight exp(−d²/σ²) has fallen to 0.08, a number that only
  // happens to equal σ. It is about 0.0162, a distance of 0.127, so the inside point at 0.1265
  // votes and the outside one at 0.1278 does not.
  const double boundary = -sigma_squared * std::log(0.08);
  EXPECT_NEAR(boundary / sigma_squared, 2.526, 1e-3);
  const TooN::Vector<3> inside = TooN::makeVector(std::sqrt(0.99 * boundary), 0.0, 0.0);
  const TooN::Vector<3> outside = TooN::makeVector(0.0, std::sqrt(1.01 * boundary), 0.0);
  const TooN::Vector<3> too_near = TooN::makeVector(0.0, 0.0, 0.9 * 0.08);
  Voting voting(voting_map({TooN::Zeros, inside, outside, too_near}));
  // σ is 8 times this radius, so the distances above mean nothing unless it holds.
  ASSERT_NEAR(voting.map->points[0].radius(), 0.01, 1e-12);
  const TooN::Matrix<3> expected =
      slam::tensor_voting_ball_vote(-inside, sigma_squared, inside * inside);
  EXPECT_LT(largest_difference(voting.collect(0), expected), 1e-9);

  // Only the nearest num_neighbours results vote (the too-near one among them).
  config.set("slam.tv.num_neighbours", "1");
  // The only place goes to the too-near point, which casts no vote. With 2 places the inside point
  // gets in as well; the point itself takes up none, or 2 would not be enough.
  EXPECT_EQ(largest_difference(voting.collect(0), TooN::Matrix<3>(TooN::Zeros)), 0.0);
  config.set("slam.tv.num_neighbours", "2");
  EXPECT_LT(largest_difference(voting.collect(0), expected), 1e-9);

  // Points that do not vote: fewer than 3 observations, bad, kept.
  config.set("slam.tv.num_neighbours", "40");
  for (int change = 0; change < 3; ++change) {
    // A new map for each change keeps the three reasons apart.
    Voting other(voting_map({TooN::Zeros, inside}));
    slam::Point& neighbour = other.map->points[1];
    if (change == 0) neighbour.observations.pop_back();
    if (change == 1) neighbour.bad = true;
    if (change == 2) neighbour.keep = true;
    EXPECT_EQ(largest_difference(other.collect(0), TooN::Matrix<3>(TooN::Zeros)), 0.0) << change;
  }
}

TEST(TensorVoting, OrientationAgainstTheFirstThreeKeyframes) {
  // Keyframe 0 sees the point along −z; keyframes 1 and 2 from the side.
  MapPtr map = voting_map({TooN::Zeros});
  const slam::Point& point = map->points[0];
  // Makes (0, s, 0.5) a unit vector, since 0.75 + 0.25 = 1.
  const double s = std::sqrt(0.75);
  struct Case {
    const char* name;
    TooN::Vector<3> normal;
    bool kept;
    TooN::Vector<3> oriented;
  };
  // v_0 = (0, 0, −1); v_1 and v_2 lean towards ±x.
  const Case cases[] = {
      {"facing", TooN::makeVector(0.0, 0.0, -1.0), true, TooN::makeVector(0.0, 0.0, -1.0)},
      {"flipped at d = -0.5", TooN::makeVector(0.0, s, 0.5), true, TooN::makeVector(0.0, -s, -0.5)},
      {"edge-on", TooN::makeVector(0.0, 1.0, -0.05), false, TooN::Zeros},
      {"away from keyframe 1", TooN::unit(TooN::makeVector(-0.99, 0.0, -0.14)), false, TooN::Zeros},
  };
  // Against v_0 the four normals give d = 1, −0.5, 0.05 and 0.14. The last is dropped because of
  // keyframe 1: with v_1 ≈ (0.196, 0, −0.981) its product is about −0.057.
  for (const Case& c : cases) {
    const boost::optional<TooN::Vector<3> > oriented = slam::orient_normal(*map, point, c.normal);
    ASSERT_EQ(static_cast<bool>(oriented), c.kept) << c.name;
    if (c.kept) {
      // Exact equality holds because orienting may flip the sign but not otherwise alter the
      // components.
      EXPECT_EQ(*oriented, c.oriented) << c.name;
    }
  }
}

// Points on a grid of the plane through `origin` spanned by `a` and `b`.
void add_grid(std::vector<TooN::Vector<3> >& points, const TooN::Vector<3>& origin, const TooN::Vector<3>& a,
              const TooN::Vector<3>& b, int n, double step) {
  // The origin is a corner of the grid, and b runs fastest: point (i, j) is number i · n + j of
  // those added. With n = 10, points 44 and 55 used below lie inside the first plane's patch.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) points.push_back(origin + (i * step) * a + (j * step) * b);
}

// About 200 points on the planes z = 1 and x = 1, seen by three keyframes on the
// side of both normals.
MapPtr two_plane_map() {
  // The two patches are at least 1.39 m apart and each is under 0.4 m across, so a point's 99
  // nearest neighbours all share its plane.
  std::vector<TooN::Vector<3> > positions;
  add_grid(positions, TooN::makeVector(-0.6, -0.15, 1.0), TooN::makeVector(1.0, 0.0, 0.0),
           TooN::makeVector(0.0, 1.0, 0.0), 10, 0.03);
  add_grid(positions, TooN::makeVector(1.0, -0.15, 0.3), TooN::makeVector(0.0, 1.0, 0.0),
           TooN::makeVector(0.0, 0.0, 1.0), 10, 0.03);
  MapPtr map = boost::make_shared<slam::Map>();
  const TooN::Vector<3> target = TooN::makeVector(0.2, 0.0, 0.7);
  for (const TooN::Vector<3>& eye : {TooN::makeVector(3.0, 0.0, 4.0), TooN::makeVector(3.5, 0.5, 3.5),
                                     TooN::makeVector(4.0, -0.5, 3.0)})
    support::add_keyframe(*map, support::look_at(eye, target, TooN::makeVector(0.0, -1.0, 0.0)));
  for (const TooN::Vector<3>& p : positions) {
    const int id = map->add_point(slam::Point(p), -1);
    for (int camera = 0; camera < 3; ++camera) support::measure(*map, camera, id);
  }
  return map;
}

TEST(TensorVoting, NormalsOfPlanePointsFaceTheKeyframes) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  mapper.set_map(two_plane_map(), false, false);
  slam::Map& map = *slam::MapperTestAccess(mapper).working_map;
  // A point that already has a normal keeps it.
  map.points[55].normal = TooN::makeVector(0.0, 1.0, 0.0);
  mapper.estimate_normals();
  int with_normal = 0;
  for (size_t i = 0; i < map.points.size(); ++i) {
    const slam::Point& point = map.points[i];
    if (i == 55) {
      EXPECT_EQ(*point.normal, TooN::makeVector(0.0, 1.0, 0.0));
      continue;
    }
    if (!point.normal) continue;
    ++with_normal;
    // The exact comparison works because the first grid never moves in z, and the second stays
    // below 0.6. The product with the true normal keeps its sign, so a normal facing away from the
    // keyframes fails too.
    const TooN::Vector<3> truth = point.position[2] == 1.0 ? TooN::makeVector(0.0, 0.0, 1.0) : TooN::makeVector(1.0, 0.0, 0.0);
    EXPECT_GT(*point.normal * truth, std::cos(0.1)) << i;
    // The measurements were reprojected on the new tangent plane.
    slam::Measurement m = map.measurement(point.observations[0]);
    const slam::Camera& camera = map.camera_of(point.observations[0]);
    slam::project_measurement(m, camera.pose.inverse(), camera.pose, point, camera.camera_model);
    // Projecting a copy again with the point's final normal must reproduce the stored value
    // exactly.
    EXPECT_EQ(m.right_neighbour, map.measurement(point.observations[0]).right_neighbour);
  }
  // Points left without a normal are skipped above, so this count keeps the loop from passing on
  // an empty result.
  EXPECT_GT(with_normal, 150);
}

TEST(TensorVoting, ConfidenceMustExceedTheThreshold) {
  support::ScopedConfig config;
  config.reset_to_base();
  const MapPtr map = two_plane_map();
  Voting voting(map);
  TooN::Matrix<3> tensor = voting.collect(44);
  const slam::StickVote vote = slam::tensor_voting_stick_vote(tensor);
  ASSERT_TRUE(vote.normal);
  ASSERT_GT(vote.confidence, 0.8);
  char text[40];
  // The comparison is strict: a threshold equal to the confidence rejects the normal, and the next
  // double below it accepts. This needs the mapper to reach the same confidence as the direct
  // calls, to the last bit.
  for (double threshold : {vote.confidence, std::nextafter(vote.confidence, 0.0)}) {
    // 17 significant digits bring a double back unchanged from its text.
    std::snprintf(text, sizeof text, "%.17g", threshold);
    config.set("slam.tv.confidence_threshold", text);
    slam::Mapper mapper;
    // Each threshold gets its own copy of the map, since a point that already has a normal keeps
    // it.
    mapper.set_map(boost::make_shared<slam::Map>(*map), false, false);
    mapper.estimate_normals();
    EXPECT_EQ(static_cast<bool>(mapper.working_map()->points[44].normal), threshold < vote.confidence) << text;
  }
}

TEST(TensorVoting, NeighboursCloserThanSigmaGiveNoNormal) {
  support::ScopedConfig config;
  config.reset_to_base();
  // A tight cluster: every neighbour within 0.02 of the point, σ = 0.08.
  std::vector<TooN::Vector<3> > positions;
  add_grid(positions, TooN::makeVector(-0.02, -0.02, 0.0), TooN::makeVector(1.0, 0.0, 0.0),
           TooN::makeVector(0.0, 1.0, 0.0), 5, 0.01);
  slam::Mapper mapper;
  // Even opposite corners are only 0.04 · √2 ≈ 0.057 apart, below σ. No neighbour votes, the
  // tensors stay zero, and a zero tensor has no normal.
  mapper.set_map(voting_map(positions), false, false);
  mapper.estimate_normals();
  for (const slam::Point& point : mapper.working_map()->points) EXPECT_FALSE(point.normal);
}

}  // namespace
