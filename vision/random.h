// The kit's two process-wide random streams.
//
// Random choices are drawn from two shared streams: an integer stream with the
// range of rand() (0..RAND_MAX) for plane samples and the choice among the
// solutions of a minimal solver, and a uniform [0, 1) stream with drand48()'s
// generator for RANSAC samples. Neither is seeded by the kit. Both are guarded by
// one mutex so that every thread may draw from them; tests may reseed them. The
// streams are never destroyed, so a thread may draw until the process ends.
#ifndef ORBWEAVE_VISION_RANDOM_H
#define ORBWEAVE_VISION_RANDOM_H

namespace vision {

// Next value of the integer stream, in 0..RAND_MAX.
int random_int();
// Next value of the uniform stream, in [0, 1).
double random_double();
// Restarts both streams from a seed (for repeatable tests).
void seed_random(unsigned int seed);

}  // namespace vision

#endif  // ORBWEAVE_VISION_RANDOM_H
