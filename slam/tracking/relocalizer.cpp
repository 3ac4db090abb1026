#include "slam/tracking/relocalizer.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "config/thread_name.h"

namespace slam {
// The worker thread sleeps on its condition until it is asked to stop; the
// relocalization tasks it will run arrive with the descriptor index.
struct Relocalizer::Impl {
  Impl() : stop_requested(false) { worker = boost::thread(&Impl::run, this); }

  ~Impl() {
    {
      boost::mutex::scoped_lock lock(mutex);
      stop_requested = true;
    }
    wake.notify_all();
    worker.join();
  }

  void run() {
    set_thread_name("SingleTaskWorker");
    boost::mutex::scoped_lock lock(mutex);
    while (!stop_requested) wake.wait(lock);
  }

  boost::mutex mutex;
  boost::condition_variable wake;
  bool stop_requested;
  boost::thread worker;
};

Relocalizer::Relocalizer() : impl_(new Impl) {}

void Relocalizer::add_map(Map&) {}

}  // namespace slam
