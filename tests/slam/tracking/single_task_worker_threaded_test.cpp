// The single-task worker driven through scripted scenarios: tasks that block on
// their own gates until the script releases them, so that every interleaving of
// submitting, cancelling and stopping is reached on purpose. Waiting is polling
// without deadlines of its own: a watchdog ends a scenario, round or cycle that
// hangs (a lost wake-up, a join that never returns) within seconds.
#include "slam/tracking/single_task_worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "tests/support/watchdog.h"

namespace {

typedef slam::SingleTaskWorker<int> Worker;

void pause() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

// A one-way gate a task can wait at.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    condition_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool open_ = false;
};

// What the tasks of one scenario did.
struct Log {
  std::mutex mutex;
  std::vector<int> started;
  std::atomic<int> finished{0};
  std::map<int, std::shared_ptr<Gate> > gates;

  bool has_started(int value) {
    std::lock_guard<std::mutex> lock(mutex);
    for (int v : started)
      if (v == value) return true;
    return false;
  }
};

enum class Op {
  kSubmit,          // a task returning `value`
  kSubmitBlocking,  // the same, waiting at gate `value` first
  kSubmitThrowing,  // a task that throws
  kAwaitStart,      // until task `value` runs
  kAwaitFinished,   // until `value` tasks have returned
  kRelease,         // opens gate `value`
  kCancel,
  kAwaitResult,     // until a result arrives; it must be `value`
  kStopReleasing,   // stop on another thread; once it is requested, open every gate
};

struct Step {
  Op op;
  int value;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  // Tasks that must have run, in order; checked after the worker has stopped.
  std::vector<int> ran;
  // The result left in the slot after the scenario (none: no result).
  boost::optional<int> left;
};

Worker::Task make_task(Log& log, int value, bool blocking, bool throwing) {
  std::shared_ptr<Gate> gate;
  if (blocking) gate = log.gates[value] = std::make_shared<Gate>();
  return [&log, value, gate, throwing]() -> int {
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      log.started.push_back(value);
    }
    if (gate) gate->wait();
    ++log.finished;
    if (throwing) throw std::runtime_error("task failed");
    return value;
  };
}

// A scenario, a round or a cycle takes milliseconds.
const int kWatchdogSeconds = 30;

void run_scenario(const Scenario& scenario) {
  SCOPED_TRACE(scenario.name);
  support::Watchdog watchdog(std::string("scenario \"") + scenario.name + "\"", kWatchdogSeconds);
  Log log;
  Worker worker;
  worker.start();
  int unused = -7;
  EXPECT_FALSE(worker.try_get_result(unused));
  EXPECT_EQ(unused, -7);
  for (const Step& step : scenario.steps) {
    switch (step.op) {
      case Op::kSubmit:
      case Op::kSubmitBlocking:
      case Op::kSubmitThrowing:
        worker.set_task(make_task(log, step.value, step.op == Op::kSubmitBlocking, step.op == Op::kSubmitThrowing));
        break;
      case Op::kAwaitStart:
        while (!log.has_started(step.value)) pause();
        break;
      case Op::kAwaitFinished:
        while (log.finished < step.value) pause();
        break;
      case Op::kRelease:
        log.gates.at(step.value)->open();
        break;
      case Op::kCancel:
        worker.cancel();
        break;
      case Op::kAwaitResult: {
        int result = -1;
        while (!worker.try_get_result(result)) pause();
        EXPECT_EQ(result, step.value);
        break;
      }
      case Op::kStopReleasing: {
        std::thread stopper([&worker] { worker.stop(); });
        while (!worker.stop_requested()) pause();
        for (auto& gate : log.gates) gate.second->open();
        stopper.join();
        break;
      }
    }
  }
  // The tasks expected have returned; stopping joins the worker, so that their
  // results have been stored or dropped by now.
  while (log.finished < static_cast<int>(scenario.ran.size())) pause();
  worker.stop();
  EXPECT_EQ(log.started, scenario.ran);
  int result = -1;
  const bool has_result = worker.try_get_result(result);
  EXPECT_EQ(has_result, bool(scenario.left));
  if (scenario.left && has_result) {
    EXPECT_EQ(result, *scenario.left);
  }
}

