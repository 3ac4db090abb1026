// Ending the process with a live context: a host program (exit_host.cpp)
// tracks rendered sequences through the C interface until the kit's worker
// threads are busy (stereo initialisation, the mapper's loop, relocalization,
// target scanning) and then returns from main, calls exit(), or calls exit()
// on a second thread while its frame thread goes on calling the kit. Every run
// must end cleanly: status 0 and nothing on standard error, where the
// sanitizers and std::terminate report, and where the host says when the
// kit's threads have not ended by the time its own exit handler (registered
// before the kit's) runs. The moment of the ending varies with each run's
// seed; runs go three at a time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "slam/map/map_serialization.h"
#include "tools/scene/api_host.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/sequence.h"
#include "tools/scene/target_scene.h"
#include "tests/support/temp_folder.h"
#include "vision/file_io.h"

extern char** environ;

namespace {

// A child that has not ended after this long has hung at exit (or before).
const std::chrono::seconds kRunLimit(240);

void write_frames(const std::string& folder, const std::string& name, const vision::CameraModel& camera,
                  const std::vector<boost::shared_ptr<SIFT::Pyramid> >& pyramids,
                  const std::vector<TooN::Vector<3> >& gravity) {
  std::ofstream out(folder + "/" + name + ".frames", std::ios::binary);
  const std::int32_t header[3] = {static_cast<std::int32_t>(camera.width), static_cast<std::int32_t>(camera.height),
                                  static_cast<std::int32_t>(pyramids.size())};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  for (std::size_t k = 0; k < pyramids.size(); ++k) {
    const float g[3] = {float(gravity[k][0]), float(gravity[k][1]), float(gravity[k][2])};
    out.write(reinterpret_cast<const char*>(g), sizeof g);
    const std::vector<unsigned char> pixels = support::gray_frame(*pyramids[k]);
    out.write(reinterpret_cast<const char*>(pixels.data()), pixels.size());
  }
  std::ofstream(folder + "/" + name + ".camera") << support::camera_parameters_for(camera);
}

void write_sequence(const std::string& folder, const std::string& name, const support::Sequence& sequence,
                    int count) {
  std::vector<boost::shared_ptr<SIFT::Pyramid> > pyramids;
  std::vector<TooN::Vector<3> > gravity;
  for (int k = 0; k < count; ++k) {
    pyramids.push_back(sequence.pyramid(k));
    gravity.push_back(sequence.frame(k).gravity);
  }
  write_frames(folder, name, sequence.camera(), pyramids, gravity);
}

// The folder of exit_host's data, written once per test program.
const std::string& host_data() {
  static support::TempFolder folder;
  static const bool written = [&]() {
    const support::Sequence& sideways = support::sideways_sequence();
    write_sequence(folder.path(), "sideways", sideways, 60);
    write_sequence(folder.path(), "smooth", support::smooth_sequence(), 6);
    std::vector<unsigned char> map;
    slam::save_map(boost::make_shared<slam::Map>(support::smooth_sequence_map()), "m", map);
    save_buffer_to_file(folder.path() + "/smooth.map", map);
    std::ofstream(folder.path() + "/target.model", std::ios::binary)
        << support::target_model_file("astronaut.png", 300);
    const support::TargetFrame shown = support::render_target_frame(
        {support::TargetPlacement(support::target_photo("astronaut.png", 300), 1.2, 10)}, "gravel.png");
    write_frames(folder.path(), "target", shown.camera, {shown.pyramid}, {TooN::makeVector(0.0, 1.0, 0.0)});
    return true;
  }();
  (void)written;
  return folder.path();
}

struct HostRun {
  std::string scenario, ending;
  int seed;
  pid_t pid = -1;
  std::string stderr_path;
  std::chrono::steady_clock::time_point started;
  int status = -1;
  bool hung = false;
};

void start(HostRun& run, const std::string& folder) {
  run.stderr_path = folder + "/stderr-" + run.scenario + "-" + run.ending + "-" + std::to_string(run.seed);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, run.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string seed = std::to_string(run.seed);
  std::vector<char*> argv = {const_cast<char*>(ORBWEAVE_EXIT_HOST), const_cast<char*>(folder.c_str()),
                             const_cast<char*>(run.scenario.c_str()), const_cast<char*>(run.ending.c_str()),
                             const_cast<char*>(seed.c_str()), nullptr};
  run.started = std::chrono::steady_clock::now();
  if (posix_spawn(&run.pid, ORBWEAVE_EXIT_HOST, &actions, nullptr, argv.data(), environ) != 0) run.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
}

// Whether the run has ended (killed when over its time).
bool poll(HostRun& run) {
  if (run.pid < 0) return true;
  int status = 0;
  if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
    run.status = status;
    return true;
  }
  if (std::chrono::steady_clock::now() - run.started > kRunLimit) {
    kill(run.pid, SIGKILL);
    waitpid(run.pid, &status, 0);
    run.hung = true;
    return true;
  }
  return false;
}

std::string describe(const HostRun& run) {
  std::ostringstream text;
  text << run.scenario << " / " << run.ending << " / seed " << run.seed << ": ";
  if (run.pid < 0) {
    text << "not started";
  } else if (run.hung) {
    text << "still running after " << kRunLimit.count() << " s";
  } else if (WIFEXITED(run.status)) {
    text << "exit status " << WEXITSTATUS(run.status);
  } else if (WIFSIGNALED(run.status)) {
    text << "signal " << WTERMSIG(run.status);
  }
  return text.str();
}

// Runs every case, three at a time, and checks each ending.
void run_all(std::vector<HostRun>& runs) {
  const std::string& folder = host_data();
  const std::size_t kParallel = 3;
  std::size_t next = 0;
  std::vector<HostRun*> running;
  while (next < runs.size() || !running.empty()) {
    while (running.size() < kParallel && next < runs.size()) {
      start(runs[next], folder);
      running.push_back(&runs[next++]);
    }
    for (std::size_t i = 0; i < running.size();) {
      if (poll(*running[i])) {
        running.erase(running.begin() + i);
      } else {
        ++i;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const HostRun& run : runs) {
    std::ifstream in(run.stderr_path);
    const std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool clean = !run.hung && run.pid >= 0 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
    EXPECT_TRUE(clean && errors.empty()) << describe(run) << "\n" << errors.substr(0, 4000);
  }
}

std::vector<HostRun> cases(const std::vector<std::string>& scenarios, int seeds) {
  std::vector<HostRun> runs;
  for (const std::string& scenario : scenarios) {
    for (const char* ending : {"return", "exit", "thread"}) {
      for (int seed = 0; seed < seeds; ++seed) {
        HostRun run;
        run.scenario = scenario;
        run.ending = ending;
        run.seed = seed;
        runs.push_back(run);
      }
    }
  }
  return runs;
}

// The stereo-initialisation worker and the mapper's loop.
TEST(ExitWithALiveContext, WhileInitialisingAndMapping) {
  std::vector<HostRun> runs = cases({"stereo", "mapping"}, 6);
  run_all(runs);
}

// The relocalizer's worker and the image-target scanner.
TEST(ExitWithALiveContext, WhileRelocalizingAndScanning) {
  std::vector<HostRun> runs = cases({"relocalizing", "scanning"}, 6);
  run_all(runs);
}

}  // namespace
