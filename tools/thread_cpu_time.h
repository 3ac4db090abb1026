// CPU time of the calling thread and of the process's threads of one name, in
// milliseconds, for the programs that measure what the kit's calls and its
// worker threads cost (the benchmarks and the evaluation's host). Linux only:
// a thread's run time is read from /proc/self/task/*/schedstat.
#ifndef ORBWEAVE_TOOLS_THREAD_CPU_TIME_H
#define ORBWEAVE_TOOLS_THREAD_CPU_TIME_H

#include <dirent.h>
#include <time.h>

#include <fstream>
#include <string>

namespace tools {

// The calling thread's CPU time (ms).
inline double thread_cpu_ms() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

// The CPU time (ms) the process's threads named `name` have run so far; 0
// while none exists.
inline double named_threads_cpu_ms(const std::string& name) {
  double total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string folder = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(folder + "/comm"), comm);
    if (comm != name) continue;
    unsigned long long run_ns = 0;
    std::ifstream(folder + "/schedstat") >> run_ns;
    total += run_ns * 1e-6;
  }
  closedir(tasks);
  return total;
}

}  // namespace tools

#endif  // ORBWEAVE_TOOLS_THREAD_CPU_TIME_H