TEST(SingleTaskWorker, Scenarios) {
  const Scenario scenarios[] = {
      {"a finished result waits until it is read",
       {{Op::kSubmit, 1}, {Op::kAwaitResult, 1}, {Op::kSubmit, 2}},
       {1, 2},
       2},
      {"an unread result is replaced by the next",
       {{Op::kSubmit, 1}, {Op::kAwaitFinished, 1}, {Op::kSubmit, 2}},
       {1, 2},
       2},
      {"only the newest of two waiting tasks runs",
       {{Op::kSubmitBlocking, 1}, {Op::kAwaitStart, 1}, {Op::kSubmit, 2}, {Op::kSubmit, 3}, {Op::kRelease, 1}},
       {1, 3},
       3},
      {"cancel drops a running task's result and the waiting task",
       {{Op::kSubmitBlocking, 1}, {Op::kAwaitStart, 1}, {Op::kSubmit, 2}, {Op::kCancel, 0}, {Op::kRelease, 1}},
       {1},
       boost::none},
      {"cancel drops an unread result",
       {{Op::kSubmit, 1}, {Op::kAwaitFinished, 1}, {Op::kCancel, 0}},
       {1},
       boost::none},
      {"a task submitted after cancel lets the running result through",
       {{Op::kSubmitBlocking, 1},
        {Op::kAwaitStart, 1},
        {Op::kCancel, 0},
        {Op::kSubmitBlocking, 2},
        {Op::kRelease, 1},
        {Op::kAwaitResult, 1},
        {Op::kRelease, 2},
        {Op::kAwaitResult, 2}},
       {1, 2},
       boost::none},
      {"stop with a task waiting ends without running it",
       {{Op::kSubmitBlocking, 1}, {Op::kAwaitStart, 1}, {Op::kSubmit, 2}, {Op::kStopReleasing, 0}},
       {1},
       1},
      {"a throwing task gives the empty result and the next task runs",
       {{Op::kSubmitThrowing, 1}, {Op::kAwaitResult, 0}, {Op::kSubmit, 2}, {Op::kAwaitResult, 2}},
       {1, 2},
       boost::none},
  };
  for (const Scenario& scenario : scenarios) run_scenario(scenario);
}

// cancel right as a task ends: whichever way the race goes, no result may be
// left once cancel has returned (the worker reads the cancelled flag under the
// result lock). The worker lets go of a finished task just before it stores the
// result; the task's captured state signals its release, and cancel follows at
// once, so that many rounds land between the task's end and the store.
TEST(SingleTaskWorker, NoResultLandsAfterCancel) {
  const int rounds = 2000;
  int left = 0;
  support::Watchdog watchdog("round 0", kWatchdogSeconds);
  for (int i = 0; i < rounds; ++i) {
    watchdog.rearm("round " + std::to_string(i));
    Worker worker;
    worker.start();
    std::atomic<bool> released(false);
    {
      std::shared_ptr<int> state(new int(1), [&released](int* p) {
        delete p;
        released = true;
      });
      worker.set_task([state] { return *state; });
    }
    while (!released) {
    }
    worker.cancel();
    worker.stop();
    int result = 0;
    if (worker.try_get_result(result)) ++left;
  }
  EXPECT_EQ(left, 0);
}

// Thousands of start/stop cycles end. A stop that lands while the worker goes
// back to waiting must still wake it (a lost wake-up hangs the join): each cycle
// stops as soon as its task's result is out, when the worker is on its way from
// the store to its wait. Also with stop called twice and by the destructor.
TEST(SingleTaskWorker, StartStopCyclesEnd) {
  support::Watchdog watchdog("cycle 0", kWatchdogSeconds);
  Worker worker;
  for (int i = 0; i < 2000; ++i) {
    watchdog.rearm("start/stop cycle " + std::to_string(i));
    worker.start();
    if (i % 4 != 3) {
      worker.set_task([i] { return i; });
      int result = -1;
      while (!worker.try_get_result(result)) {
      }
      EXPECT_EQ(result, i);
    }
    worker.stop();
    if (i % 2) worker.stop();
  }
  for (int i = 0; i < 200; ++i) {
    watchdog.rearm("destruction of running worker " + std::to_string(i));
    Worker running;
    running.start();
    if (i % 2) running.set_task([] { return 5; });
  }
}

}  // namespace
