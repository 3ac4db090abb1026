#include "targets/generic_scanner.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tests/support/watchdog.h"

namespace {

// Frames are told apart by the width of the camera model submitted with them.
vision::CameraModel frame_model(int id) { return vision::CameraModel(id, 1, 1.0, 1.0, 0.0, 0.0, 0.0); }

// A scanner whose pass runs `body` (scanner thread) with the frame's id; the
// pass appends what body returns unless body returns a negative id.
class TestScanner : public vision::GenericScanner<int> {
 public:
  typedef std::function<int(TestScanner&, int)> Body;

  explicit TestScanner(Body body_) : body(body_) {}
  ~TestScanner() override { stop_and_join(); }

  void submit_id(int id, bool restart = false) {
    submit(boost::make_shared<SIFT::Pyramid>(), frame_model(id), restart);
  }

  // What the scanner thread saw, in pass order.
  std::vector<int> scanned() {
    std::lock_guard<std::mutex> lock(seen_mutex);
    return seen;
  }
  std::vector<bool> restarts() {
    std::lock_guard<std::mutex> lock(seen_mutex);
    return restart_flags;
  }
  std::string name() {
    std::lock_guard<std::mutex> lock(seen_mutex);
    return thread_name;
  }

  using vision::GenericScanner<int>::aborted;
  using vision::GenericScanner<int>::append_result;
  using vision::GenericScanner<int>::finish_pass;
  using vision::GenericScanner<int>::take_restart;

  Body body;
  std::mutex seen_mutex;
  std::vector<int> seen;
  std::vector<bool> restart_flags;
  // Passes record whether they read the restart request (for the sticky test).
  std::atomic<bool> read_restart{true};
  std::string thread_name;

 protected:
  void scan(const boost::shared_ptr<SIFT::Pyramid>& frame,
            const boost::shared_ptr<vision::CameraModel>& camera_model) override {
    ASSERT_TRUE(frame);
    const int id = static_cast<int>(camera_model->width);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen.push_back(id);
      restart_flags.push_back(read_restart ? take_restart() : false);
      thread_name = name;
    }
    const int result = body(*this, id);
    if (result >= 0) append_result(result);
    finish_pass();
  }
};

// Every test here takes well under a second; a watchdog ends one whose thread
// hangs in a wait or a join.
const int kWatchdogSeconds = 30;

// Polls `done` until it holds or ten seconds have passed.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A gate the scanner thread waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void wait_for_waiter() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(GenericScanner, OnlyTheNewestWaitingFrameIsScannedAndRestartIsSticky) {
  support::Watchdog watchdog("the passes and the scanner's destruction", kWatchdogSeconds);
  Gate gate;
  TestScanner scanner([&](TestScanner&, int id) {
    if (id == 1) gate.wait();
    return id;
  });
  EXPECT_FALSE(scanner.take_results());
  scanner.submit_id(1);
  gate.wait_for_waiter();
  EXPECT_TRUE(scanner.is_busy());
  // While frame 1 is scanned: 2 (with a restart request), then 3 without one.
  scanner.submit_id(2, true);
  scanner.submit_id(3, false);
  gate.open();
  ASSERT_TRUE(eventually([&] { return scanner.scanned().size() == 2 && !scanner.is_busy(); }));
  EXPECT_EQ(scanner.scanned(), (std::vector<int>{1, 3}));
  EXPECT_EQ(scanner.restarts(), (std::vector<bool>{false, true}));
  EXPECT_EQ(scanner.name(), "GenericScanner");

  // A pass that does not read the request leaves it for the next one.
  scanner.take_results();
  scanner.read_restart = false;
  scanner.submit_id(4, true);
  scanner.wait();
  scanner.take_results();
  scanner.read_restart = true;
  scanner.submit_id(5, false);
  scanner.wait();
  EXPECT_EQ(scanner.restarts(), (std::vector<bool>{false, true, false, true}));
}

TEST(GenericScanner, TakeResultsAndWait) {
  support::Watchdog watchdog("the passes and the scanner's destruction", kWatchdogSeconds);
  TestScanner scanner([](TestScanner&, int id) { return id == 7 ? -1 : id; });
  // A pass without results: an engaged, empty list; then nothing.
  scanner.submit_id(7);
  scanner.wait();
  boost::optional<std::vector<int> > taken = scanner.take_results();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->empty());
  EXPECT_FALSE(scanner.take_results());
  // take_results cleared the done flag: wait returns after the next pass only.
  scanner.submit_id(8);
  scanner.wait();
  taken = scanner.take_results();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, std::vector<int>{8});
}

