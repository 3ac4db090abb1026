// A queue between two threads whose consumer can sleep until an item arrives.
//
// slam::BlockingQueue<T> is a deque guarded by one mutex, with a condition
// variable on which the consumer waits. The mapper keeps one, of
// slam::KeyframeQueueEntry: the frame thread pushes new keyframes (at the back,
// or at the front for forced ones), the mapper thread pops them and sleeps in
// wait() while the queue is empty. release() ends the waiting for good: a
// released queue never blocks again, which is how the mapper's loop is told to
// end.
//
// Threads: every operation takes the mutex, so any thread may call any of them.
// Wake-ups go to one waiter at a time; the design has one waiting thread.
#ifndef ORBWEAVE_SLAM_MAPPING_BLOCKING_QUEUE_H
#define ORBWEAVE_SLAM_MAPPING_BLOCKING_QUEUE_H

#include <deque>

#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

namespace slam {

template <class T>
class BlockingQueue : public boost::noncopyable {
 public:
  // What pop_front throws (as a C string) on an empty queue.
  static constexpr const char* kEmptyQueueMessage = "Empty queue access exception";

  // Empty and active.
  BlockingQueue() : active_(true) {}

  // Append or prepend a copy; one waiter is woken after the lock is released.
  void push_back(const T& item) {
    {
      boost::mutex::scoped_lock lock(mutex_);
      items_.push_back(item);
    }
    condition_.notify_one();
  }
  void push_front(const T& item) {
    {
      boost::mutex::scoped_lock lock(mutex_);
      items_.push_front(item);
    }
    condition_.notify_one();
  }

  // Removes and returns the front item. Throws kEmptyQueueMessage (a const
  // char*) when the queue is empty.
  T pop_front() {
    boost::mutex::scoped_lock lock(mutex_);
    if (items_.empty()) throw kEmptyQueueMessage;
    T item = items_.front();
    items_.pop_front();
    return item;
  }

  int size() const {
    boost::mutex::scoped_lock lock(mutex_);
    return static_cast<int>(items_.size());
  }

  // Returns when the queue holds an item or has been released; at once in
  // either case.
  void wait() {
    boost::mutex::scoped_lock lock(mutex_);
    while (items_.empty() && active_) condition_.wait(lock);
  }

  // Makes every present and future wait() return; final.
  void release() {
    {
      boost::mutex::scoped_lock lock(mutex_);
      active_ = false;
    }
    condition_.notify_one();
  }

  // A copy of the items, front first.
  std::deque<T> snapshot() const {
    boost::mutex::scoped_lock lock(mutex_);
    return items_;
  }

 private:
  std::deque<T> items_;
  mutable boost::mutex mutex_;
  boost::condition_variable condition_;
  bool active_;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAPPING_BLOCKING_QUEUE_H
