// Ending the process with a live context: a host program (exit_host.cpp)
// tracks rendered sequences through the C interface until the kit's worker
// threads are busy (stereo initialisation, the mapper's loop, relocalization,
// target scanning) and then returns from main, calls exit(), or calls exit()
// on a second thread while its frame thread goes on calling the kit (also while
// it is inside a map load). Every run must end cleanly: status 0 and nothing on
// standard error, where the sanitizers and std::terminate report, and where the
// host says when the kit still has its context or threads by the time its own
// exit handler (registered before the kit's) runs. The moment of the ending
// varies with each run's seed. Each scenario and ending is a test of its own,
// of six runs (three for the map loads), which go three at a time (CTest
// counts the test as three processors' work).
//
// Each run's two phases have their own time limits, and the first run that
// fails or overruns stops the test: it names the run (scenario, ending, seed),
// the phase and the last step the host reported.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "slam/map/map_serialization.h"
#include "tools/scene/api_host.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/sequence.h"
#include "tools/scene/target_scene.h"
#include "tests/support/temp_folder.h"
#include "tests/support/watchdog.h"
#include "vision/file_io.h"

extern char** environ;

namespace {

// From the start of a run to the moment it ends at: reading its frames and
// tracking them until a worker is busy (at most a few hundred frames; a run
// that cannot reach its moment ends by itself with status 2).
std::chrono::seconds reach_limit() { return support::watchdog_bound(150); }
// From that moment to the end of the process: the kit's exit handler waits for
// the call in progress (for a map load, twice the time the host measured for
// one is added) and up to 2 s for its threads, the host's own handler up to
// 30 s more for them (a stereo initialisation's step). Both limits are scaled as
// the watchdogs' bounds are (support/watchdog.h).
std::chrono::seconds ending_limit() { return support::watchdog_bound(45); }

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

// The folder of exit_host's data. Each scenario's files are written once per
// test program, when a test first needs them: its frames (the sideways walk,
// the smooth sequence or the target), and the maps and the model it loads.
std::string host_data(const std::string& scenario) {
  static support::TempFolder folder;
  static std::set<std::string> written;
  const std::string& path = folder.path();
  const auto once = [](const std::string& name) { return written.insert(name).second; };
  // The stereo initialisation starts within the walk's first 15 frames; the
  // mapper's loop needs the walk on after the first map (rendering the frames
  // is most of such a test's time under ThreadSanitizer).
  if (scenario == "mapping" && once("sideways 60")) {
    write_sequence(path, "sideways", support::sideways_sequence(), 60);
  } else if (scenario == "stereo" && written.count("sideways 60") == 0 && once("sideways 30")) {
    write_sequence(path, "sideways", support::sideways_sequence(), 30);
  }
  if ((scenario == "relocalizing" || scenario == "loading" || scenario == "held_load") && once("smooth")) {
    write_sequence(path, "smooth", support::smooth_sequence(), 6);
    std::vector<unsigned char> map;
    slam::save_map(boost::make_shared<slam::Map>(support::smooth_sequence_map()), "m", map);
    save_buffer_to_file(path + "/smooth.map", map);
  }
  if (scenario == "loading" && once("large")) {
    // 16 keyframes of 640x480 around the floor, whose load takes seconds
    // under ThreadSanitizer (most of it entering the keyframes into the
    // relocalizer).
    support::SceneMapOptions options;
    options.points_per_keyframe = 70;
    const boost::shared_ptr<slam::Map> map = support::build_scene_map(
        support::standard_scene(), support::scene_camera(640, 480), support::circle_keyframes(16, 1.4, 1.8), options);
    std::vector<unsigned char> bytes;
    slam::save_map(map, "m", bytes);
    save_buffer_to_file(path + "/large.map", bytes);
  }
  if (scenario == "scanning" && once("target")) {
    std::ofstream(path + "/target.model", std::ios::binary) << support::target_model_file("astronaut.png", 300);
    const support::TargetFrame shown = support::render_target_frame(
        {support::TargetPlacement(support::target_photo("astronaut.png", 300), 1.2, 10)}, "gravel.png");
    write_frames(path, "target", shown.camera, {shown.pyramid}, {TooN::makeVector(0.0, 1.0, 0.0)});
  }
  return path;
}

struct HostRun {
  std::string scenario, ending;
  int seed;
  bool launched = false;
  pid_t pid = -1;
  std::string stdout_path, stderr_path;
  std::chrono::steady_clock::time_point started, reached, ended;
  bool has_reached = false;
  // The time the ending may take: ending_limit(), and twice the time of a map load
  // in progress when the ending comes.
  std::chrono::milliseconds end_limit = ending_limit();
  int status = -1;
  // Killed: over a limit, or stopped when another run had failed.
  bool overran = false, stopped = false;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void start(HostRun& run, const std::string& folder) {
  const std::string name = run.scenario + "-" + run.ending + "-" + std::to_string(run.seed);
  run.stdout_path = folder + "/stdout-" + name;
  run.stderr_path = folder + "/stderr-" + name;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, run.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, run.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string seed = std::to_string(run.seed);
  std::vector<char*> argv = {const_cast<char*>(ORBWEAVE_EXIT_HOST), const_cast<char*>(folder.c_str()),
                             const_cast<char*>(run.scenario.c_str()), const_cast<char*>(run.ending.c_str()),
                             const_cast<char*>(seed.c_str()), nullptr};
  run.launched = true;
  run.started = std::chrono::steady_clock::now();
  if (posix_spawn(&run.pid, ORBWEAVE_EXIT_HOST, &actions, nullptr, argv.data(), environ) != 0) run.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
}

void kill_run(HostRun& run) {
  int status = 0;
  kill(run.pid, SIGKILL);
  waitpid(run.pid, &status, 0);
}

// Whether the run has ended (killed when over a limit).
bool poll(HostRun& run) {
  if (run.pid < 0) return true;
  int status = 0;
  const auto now = std::chrono::steady_clock::now();
  if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
    run.status = status;
    run.ended = now;
    return true;
  }
  if (!run.has_reached) {
    const std::string steps = read_text(run.stdout_path);
    if (steps.find(" reached after ") != std::string::npos) {
      run.has_reached = true;
      run.reached = now;
      const std::size_t load = steps.find("a map load takes ");
      if (load != std::string::npos) run.end_limit += 2 * std::chrono::milliseconds(std::atoi(&steps[load + 17]));
    }
  }
  if (run.has_reached ? now - run.reached > run.end_limit : now - run.started > reach_limit()) {
    kill_run(run);
    run.overran = true;
    run.ended = now;
    return true;
  }
  return false;
}

double seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

bool clean(const HostRun& run) {
  return !run.overran && !run.stopped && run.pid >= 0 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 &&
         read_text(run.stderr_path).empty();
}

std::string describe(const HostRun& run) {
  std::ostringstream text;
  text << run.scenario << " / ending by " << run.ending << " / seed " << run.seed << ": ";
  if (run.pid < 0) {
    text << "not started";
  } else if (run.overran && run.has_reached) {
    text << "hung while ending: still running " << seconds(run.end_limit) << " s after it reached its moment";
  } else if (run.overran) {
    text << "hung before its moment: not reached " << reach_limit().count() << " s after the start";
  } else {
    if (WIFEXITED(run.status)) text << "exit status " << WEXITSTATUS(run.status);
    if (WIFSIGNALED(run.status)) text << "signal " << WTERMSIG(run.status);
    if (run.has_reached) {
      text << " (reached its moment after " << seconds(run.reached - run.started) << " s, ended "
           << seconds(run.ended - run.reached) << " s later)";
    }
  }
  text << "\n-- its steps (standard output):\n" << read_text(run.stdout_path)
       << "-- standard error:\n" << read_text(run.stderr_path).substr(0, 4000);
  return text.str();
}

// Runs every case, three at a time, and checks each ending. The first run
// that fails stops the others.
void run_all(std::vector<HostRun>& runs) {
  std::vector<std::string> folders;
  for (const HostRun& run : runs) folders.push_back(host_data(run.scenario));
  const std::size_t kParallel = 3;
  std::size_t next = 0;
  std::vector<HostRun*> running;
  bool failed = false;
  while ((next < runs.size() && !failed) || !running.empty()) {
    while (running.size() < kParallel && next < runs.size() && !failed) {
      start(runs[next], folders[next]);
      running.push_back(&runs[next++]);
    }
    for (std::size_t i = 0; i < running.size();) {
      if (poll(*running[i])) {
        const HostRun& run = *running[i];
        failed = failed || !clean(run);
        // The times against the limits, for the limits' margins.
        if (clean(run)) {
          std::printf("%s / ending by %s / seed %d: reached its moment after %.1f s (limit %lld s), ended %.1f s "
                      "later (limit %.1f s)\n",
                      run.scenario.c_str(), run.ending.c_str(), run.seed, seconds(run.reached - run.started),
                      static_cast<long long>(reach_limit().count()), seconds(run.ended - run.reached),
                      seconds(run.end_limit));
          std::fflush(stdout);
        }
        running.erase(running.begin() + i);
      } else {
        ++i;
      }
    }
    if (failed) {
      for (HostRun* run : running) {
        kill_run(*run);
        run->stopped = true;
      }
      running.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const HostRun& run : runs) {
    if (!run.launched || run.stopped) continue;  // left out after a failure
    EXPECT_TRUE(clean(run)) << describe(run);
  }
}

// One test per moment and ending: `seeds` runs of the scenario ended so.
struct Ending {
  const char* scenario;
  const char* ending;
  int seeds;
};

std::string ending_name(const testing::TestParamInfo<Ending>& info) {
  return std::string(info.param.scenario) + "_by_" + info.param.ending;
}

class ExitWithALiveContext : public testing::TestWithParam<Ending> {};

TEST_P(ExitWithALiveContext, EndsCleanly) {
  std::vector<HostRun> runs;
  for (int seed = 0; seed < GetParam().seeds; ++seed) {
    HostRun run;
    run.scenario = GetParam().scenario;
    run.ending = GetParam().ending;
    run.seed = seed;
    runs.push_back(run);
  }
  run_all(runs);
}

// The stereo-initialisation worker and the mapper's loop; the relocalizer's
// worker and the image-target scanner; every ending.
INSTANTIATE_TEST_SUITE_P(Workers, ExitWithALiveContext,
                         testing::Values(Ending{"stereo", "return", 6}, Ending{"stereo", "exit", 6},
                                         Ending{"stereo", "thread", 6}, Ending{"mapping", "return", 6},
                                         Ending{"mapping", "exit", 6}, Ending{"mapping", "thread", 6},
                                         Ending{"relocalizing", "return", 6}, Ending{"relocalizing", "exit", 6},
                                         Ending{"relocalizing", "thread", 6}, Ending{"scanning", "return", 6},
                                         Ending{"scanning", "exit", 6}, Ending{"scanning", "thread", 6}),
                         ending_name);

// exit() on a second thread while the frame thread loads a map: the load
// returns before the kit stops (a process that ended under it would leave the
// kit's threads running, which ThreadSanitizer reports). In the held load the
// call cannot return until 4 s after exit() (the kit's message of the failed
// load goes to a standard output that the host has made a full pipe, and
// drains only then): the kit's handler waits for it however long it takes,
// and a handler that gave up after a bounded wait would leave the kit its
// context at exit.
INSTANTIATE_TEST_SUITE_P(MapLoads, ExitWithALiveContext,
                         testing::Values(Ending{"loading", "thread", 3}, Ending{"held_load", "thread", 3}),
                         ending_name);

}  // namespace
