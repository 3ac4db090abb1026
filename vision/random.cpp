#include "vision/random.h"

#include <cstdlib>

#include <boost/thread/mutex.hpp>

namespace vision {

namespace {

// The streams start where an unseeded rand() and drand48() start.
struct RandomStreams {
  boost::mutex mutex;
  unsigned int int_state = 1;
  unsigned short double_state[3] = {0x330e, 0, 0};  // drand48's unseeded state
};

// Built on first use and deliberately never destroyed: worker threads draw
// from the streams until the process ends, also while static objects are being
// destroyed at exit, so their mutex must outlive every thread.
RandomStreams& streams() {
  static RandomStreams* const instance = new RandomStreams();
  return *instance;
}

}  // namespace

int random_int() {
  RandomStreams& s = streams();
  boost::mutex::scoped_lock lock(s.mutex);
  return rand_r(&s.int_state);
}

double random_double() {
  RandomStreams& s = streams();
  boost::mutex::scoped_lock lock(s.mutex);
  return erand48(s.double_state);
}

void seed_random(unsigned int seed) {
  RandomStreams& s = streams();
  boost::mutex::scoped_lock lock(s.mutex);
  s.int_state = seed;
  s.double_state[0] = 0x330e;
  s.double_state[1] = static_cast<unsigned short>(seed & 0xffff);
  s.double_state[2] = static_cast<unsigned short>(seed >> 16);
}

}  // namespace vision
