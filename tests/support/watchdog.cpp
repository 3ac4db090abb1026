#include "tests/support/watchdog.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace support {

namespace {

// The current test's full name ("Suite.Name"), or "(no test)".
std::string current_test_name() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return "(no test)";
  return std::string(info->test_suite_name()) + "." + info->name();
}

double watchdog_scale() {
  const char* text = std::getenv("ORBWEAVE_WATCHDOG_SCALE");
  if (!text) return 1;
  const double scale = std::strtod(text, nullptr);
  return std::isfinite(scale) && scale > 0 ? scale : 1;
}

}  // namespace

std::chrono::seconds watchdog_bound(int seconds) {
  return std::chrono::seconds(static_cast<long long>(std::ceil(seconds * watchdog_scale())));
}

Watchdog::Watchdog(const std::string& step, int seconds)
    : test_(current_test_name()),
      bound_(watchdog_bound(seconds)),
      step_(step),
      deadline_(std::chrono::steady_clock::now() + bound_) {
  thread_ = std::thread(&Watchdog::watch, this);
}

Watchdog::~Watchdog() { done(); }

void Watchdog::rearm(const std::string& step) {
  std::lock_guard<std::mutex> lock(mutex_);
  step_ = step;
  deadline_ = std::chrono::steady_clock::now() + bound_;
}

void Watchdog::done() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  condition_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A rearm moves the deadline without waking this thread: on waking at the old
  // deadline it finds the new one and sleeps again.
  while (!done_) {
    if (std::chrono::steady_clock::now() < deadline_) {
      condition_.wait_until(lock, deadline_);
      continue;
    }
    std::fprintf(stderr, "Watchdog: %s: %s did not end within %lld s; ending the test program.\n", test_.c_str(),
                 step_.c_str(), static_cast<long long>(bound_.count()));
    std::fflush(stderr);
    // The stuck threads hold locks and the objects they use: no destructor or
    // exit handler may run.
    std::_Exit(EXIT_FAILURE);
  }
}

}  // namespace support
