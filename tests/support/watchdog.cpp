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

Watchdog::Watchdog(const std::string& step, int seconds) {
  const std::string test = current_test_name();
  const std::chrono::seconds scaled = watchdog_bound(seconds);
  thread_ = std::thread([this, step, test, scaled] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (condition_.wait_for(lock, scaled, [this] { return done_; })) return;
    std::fprintf(stderr, "Watchdog: %s: %s did not end within %lld s; ending the test program.\n", test.c_str(),
                 step.c_str(), static_cast<long long>(scaled.count()));
    std::fflush(stderr);
    // The stuck threads hold locks and the objects they use: no destructor or
    // exit handler may run.
    std::_Exit(EXIT_FAILURE);
  });
}

Watchdog::~Watchdog() { done(); }

void Watchdog::done() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  condition_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace support
