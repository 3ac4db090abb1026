// A background thread that runs an expensive search over camera frames, so that
// the frame thread only hands frames over and later collects results.
//
// The scanner holds one input slot (the newest submitted frame: a newer submit
// replaces a frame that is still waiting) and one result list. A derived class
// supplies the search as `scan`; it appends results with append_result and
// ends a pass that ran to its end with finish_pass.
//
// Aborting: every submit is stamped with the abort count at that moment, and
// `abort` raises the count under the result lock. A pass whose frame was
// submitted before the latest abort is aborted: `aborted()` tells the search so
// (it checks between its stages), and append_result and finish_pass do
// nothing for it. An abort is therefore never lost, whenever it arrives.
//
// Restart requests travel with the frames: a submit with restart set marks the
// slot, a later submit without it keeps the mark, and the mark goes to the
// scanner with the frame it came with. take_restart hands the search every
// request made since it last took one.
//
// Shutdown: the most derived class calls stop_and_join first in its destructor,
// so that the thread has ended before any of its fields are destroyed (the base
// destructor calls it again for classes that did not, which is then too late to
// protect derived fields). stop_and_join also aborts a running pass.
//
// Threads: submit, take_results, abort, wait and is_busy are called from the
// owner's thread; the scanner thread runs `run` and `scan`. The input mutex
// guards the slot; the result mutex guards the results, the ready and done
// flags and the abort count. The two are never held together.
#ifndef ORBWEAVE_TARGETS_GENERIC_SCANNER_H
#define ORBWEAVE_TARGETS_GENERIC_SCANNER_H

#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "config/thread_name.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"

namespace vision {

template <typename T>
class GenericScanner : public boost::noncopyable {
 public:
  // Longest the idle thread waits before it looks at the stop flag again.
  static constexpr int kIdleWaitMilliseconds = 50;

  // All flags clear, slot and results empty; the thread starts last.
  GenericScanner();
  virtual ~GenericScanner();

  // Puts the frame into the input slot (replacing a frame not yet taken) with a
  // copy of the camera model; `restart` marks the slot (never unmarks it).
  void submit(const boost::shared_ptr<SIFT::Pyramid>& frame, const CameraModel& camera_model, bool restart);

  // The results of every pass that finished since the last call (an engaged,
  // possibly empty list), or nothing when none finished; clears the ready and
  // done flags either way.
  boost::optional<std::vector<T> > take_results();

  // Aborts the running pass and the waiting frame, and drops every result not
  // yet taken.
  void abort();

  // Blocks until a pass has ended since the last take_results (or abort).
  void wait();

  // Whether a pass is running.
  bool is_busy() const { return busy_.load(); }

 protected:
  // One pass over a frame; called on the scanner thread only. Must not throw.
  virtual void scan(const boost::shared_ptr<SIFT::Pyramid>& frame,
                    const boost::shared_ptr<CameraModel>& camera_model) = 0;

  // Whether the running pass has been aborted (scanner thread).
  bool aborted() const { return pass_stamp_ != abort_count_.load(); }
  // Every restart request since the last call (scanner thread).
  bool take_restart();
  // Appends a result of the running pass, unless it has been aborted; returns
  // whether it was appended (scanner thread).
  bool append_result(const T& result);
  // Marks the results ready, unless the running pass has been aborted
  // (scanner thread).
  void finish_pass();

  // Stops the thread and joins it; aborts a running pass first. Idempotent.
  void stop_and_join();

 private:
  void run();

  // Result side (result mutex).
  boost::mutex result_mutex_;
  std::vector<T> results_;
  bool results_ready_;
  bool done_;
  boost::condition_variable done_condition_;
  // Raised by every abort under the result mutex; read without it.
  std::atomic<std::uint64_t> abort_count_;

  // Input side (input mutex).
  boost::mutex input_mutex_;
  boost::condition_variable input_condition_;
  bool new_input_;
  boost::shared_ptr<SIFT::Pyramid> input_frame_;
  boost::shared_ptr<CameraModel> input_camera_model_;
  bool input_restart_;
  std::uint64_t input_stamp_;
  bool stop_;

