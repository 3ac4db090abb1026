/*
 * Exercises a BlockingQueue from a single thread: the order of pops, the throw on an empty queue,
 * and a wait() that must return at once, since no other thread could wake it.
 */
#include "slam/mapping/blocking_queue.h"

#include <cstring>
#include <deque>

#include <gtest/gtest.h>

namespace {

TEST(BlockingQueue, PopsInOrderAndThrowsWhenEmpty) {
  slam::BlockingQueue<int> queue;
  try {
    queue.pop_front();
    FAIL() << "no exception";
  } catch (const char* message) {
    EXPECT_STREQ(message, "Empty queue access exception");
  }
  queue.push_back(1);
  queue.push_back(2);
  queue.push_front(0);
  EXPECT_EQ(queue.size(), 3);
  EXPECT_EQ(queue.snapshot(), std::deque<int>({0, 1, 2}));
  for (int expected : {0, 1, 2}) EXPECT_EQ(queue.pop_front(), expected);
  EXPECT_EQ(queue.size(), 0);
  EXPECT_THROW(queue.pop_front(), const char*);
}

TEST(BlockingQueue, WaitReturnsAtOnceWithAnItemOrAfterRelease) {
  slam::BlockingQueue<int> queue;
  queue.push_back(5);
  queue.wait();
  EXPECT_EQ(queue.pop_front(), 5);
  queue.release();
  // Two waits in a row must pass: a release is a lasting state, not one wake-up that the first
  // wait uses up.
  queue.wait();
  queue.wait();
  // A released queue still carries items.
  queue.push_back(6);
  EXPECT_EQ(queue.pop_front(), 6);
}

}  // namespace
