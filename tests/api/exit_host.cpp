// A host program that ends the process with the kit's context alive, for the
// exit tests (orbweave_exit_threaded_test.cpp). It drives the kit through the C
// interface with frames the test prepared, until the kit's worker threads are
// busy, and then ends the process without orbweave_destroy:
//
//   exit_host <folder> <scenario> <ending> <seed>
//
// scenario: where the kit is when the process ends
//   stereo        the stereo-initialisation worker has just been started
//   mapping       a new map is being validated or tracked, the mapper's loop
//                 busy with the keyframes of the frames that follow
//   relocalizing  a loaded map is lost, relocalizations go to its worker
//   scanning      an image target is being looked for (or tracked) by the
//                 scanner thread
//   loading       the frame thread is inside orbweave_load_map (of a map that
//                 takes a while to load); only with the ending "thread"
//   held_load     the frame thread is inside orbweave_load_map of a missing
//                 file, writing the kit's message of the failure to standard
//                 output, which the host has made a full pipe that a third
//                 thread drains only kHeldLoad after exit() was called: the
//                 call in progress outlasts any wait of the kit's handler
//                 shorter than that; only with the ending "thread"
// ending: how the process ends
//   return        main returns
//   exit          exit(0) from inside a call chain
//   thread        exit(0) on a second thread while main goes on feeding frames
// seed: varies the number of frames fed after the moment is reached and the
//   pause before the ending.
//
// The folder holds, per sequence <name> (sideways, smooth, target), the frames
// in <name>.frames (three int32: width, height, count; then per frame three
// floats of gravity and width·height grey pixels) and the camera parameters in
// <name>.camera; also smooth.map, large.map and target.model.
//
// Exit status: 0 after a run that reached its moment (the ending's own status);
// 2 when the moment was not reached, 3 when the exit thread never ended the
// process, 4 for bad arguments or data, or when the held load could not be
// seen to be in progress. A clean run prints nothing on standard
// error. On standard output it says when it has reached its moment and which
// steps of the ending it has passed, for the test to name the step that hangs
// (in the held load, through a copy of standard output made before the kit's
// standard output became the pipe).
// An exit handler registered before the context is created, which runs after
// the kit's own, says on standard error when the kit still has its context
// then, and when the kit's threads do not end within kThreadEndLimit. (The
// kit's handler waits a bounded time for them and then lets exit go on while
// they finish, which takes longer than that bound under ThreadSanitizer.)
#include <orbweave/orbweave.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/api_context.h"
#include "tools/scene/api_host.h"

namespace {

// Threads of the process before the context was created, and those that may
// remain at exit besides them (the thread that called exit() on the side, and
// the held load's drain).
int baseline_threads = 0;
int extra_threads_at_exit = 0;

// How long the kit's threads may take to end after the kit's exit handler:
// the rest of what the handler's bounded wait leaves running. A stereo
// initialisation gives up only between its steps, and one step takes over
// 10 s under ThreadSanitizer on a loaded machine.
const std::chrono::seconds kThreadEndLimit(30);

// How long after exit() the held load's message is let through: longer than
// the 2 s a bounded wait of the kit's handler for the call in progress once
// allowed, with a margin.
const std::chrono::seconds kHeldLoad(4);

// Where the host's own lines go: standard output, or its copy once the kit's
// standard output is the held load's pipe.
FILE* steps = stdout;

// One line of the host on standard output, where the test reads it.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(steps, format, arguments);
  va_end(arguments);
  std::fflush(steps);
}

// One step of the ending.
void step(const char* text) { say("%s\n", text); }