// Random interleavings of submit, abort and take on the owner's thread: a
// result of a frame submitted before an abort never arrives after it, and an
// abort during a pass, however early, is not lost.
TEST(GenericScanner, AbortedPassesNeverDeliverResults) {
  support::Watchdog watchdog("the passes and the scanner's destruction", kWatchdogSeconds);
  std::atomic<int> spin_seed{1};
  TestScanner scanner([&](TestScanner& self, int id) {
    // A few stages of random length, each followed by an abort check; the
    // first result goes in between.
    std::mt19937 random(spin_seed.fetch_add(1));
    for (int stage = 0; stage < 3; ++stage) {
      const int spins = std::uniform_int_distribution<int>(0, 2000)(random);
      volatile int sink = 0;
      for (int i = 0; i < spins; ++i) sink = sink + i;
      if (stage == 1) self.append_result(id);
      if (self.aborted()) return -1;
    }
    return id;
  });
  std::mt19937 random(99);
  int next_id = 1;
  int last_aborted = 0;  // every id up to this one was submitted before an abort
  int delivered = 0;
  for (int step = 0; step < 3000; ++step) {
    const int op = std::uniform_int_distribution<int>(0, 9)(random);
    if (op < 5) {
      scanner.submit_id(next_id++);
    } else if (op < 7) {
      scanner.abort();
      last_aborted = next_id - 1;
    } else {
      const boost::optional<std::vector<int> > taken = scanner.take_results();
      if (taken) {
        for (const int id : *taken) {
          ASSERT_GT(id, last_aborted) << "step " << step;
          ++delivered;
        }
      }
    }
    if (op == 9) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  EXPECT_GT(delivered, 0);
}

// The deterministic case of the above. The scanner is held in pass 1 while
// frame 2 waits in the slot, and then the owner aborts: pass 1 appends its
// result after the abort and must drop it; pass 2 starts after the abort but
// its frame came before, so it is aborted from its start and delivers nothing.
// The next frame's pass delivers again, and only its own result.
TEST(GenericScanner, AbortBeforeAWaitingFrameIsScannedIsNotLost) {
  support::Watchdog watchdog("the passes and the scanner's destruction", kWatchdogSeconds);
  Gate gate;
  std::atomic<int> aborted_seen{0};
  TestScanner scanner([&](TestScanner& self, int id) {
    if (id == 1) gate.wait();
    if (self.aborted()) aborted_seen += id;
    return id;
  });
  scanner.submit_id(1);
  gate.wait_for_waiter();
  scanner.submit_id(2);  // waits in the slot behind pass 1
  scanner.abort();
  gate.open();
  ASSERT_TRUE(eventually([&] { return scanner.scanned().size() == 2 && !scanner.is_busy(); }));
  EXPECT_EQ(scanner.scanned(), (std::vector<int>{1, 2}));
  EXPECT_EQ(aborted_seen.load(), 1 + 2);
  EXPECT_FALSE(scanner.take_results());
  scanner.submit_id(3);
  scanner.wait();
  const boost::optional<std::vector<int> > taken = scanner.take_results();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, std::vector<int>{3});
}

// The derived scanner's fields outlive the pass: destruction during a long
// pass waits for it (aborting it) before anything is destroyed.
TEST(GenericScanner, DestructionDuringASlowScanIsClean) {
  support::Watchdog watchdog("destruction during a pass", kWatchdogSeconds);
  for (const bool honours_abort : {true, false}) {
    Gate started;
    class Slow : public TestScanner {
     public:
      Slow(Body body_) : TestScanner(body_), scratch(1000, 0) {}
      ~Slow() override { stop_and_join(); }
      std::vector<int> scratch;
    };
    Slow* slow = nullptr;
    slow = new Slow([&](TestScanner& self, int) {
      started.open();
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) {
        for (int& v : static_cast<Slow&>(self).scratch) ++v;
        if (honours_abort && self.aborted()) break;
      }
      return 1;
    });
    slow->submit_id(1);
    started.wait();
    delete slow;  // while the pass runs
  }
}

TEST(GenericScanner, IdleDestructionIsPrompt) {
  const auto start = std::chrono::steady_clock::now();
  { TestScanner scanner([](TestScanner&, int id) { return id; }); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
