// The disposal queue deletes on a thread of its own, in push order, and never
// outlives itself.
#include "api/destructor_queue.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each test queues objects whose destructors log their id and thread into a shared Record, then
// checks that log for the order and place of deletion. The Record is declared before the queue, so
// it is destroyed after it and late disposals can still write to it. Flushing hands deletion to
// another thread; without a flush, the queue's destructor is expected to delete on the calling
// thread.
struct Record {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
};

class Disposable {
 public:
  Disposable(Record& record, int id, int delay_ms = 0) : record_(record), id_(id), delay_ms_(delay_ms) {}
  ~Disposable() {
    // Sleeps before locking, so a slow disposal doesn't block others: id 1's 20 ms would let 2 or
    // 3 log first if order weren't kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.order.push_back(id_);
    record_.threads.push_back(std::this_thread::get_id());
  }

 private:
  Record& record_;
  int id_;
  int delay_ms_;
};

TEST(DestructorQueue, DeletesInPushOrderOnAnotherThread) {
  Record record;
  {
    DestructorQueue<Disposable> queue;
    queue.flush();  // nothing queued: no thread
    EXPECT_EQ(queue.thread_count(), 0u);
    queue.push(new Disposable(record, 1, 20));
    queue.push(new Disposable(record, 2));
    queue.push(nullptr);
    queue.flush();
    // A second replacement while the first disposal may still run.
    queue.push(new Disposable(record, 3));
    queue.flush();
    // Waits for its disposal threads.
  }
  // Read without the mutex, as the queue's scope has ended. The null push leaves no entry.
  ASSERT_EQ(record.order, (std::vector<int>{1, 2, 3}));
  for (const std::thread::id& id : record.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(DestructorQueue, DestructionDeletesWhatIsStillQueued) {
  Record record;
  {
    DestructorQueue<Disposable> queue;
    queue.push(new Disposable(record, 7));
    EXPECT_EQ(queue.size(), 1u);
  }
  EXPECT_EQ(record.order, (std::vector<int>{7}));
  EXPECT_EQ(record.threads[0], std::this_thread::get_id());
}

TEST(DestructorQueue, FinishedThreadsAreJoinedOnTheNextFlush) {
  Record record;
  DestructorQueue<Disposable> queue;
  queue.push(new Disposable(record, 1));
  queue.flush();
  for (int spin = 0; spin < 5000; ++spin) {
    {
      std::lock_guard<std::mutex> lock(record.mutex);
      if (!record.order.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The id is logged inside the destructor, before the thread has ended, so this allows it time to
  // finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.push(new Disposable(record, 2));
  queue.flush();
  // A count of 2 would mean the first thread was still held.
  EXPECT_EQ(queue.thread_count(), 1u);
}

}  // namespace
