// A deadline for a test step that waits on other threads (a join, a wait for a
// flag, a loop of start/stop cycles). A step that never ends (a lost wake-up,
// a thread that joins another that waits for it) would otherwise hold the
// program until CTest's time limit kills it minutes later without saying where.
// When the step has not ended within its bound, the watchdog prints the test's
// name and the step's to standard error and ends the process with a failure
// status (nothing can unwind a thread that is stuck in a join).
//
// Bounds are meant to fail a hang in seconds yet never a healthy run: they are
// chosen far above what the step takes under ThreadSanitizer on a loaded
// machine. ORBWEAVE_WATCHDOG_SCALE (a positive number in the environment)
// multiplies every bound, for machines slower still.
//
// Construct it on the test's thread just before the step; the step ends when
// the watchdog is destroyed or `done` is called. A loop of short steps rearms
// one watchdog for each step instead of making a new one. The watchdog's own
// thread sleeps on a condition variable and touches nothing of the test's.
#ifndef ORBWEAVE_TESTS_SUPPORT_WATCHDOG_H
#define ORBWEAVE_TESTS_SUPPORT_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace support {

class Watchdog {
 public:
  // Watches `step` (named in the message) for `seconds` times the scale.
  Watchdog(const std::string& step, int seconds);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the next step: the bound counts again from now, and `step` names it.
  void rearm(const std::string& step);
  // Ends the step (and the watchdog's thread) before the destructor does.
  void done();

 private:
  void watch();

  const std::string test_;
  const std::chrono::seconds bound_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::string step_;
  std::chrono::steady_clock::time_point deadline_;
  bool done_ = false;
  std::thread thread_;
};

// `seconds` times ORBWEAVE_WATCHDOG_SCALE, rounded up: the bound a watchdog of
// `seconds` keeps, for waits with a deadline of their own.
std::chrono::seconds watchdog_bound(int seconds);

}  // namespace support

#endif  // ORBWEAVE_TESTS_SUPPORT_WATCHDOG_H
