// A consumer sleeping in BlockingQueue::wait is woken by a push or a release.
#include "slam/mapping/blocking_queue.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "tests/support/watchdog.h"

namespace {

TEST(BlockingQueueThreaded, ReleaseAndPushWakeAWaiter) {
  for (bool release : {true, false}) {
    slam::BlockingQueue<int> queue;
    std::atomic<bool> woken(false);
    support::Watchdog watchdog(release ? "a waiter woken by release" : "a waiter woken by a push", 30);
    boost::thread waiter([&] {
      queue.wait();
      woken = true;
    });
    // However the threads interleave, the waiter ends only after the wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woken.load());
    if (release) {
      queue.release();
    } else {
      queue.push_back(3);
    }
    waiter.join();
    EXPECT_TRUE(woken.load());
  }
}

}  // namespace
