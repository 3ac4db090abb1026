#include "config/thread_name.h"

#include <pthread.h>

namespace slam {

namespace {

// Linux refuses thread names of 16 bytes or more (15 plus the terminating zero).
const std::string::size_type kMaxThreadNameBytes = 15;

}  // namespace

void set_thread_name(const std::string& name) {
  const std::string truncated = name.substr(0, kMaxThreadNameBytes);
  // A refused name leaves the thread unnamed; nothing depends on the name.
  (void)pthread_setname_np(pthread_self(), truncated.c_str());
}

}  // namespace slam
