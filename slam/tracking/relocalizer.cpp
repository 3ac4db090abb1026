#include "slam/tracking/relocalizer.h"

#include <pthread.h>

#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace slam {
namespace {

// Names the calling thread. Linux takes at most 15 bytes, so longer names are
// cut; a name the platform refuses leaves the thread as it was.
void name_this_thread(const std::string& name) {
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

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
    name_this_thread("SingleTaskWorker");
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
