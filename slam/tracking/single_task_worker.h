// A background thread that runs one submitted task at a time and keeps the
// result of the last finished task until it is polled.
//
// Slots: one waiting task and one unread result. A task submitted while another
// waits replaces the waiting one; a running task is never interrupted; a result
// nobody reads is replaced by the next one. Results of T are stored as they are,
// so whether a result is available (try_get_result) and what it holds are
// separate questions (the relocalizer's T is itself optional).
//
// Threads: the owner's thread calls start, set_task, try_get_result, cancel and
// stop; the worker thread runs the tasks. The task mutex guards the task slot
// and is never held while a task runs; the result mutex guards the result slot;
// the two are never held together. The stop and running flags are atomic; the
// cancelled flag is written by cancel and set_task and read by the worker under
// the result mutex when it stores a result, so no result lands in the slot after
// cancel has emptied it (until the next set_task).
//
// Lifetime: constructed idle, started by start, ended by stop (which returns
// once a running task has finished; a waiting task is not run). stop may be
// called more than once, and the destructor stops a running worker. The owner
// must not destroy the worker on the worker thread itself.
#ifndef ORBWEAVE_SLAM_TRACKING_SINGLE_TASK_WORKER_H
#define ORBWEAVE_SLAM_TRACKING_SINGLE_TASK_WORKER_H

#include <atomic>
#include <utility>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "config/thread_name.h"

namespace slam {

template <typename T>
class SingleTaskWorker : private boost::noncopyable {
 public:
  typedef boost::function<T()> Task;

  SingleTaskWorker() : running_(false), stop_(false), cancelled_(false) {}
  ~SingleTaskWorker() { stop(); }

  // Starts the thread; does nothing while it runs.
  void start() {
    if (running_) return;
    running_ = true;
    stop_ = false;
    thread_ = boost::thread(&SingleTaskWorker::run, this);
  }

  // Puts the task in the slot (replacing a waiting one) and wakes the worker. A
  // result of a run that cancel had dropped is delivered again after this.
  void set_task(const Task& task) {
    {
      boost::mutex::scoped_lock lock(task_mutex_);
      // Cleared before the task becomes visible, so that its own result is
      // never dropped by a cancel that came before it.
      cancelled_ = false;
      task_ = task;
    }
    task_condition_.notify_one();
  }

  // Moves an unread result to `out` and returns true; false (out untouched)
  // when there is none.
  bool try_get_result(T& out) {
    boost::mutex::scoped_lock lock(result_mutex_);
    if (!result_) return false;
    out = std::move(*result_);
    result_ = boost::none;
    return true;
  }

  // Drops the waiting task and the unread result; a task still running
  // delivers nothing (unless set_task comes before it ends).
  void cancel() {
    cancelled_ = true;
    {
      boost::mutex::scoped_lock lock(task_mutex_);
      task_ = boost::none;
    }
    boost::mutex::scoped_lock lock(result_mutex_);
    result_ = boost::none;
  }

  // Ends the thread after a running task and joins it; a waiting task is not
  // run. Nothing happens when the worker does not run.
  void stop() {
    if (!running_) return;
    {
      // Set under the task mutex: a stop landing between the worker's test of
      // the flag and its wait would otherwise never wake it.
      boost::mutex::scoped_lock lock(task_mutex_);
      stop_ = true;
    }
    task_condition_.notify_all();
    thread_.join();
    running_ = false;
  }

  // Whether stop has been asked for since the last start.
  bool stop_requested() const { return stop_; }

 private:
  void run() {
    set_thread_name("SingleTaskWorker");
    while (!stop_) {
      boost::optional<Task> task;
      {
        boost::mutex::scoped_lock lock(task_mutex_);
        while (!task_ && !stop_) task_condition_.wait(lock);
        if (!stop_) {
          task = std::move(task_);
          task_ = boost::none;
        }
      }
      if (!task) break;
      T value;
      try {
        value = (*task)();
      } catch (...) {
        // A failing task yields the empty result instead of ending the process.
        value = T();
      }
      // The task (and what it holds) goes before the result is published.
      task = boost::none;
      boost::mutex::scoped_lock lock(result_mutex_);
      if (!cancelled_) result_ = std::move(value);
    }
  }

  boost::thread thread_;
  std::atomic<bool> running_;
  std::atomic<bool> stop_;
  std::atomic<bool> cancelled_;
  boost::mutex task_mutex_;
  boost::mutex result_mutex_;
  boost::optional<Task> task_;
  boost::optional<T> result_;
  boost::condition_variable task_condition_;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_TRACKING_SINGLE_TASK_WORKER_H
