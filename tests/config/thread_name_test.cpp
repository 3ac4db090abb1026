/*
 * Lets a new thread name itself, reads the name back through pthreads and checks that at most 15
 * bytes remain.
 */
#include "config/thread_name.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::string name_set_on_new_thread(const std::string& name) {
  std::string result;
  // The thread fills result by reference; join() must finish before it is returned.
  std::thread thread([&] {
    slam::set_thread_name(name);
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    result = buffer;
  });
  thread.join();
  return result;
}

TEST(ThreadName, NamesTheCallingThreadCutTo15Bytes) {
  // SingleTaskWorker has 16 bytes and loses its last; exactly15bytes! has 15 and stays whole.
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"GenericScanner", "GenericScanner"},      {"SingleTaskWorker", "SingleTaskWorke"},
      {"MapperProcessQueue", "MapperProcessQu"}, {"MapperStereoInitWorker", "MapperStereoIni"},
      {"exactly15bytes!", "exactly15bytes!"},    {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(name_set_on_new_thread(c.name), c.expected) << c.name;
}

}  // namespace