  // Scanner thread only.
  std::uint64_t pass_stamp_;
  bool pending_restart_;

  std::atomic<bool> busy_;
  boost::thread thread_;
};

// ---------------------------------------------------------------------------
// Implementation.

template <typename T>
GenericScanner<T>::GenericScanner()
    : results_ready_(false),
      done_(false),
      abort_count_(0),
      new_input_(false),
      input_restart_(false),
      input_stamp_(0),
      stop_(false),
      pass_stamp_(0),
      pending_restart_(false),
      busy_(false) {
  thread_ = boost::thread(&GenericScanner::run, this);
}

template <typename T>
GenericScanner<T>::~GenericScanner() {
  stop_and_join();
}

template <typename T>
void GenericScanner<T>::stop_and_join() {
  if (!thread_.joinable()) return;
  {
    boost::mutex::scoped_lock lock(result_mutex_);
    ++abort_count_;
  }
  {
    boost::mutex::scoped_lock lock(input_mutex_);
    stop_ = true;
  }
  input_condition_.notify_all();
  thread_.join();
}

template <typename T>
void GenericScanner<T>::submit(const boost::shared_ptr<SIFT::Pyramid>& frame, const CameraModel& camera_model,
                               bool restart) {
  boost::shared_ptr<CameraModel> model_copy = boost::make_shared<CameraModel>(camera_model);
  {
    boost::mutex::scoped_lock lock(input_mutex_);
    input_frame_ = frame;
    input_camera_model_.swap(model_copy);
    if (restart) input_restart_ = true;
    input_stamp_ = abort_count_.load();
    new_input_ = true;
  }
  input_condition_.notify_one();
}

template <typename T>
boost::optional<std::vector<T> > GenericScanner<T>::take_results() {
  boost::optional<std::vector<T> > taken;
  boost::mutex::scoped_lock lock(result_mutex_);
  if (results_ready_) {
    taken = std::vector<T>();
    taken->swap(results_);
  }
  results_ready_ = false;
  done_ = false;
  return taken;
}

template <typename T>
void GenericScanner<T>::abort() {
  boost::mutex::scoped_lock lock(result_mutex_);
  ++abort_count_;
  results_.clear();
  results_ready_ = false;
  done_ = false;
}

template <typename T>
void GenericScanner<T>::wait() {
  boost::mutex::scoped_lock lock(result_mutex_);
  while (!done_) done_condition_.wait(lock);
}

template <typename T>
bool GenericScanner<T>::take_restart() {
  const bool restart = pending_restart_;
  pending_restart_ = false;
  return restart;
}

template <typename T>
bool GenericScanner<T>::append_result(const T& result) {
  boost::mutex::scoped_lock lock(result_mutex_);
  if (aborted()) return false;
  results_.push_back(result);
  return true;
}

template <typename T>
void GenericScanner<T>::finish_pass() {
  boost::mutex::scoped_lock lock(result_mutex_);
  if (!aborted()) results_ready_ = true;
}

template <typename T>
void GenericScanner<T>::run() {
  slam::set_thread_name("GenericScanner");
  for (;;) {
    boost::shared_ptr<SIFT::Pyramid> frame;
    boost::shared_ptr<CameraModel> camera_model;
    {
      boost::mutex::scoped_lock lock(input_mutex_);
      while (!new_input_ && !stop_) {
        input_condition_.timed_wait(lock, boost::posix_time::milliseconds(kIdleWaitMilliseconds));
      }
      if (stop_) return;
      frame.swap(input_frame_);
      camera_model.swap(input_camera_model_);
      if (input_restart_) pending_restart_ = true;
      input_restart_ = false;
      pass_stamp_ = input_stamp_;
      new_input_ = false;
    }
    busy_ = true;
    scan(frame, camera_model);
    frame.reset();
    camera_model.reset();
    busy_ = false;
    {
      boost::mutex::scoped_lock lock(result_mutex_);
      done_ = true;
    }
    done_condition_.notify_one();
  }
}

}  // namespace vision

#endif  // ORBWEAVE_TARGETS_GENERIC_SCANNER_H
