#include "slam/tracking/relocalizer.h"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "slam/map/map.h"

namespace {

// Threads of this process named "SingleTaskWorker" (as far as the platform's
// 15-byte thread names hold it).
int worker_threads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == std::string("SingleTaskWorker").substr(0, 15)) ++count;
  }
  closedir(tasks);
  return count;
}

// The worker names itself once it runs, and a joined thread may linger in /proc
// for a moment; wait (without any deadline that matters) until the count settles.
int settled_worker_threads(int expected) {
  int count = worker_threads();
  for (int i = 0; i < 2000 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = worker_threads();
  }
  return count;
}

TEST(Relocalizer, EveryDefaultMapStartsOneWorkerAndCopiesShareIt) {
  const int before = worker_threads();
  ASSERT_GE(before, 0);
  boost::weak_ptr<slam::Relocalizer> watched;
  {
    boost::shared_ptr<slam::Map> first = boost::make_shared<slam::Map>();
    watched = first->relocalizer;
    EXPECT_EQ(settled_worker_threads(before + 1), before + 1);
    slam::Map copy(*first);
    slam::Map assigned;
    EXPECT_EQ(settled_worker_threads(before + 2), before + 2);
    assigned = *first;  // drops its own relocalizer, whose worker is joined
    EXPECT_EQ(settled_worker_threads(before + 1), before + 1);
    EXPECT_EQ(copy.relocalizer, first->relocalizer);
    EXPECT_EQ(assigned.relocalizer, first->relocalizer);
    first.reset();  // the copies keep the lineage's relocalizer alive
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(settled_worker_threads(before + 1), before + 1);
  }
  // The last map of the lineage is gone: the relocalizer is destroyed and its
  // worker joined.
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(settled_worker_threads(before), before);
}

}  // namespace
