// Runs body(k) for k = 0 .. count - 1 on every core: for the programs and
// tests that render many frames of a scene before they use them. Each index
// is given to exactly one worker; body must be safe to call from several
// threads at once for different indices. Returns when every call has
// returned.
#ifndef ORBWEAVE_TOOLS_SCENE_PARALLEL_H
#define ORBWEAVE_TOOLS_SCENE_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace support {

template <class Body>
void for_each_in_parallel(int count, Body body) {
  std::atomic<int> next(0);
  std::vector<std::thread> workers;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned w = 0; w < threads; ++w) {
    workers.emplace_back([&]() {
      for (int k = next++; k < count; k = next++) body(k);
    });
  }
  for (std::thread& worker : workers) worker.join();
}

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_PARALLEL_H