void check_threads_at_exit() {
  step("the host's exit handler runs (after the kit's)");
  // The kit's handler ran on this thread just before this one; it takes the
  // context away.
  if (api_context() != nullptr) {
    std::fprintf(stderr, "the kit still has its context at exit: its exit handler did not stop it\n");
    return;
  }
  const int expected = baseline_threads + extra_threads_at_exit;
  const auto start = std::chrono::steady_clock::now();
  int count = support::thread_count();
  while (count > expected && std::chrono::steady_clock::now() - start < kThreadEndLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = support::thread_count();
  }
  if (count > expected) {
    std::fprintf(stderr, "%d threads %d s after the kit's exit handler, %d expected: the kit's threads were not "
                 "stopped\n", count, static_cast<int>(kThreadEndLimit.count()), expected);
    return;
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  say("the kit's threads ended %d ms after its exit handler\n", static_cast<int>(waited.count()));
}

struct Frames {
  int width = 0, height = 0;
  std::vector<std::vector<float> > gravity;
  std::vector<std::vector<char> > pixels;
  std::string camera;
};

bool read_frames(const std::string& folder, const std::string& name, Frames& frames) {
  std::ifstream in(folder + "/" + name + ".frames", std::ios::binary);
  std::int32_t header[3];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  frames.width = header[0];
  frames.height = header[1];
  if (frames.width <= 0 || frames.height <= 0 || header[2] <= 0) return false;
  for (int k = 0; k < header[2]; ++k) {
    std::vector<float> g(3);
    std::vector<char> p(static_cast<std::size_t>(frames.width) * frames.height);
    if (!in.read(reinterpret_cast<char*>(g.data()), 3 * sizeof(float)) || !in.read(p.data(), p.size())) return false;
    frames.gravity.push_back(g);
    frames.pixels.push_back(p);
  }
  std::ifstream camera(folder + "/" + name + ".camera");
  frames.camera.assign(std::istreambuf_iterator<char>(camera), std::istreambuf_iterator<char>());
  return !frames.camera.empty();
}

// The host's side of one context: creation for the frames' camera and the
// frames, each after an accelerometer reading, 1/30 s apart.
class Host {
 public:
  explicit Host(const Frames& frames) : frames_(frames) {
    orbweave_init_config("x86_64");
    orbweave_set_config_value("vision.camera_parameters", frames.camera.c_str());
    orbweave_create(frames.height, frames.width, frames.width, frames.height, ORBWEAVE_GRAY_8, "x86_64");
  }

  void feed(int k) {
    const std::vector<float>& g = frames_.gravity[k];
    stamp_ += 1.0 / 30;
    orbweave_on_accelerometer_update(g[0], g[1], g[2], stamp_);
    orbweave_on_camera_frame(const_cast<char*>(frames_.pixels[k].data()), stamp_);
  }

  void feed(const std::vector<char>& pixels, const std::vector<float>& g) {
    stamp_ += 1.0 / 30;
    orbweave_on_accelerometer_update(g[0], g[1], g[2], stamp_);
    orbweave_on_camera_frame(const_cast<char*>(pixels.data()), stamp_);
  }

  int size() const { return static_cast<int>(frames_.pixels.size()); }

 private:
  const Frames& frames_;
  double stamp_ = 0;
};

std::string state_name() { return api_context() != nullptr ? api_context()->analyzer.state_name() : ""; }

void pause_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Feeds frames from `next` on (the last one again once they run out, up to
// `limit` frames) until `reached` holds; false if it never does.
template <typename Reached>
bool feed_until(Host& host, int& next, int limit, int pause, Reached reached) {
  for (int fed = 0; fed < limit; ++fed) {
    host.feed(next < host.size() ? next : host.size() - 1);
    ++next;
    if (reached()) return true;
    if (pause > 0) pause_ms(pause);
  }
  return false;
}

[[noreturn]] void end_with_exit() {
  step("main calls exit()");
  std::exit(0);
}

// Set by the frame thread as it goes into orbweave_load_map.
std::atomic<bool> loading(false);
// Set by the exiting thread just before it calls exit().
std::atomic<bool> exit_called(false);

// Whether the thread `tid` of this process is in a write (the held load's
// message waits for room in the full pipe).
bool blocked_in_write(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_write;
}

// Makes the kit's standard output a pipe with no room left, keeping the host's
// lines on a copy of it; the pipe's read end, or -1.
int hold_standard_output() {
  std::fflush(stdout);
  const int copy = dup(1);
  int ends[2];
  if (copy < 0 || pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  steps = fdopen(copy, "w");
  // Whole pages first, then single bytes into what is left.
  const std::vector<char> page(4096, '.');
  while (write(ends[1], page.data(), page.size()) > 0) {
  }
  while (write(ends[1], page.data(), 1) > 0) {
  }
  fcntl(ends[1], F_SETFL, 0);
  if (steps == nullptr || dup2(ends[1], 1) < 0) return -1;
  close(ends[1]);
  return ends[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 4;
  const std::string folder = argv[1], scenario = argv[2], ending = argv[3];
  std::mt19937 random(static_cast<unsigned>(std::atoi(argv[4])));
  const int extra_frames = std::uniform_int_distribution<int>(0, 8)(random);
  const int pause_before_ending = std::uniform_int_distribution<int>(0, 40)(random);

  Frames frames;
  const bool held = scenario == "held_load";
  const std::string sequence = scenario == "relocalizing" || scenario == "loading" || held ? "smooth"
                                : scenario == "scanning"                                     ? "target"
                                                                                             : "sideways";
  if (!read_frames(folder, sequence, frames)) return 4;
  // A sanitizer runtime may start a helper thread with the first thread of the
  // process; one short-lived thread makes it exist before the count.
  std::thread([]() {}).join();
  baseline_threads = support::thread_count();
  // The thread that calls exit(), and the held load's drain.
  if (ending == "thread") extra_threads_at_exit = held ? 2 : 1;
  std::atexit(check_threads_at_exit);
  Host host(frames);
  int next = 0;
  bool reached = false;
  // The frames that go on after the moment (the covered lens while relocalizing).
  std::vector<char> after_pixels;
  std::vector<float> after_gravity;

  if (scenario == "stereo" || scenario == "mapping") {
    orbweave_reset();
    orbweave_start_slam();
    reached = feed_until(host, next, 400, 0, []() { return state_name() == "wait_for_mapper_initialization"; });
    if (reached && scenario == "mapping") {
      // The stereo initialisation works beside the frames; it is given time.
      reached = feed_until(host, next, 1500, 20, []() {
        const std::string state = state_name();
        return state == "validate_slam_map" || state == "track_slam_map";
      });
    }
    for (int k = 0; k < extra_frames && reached; ++k) host.feed(next < host.size() ? next++ : host.size() - 1);
  } else if (scenario == "relocalizing") {
    orbweave_load_map((folder + "/smooth.map").c_str());
    for (int k = 0; k < host.size(); ++k) host.feed(k);
    after_pixels.assign(frames.pixels[0].size(), 90);
    after_gravity = frames.gravity.back();
    for (int k = 0; k < 40 && !reached; ++k) {
      host.feed(after_pixels, after_gravity);
      reached = orbweave_get_state() == ORBWEAVE_RELOCALIZING;
    }
    // From the fifth lost frame on, relocalizations go to the worker.
    for (int k = 0; k < 5 + extra_frames && reached; ++k) host.feed(after_pixels, after_gravity);
  } else if (scenario == "scanning") {
    orbweave_set_config_value("slam.planar_object_finder.track_per_frame", "5");
    orbweave_add_image_target("target", (folder + "/target.model").c_str(), 0.25f, 0.2f);
    orbweave_activate_image_target("target");
    reached = feed_until(host, next, 400, 5, []() {
      const orbweave_state state = orbweave_get_state();
      return state == ORBWEAVE_LOOKING_FOR_IMAGES || state == ORBWEAVE_TRACKING_IMAGES;
    });
    for (int k = 0; k < extra_frames && reached; ++k) host.feed(0);
  } else if (scenario == "loading" && ending == "thread") {
    // One load, timed for the test, which waits that much longer for the
    // ending; the moment comes with the next, below.
    const auto before = std::chrono::steady_clock::now();
    orbweave_load_map((folder + "/large.map").c_str());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    say("a map load takes %d ms\n", static_cast<int>(took.count()));
    reached = true;
  } else if (held && ending == "thread") {
    orbweave_load_map((folder + "/smooth.map").c_str());
    for (int k = 0; k < extra_frames; ++k) host.feed(k);
    reached = true;
  } else {
    return 4;
  }
  if (!reached) return 2;
  say("%s reached after %d frames; ending by %s\n", scenario.c_str(), next, ending.c_str());
  if (after_pixels.empty()) {
    after_pixels = frames.pixels[host.size() - 1];
    after_gravity = frames.gravity[host.size() - 1];
  }

  if (ending == "thread") {
    const bool load = scenario == "loading" || held;
    const int held_output = held ? hold_standard_output() : -1;
    if (held && held_output < 0) {
      std::fprintf(stderr, "cannot make standard output a full pipe\n");
      return 4;
    }
    const pid_t frame_thread = getpid();
    std::thread([pause_before_ending, load, held, frame_thread]() {
      while (load && !loading.load()) pause_ms(1);
      // The held load is in progress once the frame thread waits in the
      // write of its message.
      for (int waited = 0; held && !blocked_in_write(frame_thread); ++waited) {
        if (waited == 30000) {
          std::fprintf(stderr, "the frame thread never waited in the held load's write (or /proc/self/task/%d/"
                       "syscall cannot be read)\n", static_cast<int>(frame_thread));
          std::fflush(stderr);
          _exit(4);
        }
        pause_ms(1);
      }
      pause_ms(pause_before_ending);
      step("a second thread calls exit()");
      exit_called.store(true);
      std::exit(0);
    }).detach();
    if (held) {
      // Drains the pipe from kHeldLoad after exit() on, for as long as the
      // process lives.
      std::thread([held_output]() {
        while (!exit_called.load()) pause_ms(1);
        std::this_thread::sleep_for(kHeldLoad);
        step("the held load's message is let through");
        std::vector<char> buffer(65536);
        while (read(held_output, buffer.data(), buffer.size()) != 0) {
        }
      }).detach();
    }
    // The frame thread goes on calling the kit while the process ends under it.
    const std::string map = folder + (held ? "/missing.map" : "/large.map");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      if (load) {
        loading.store(true);
        orbweave_load_map(map.c_str());
        continue;
      }
      host.feed(after_pixels, after_gravity);
      orbweave_get_camera_matrix();
      if (orbweave_point_cloud* cloud = orbweave_get_points()) orbweave_destroy_point_cloud(cloud);
    }
    return 3;
  }
  pause_ms(pause_before_ending);
  if (ending == "exit") end_with_exit();
  if (ending == "return") {
    step("main returns");
    return 0;
  }
  return 4;
}
