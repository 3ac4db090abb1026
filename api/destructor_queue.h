// Deletion of objects whose destructors may block (a mapper joins its threads)
// on a thread of its own, so that the frame thread does not wait for them.
//
// push hands an object over; flush starts one disposal thread when objects wait.
// A disposal thread deletes every waiting object under the queue's mutex, in the
// order they were pushed. The queue keeps its disposal threads joinable, and
// its destructor joins them all and then deletes what is still queued, so no
// disposal thread outlives the queue and nothing pushed is leaked: when the
// destructor returns, every thread the queued objects ran has ended.
//
// Threads: push, flush and the destructor on the owner's thread; run on the
// disposal threads.
#ifndef ORBWEAVE_API_DESTRUCTOR_QUEUE_H
#define ORBWEAVE_API_DESTRUCTOR_QUEUE_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

template <typename T>
class DestructorQueue : public boost::noncopyable {
 public:
  DestructorQueue() {}

  ~DestructorQueue() {
    for (Disposal& disposal : threads_) disposal.thread->join();
    run();
  }

  // Takes ownership of `object` (null is ignored).
  void push(T* object) {
    if (object == nullptr) return;
    boost::lock_guard<boost::mutex> lock(mutex_);
    objects_.push_back(object);
  }

  // Starts a disposal thread when objects wait. Threads that have ended are
  // joined and forgotten first, so the list stays short.
  void flush() {
    reap_finished_threads();
    bool empty;
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      empty = objects_.empty();
    }
    if (empty) return;
    Disposal disposal;
    disposal.done = std::make_shared<std::atomic<bool> >(false);
    std::shared_ptr<std::atomic<bool> > done = disposal.done;
    disposal.thread.reset(new boost::thread([this, done]() {
      run();
      done->store(true);
    }));
    threads_.push_back(std::move(disposal));
  }

  // The disposal thread's body: deletes every queued object under the mutex.
  void run() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    for (T* object : objects_) delete object;
    objects_.clear();
  }

  // Objects waiting (for tests).
  std::size_t size() const {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return objects_.size();
  }
  // Disposal threads started and not yet joined (for tests).
  std::size_t thread_count() const { return threads_.size(); }

 private:
  struct Disposal {
    std::unique_ptr<boost::thread> thread;
    std::shared_ptr<std::atomic<bool> > done;  // set as the thread's last step
  };

  void reap_finished_threads() {
    std::vector<Disposal> running;
    for (Disposal& disposal : threads_) {
      if (disposal.done->load()) {
        disposal.thread->join();
      } else {
        running.push_back(std::move(disposal));
      }
    }
    threads_.swap(running);
  }

  mutable boost::mutex mutex_;
  std::vector<T*> objects_;
  std::vector<Disposal> threads_;
};

#endif  // ORBWEAVE_API_DESTRUCTOR_QUEUE_H
