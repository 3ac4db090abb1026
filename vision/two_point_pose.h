// Camera pose from two correspondences when the vertical direction is known, and the
// rotations that align gravity readings with a coordinate axis.
//
// With gravity known in the world (along +y) and in the camera, every camera rotation
// that agrees with both is R_c·R_y(θ): R_c takes +y onto the camera's gravity
// direction and R_y(θ) = [[cos θ, 0, sin θ], [0, 1, 0], [−sin θ, 0, cos θ]] turns about
// the vertical. Four unknowns are left (θ and t), and two correspondences
// (u_i, v_i) ↔ X_i give four equations, linear in t and in (cos θ, sin θ): with
// Y_i = R_y(θ)·X_i and r1, r2, r3 the rows of R_c,
//
//     u_i·(r3·Y_i + t_z) = r1·Y_i + t_x,     v_i·(r3·Y_i + t_z) = r2·Y_i + t_y.
//
// Subtracting the equations of the two points removes t_x and t_y; eliminating t_z
// between the two differences leaves α·cos θ + β·sin θ + γ = 0, whose two solutions
// on the unit circle are
//
//     (cos θ, sin θ) = (−α·γ ± β·√D, −β·γ ∓ α·√D) / (α² + β²),  D = α² + β² − γ².
//
// (This is the quadratic in τ = tan(θ/2), (γ − α)·τ² + 2β·τ + (γ + α) = 0, solved on
// the circle, so that θ = π, where τ is infinite, needs no special case.) Then t_z
// follows from the difference of the y equations, t_x and t_y from the first point.
//
// All functions are pure and may be called from any thread.
#ifndef ORBWEAVE_VISION_TWO_POINT_POSE_H
#define ORBWEAVE_VISION_TWO_POINT_POSE_H

#include <array>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>

namespace vision {

// Clears `candidates` and fills in the two solutions (R_y(θ), t) for the normalised
// image points (u, v) of two observations, their world points (in a frame whose
// gravity points along +y) and R_c. The camera pose of a candidate is
// (R_c·R_y(θ), t). The list is left empty when no real solution exists (D < 0) and
// for degenerate samples: v_1 = v_2, α = β = 0, or non-finite values.
void solve_pose_candidates(const TooN::Vector<2>& first_image_point,
                           const TooN::Vector<2>& second_image_point,
                           const TooN::Vector<3>& first_world_point,
                           const TooN::Vector<3>& second_world_point, TooN::Matrix<3> rc,
                           std::vector<TooN::SE3<double>>& candidates);

// The rotation about n̂ = (a × d)/|a × d| that takes the unit coordinate axis `axis`
// onto d̂ = d/|d| and keeps n̂: M_d·M_aᵀ with the column matrices M_a = [â | n̂ | n̂ × â]
// and M_d = [d̂ | n̂ | n̂ × d̂]. The axis is normalised by dividing each component by its
// length and truncating, so only unit coordinate axes are meaningful. When a × d is
// exactly zero the result is the identity for d along a (or d or a zero) and, for d
// exactly opposite to a, the half turn about a coordinate axis perpendicular to a.
void rotation_between_directions(TooN::Matrix<3>& rotation, const std::array<int, 3>& axis,
                                 const TooN::Vector<3>& direction);

// The rotation that takes `direction` (any length) onto the unit coordinate axis
// `axis`: the inverse of rotation_between_directions(axis, direction), including its
// half turn for a direction exactly opposite to the axis.
void frame_from_gravity(TooN::Matrix<3>& rotation, const TooN::Vector<3>& direction,
                        const std::array<int, 3>& axis);

}  // namespace vision

#endif  // ORBWEAVE_VISION_TWO_POINT_POSE_H
