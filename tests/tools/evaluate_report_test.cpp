#include "tools/evaluate/report.h"

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"
#include "tools/evaluate/evaluation_files.h"
#include "tools/scene/scene.h"

namespace {

// A sequence's frame lines: the camera at centre(k), looking along the
// truth's axes.
template <class Centre>
void write_truth_frames(std::ostream& out, int frames, const Centre& centre) {
  for (int k = 0; k < frames; ++k) {
    const TooN::Vector<3> c = centre(k);
    out << "frame " << k << " " << k / 30.0 << " 0 0 0 -1 0 0 0 0 0 0 " << c[0] << " " << c[1] << " " << c[2]
        << " 0 0 0 1\n";
  }
}

// A run's frame lines reporting the truth: tracking from `first_pose` on,
// initialising before.
template <class Centre>
void write_run_frames(std::ostream& run, int frames, int first_pose, const Centre& centre) {
  for (int k = 0; k < frames; ++k) {
    const TooN::Vector<3> c = centre(k);
    run << "frame " << k << " " << (k >= first_pose ? 4 : 3) << " 1.0 1 " << c[0] << " " << c[1] << " " << c[2]
        << " 0 0 0 1 -\n";
  }
}

// What the report prints for the sequences and runs under `folder`, its data
// written to folder/data.
std::string report_output(const std::filesystem::path& folder) {
  testing::internal::CaptureStdout();
  std::vector<std::string> arguments = {(folder / "sequences").string(), (folder / "runs").string(), "--data",
                                        (folder / "data").string()};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  EXPECT_EQ(evaluation::report(static_cast<int>(argv.size()), argv.data()), 0);
  return testing::internal::GetCapturedStdout();
}

TEST(EvaluationReport, MedianOfAnEvenCountIsTheMeanOfTheMiddleTwo) {
  struct Case {
    std::vector<double> values;
    double median;
  } const cases[] = {
      {{7}, 7},
      {{3, 1}, 2},
      {{1, 9, 2}, 2},
      {{4, 1, 3, 10}, 3.5},
      {{2, INFINITY}, INFINITY},  // a run without the figure counts as the worst
  };
  for (const Case& c : cases) EXPECT_EQ(evaluation::median(c.values), c.median) << c.values.size() << " values";
  EXPECT_TRUE(std::isnan(evaluation::median({})));
}

TEST(EvaluationReport, CellsShowTheMedianAndTheWorstRun) {
  // Two seeds that differ must not read "X (X)".
  EXPECT_EQ(evaluation::summary({12, 20}, 1, true), "16.0 (20.0)");
  EXPECT_EQ(evaluation::summary({99.0, 100.0}, 1, false), "99.5 (99.0)");
  EXPECT_EQ(evaluation::summary({3, NAN, 5, 4}, 0, true), "4 (5) 1 none");
  EXPECT_EQ(evaluation::summary({NAN, NAN}, 0, true), "-");
}

TEST(EvaluationReport, EveryModeTheHostWritesIsExplained) {
  struct Case {
    const char* mode;
    std::vector<std::string> words;
  } const cases[] = {
      {"idle accel", {"idle accel:", "nothing else loads the machine", "30 Hz of wall time", "accelerometer"}},
      {"busy unpaced motion", {"every core busy", "as fast as the calls return", "rotation rate"}},
      {"idle pace 2.000000 accel", {"2.000000 times as fast as 30 Hz"}},
      {"idle accel focal 1.1", {"1.1 times the camera's focal length"}},
  };
  for (const Case& c : cases) {
    const std::string text = evaluation::describe_mode(c.mode);
    for (const std::string& word : c.words) EXPECT_NE(text.find(word), std::string::npos) << text;
    EXPECT_EQ(text.find("no mode"), std::string::npos) << text;
  }
  EXPECT_NE(evaluation::describe_mode("idle sideways").find("\"sideways\" is no mode"), std::string::npos);
}

// A hand-held sequence may set its own goals: a run whose first pose comes
// 90 frames after the start request, on the truth from then on, misses the
// goals every sequence shares (60 frames) and meets those of a sequence that
// allows 120, which the report names above its table.
TEST(EvaluationReport, AHandHeldSequenceMayAllowALaterFirstPose) {
  support::TempFolder temp;
  const std::filesystem::path folder = temp.path();
  constexpr int kFrames = 200, kStart = 5, kFirstPose = kStart + 90;
  const auto centre = [](int k) { return TooN::makeVector(0.002 * k, 0.3 * std::sin(k / 40.0), 1.4); };
  for (const std::string name : {"walk", "look"}) {
    std::filesystem::create_directories(folder / "sequences" / (name + "-1"));
    std::ofstream out(folder / "sequences" / (name + "-1") / "sequence.txt");
    out << std::setprecision(12) << "size 640 480\ncamera_parameters 1.07;0;1.337;0.49;0.48\nstart " << kStart << "\n";
    if (name == "look") out << "goals 120 50\n";
    write_truth_frames(out, kFrames, centre);
    std::filesystem::create_directories(folder / "runs");
    std::ofstream run(folder / "runs" / (name + "-1.run"));
    run << std::setprecision(12) << "# sequence " << name << "-1\n# mode idle accel\n# start " << kStart << "\n";
    write_run_frames(run, kFrames, kFirstPose, centre);
  }
  const std::string output = report_output(folder);
  EXPECT_NE(output.find("Goals of look: the first pose within 120 frames, every centre within 50 mm."),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("Goals of walk"), std::string::npos) << output;
  // | sequence | mode | start | runs | meet the goals | first pose | ...
  EXPECT_NE(output.find("| look | idle accel | 5 | 1 | 1 | 90 (90) |"), std::string::npos) << output;
  EXPECT_NE(output.find("| walk | idle accel | 5 | 1 | 0 | 90 (90) |"), std::string::npos) << output;
}

// The surface family's list: a run is judged against the nearest of its
// scene's surfaces, and one that meets no surface's goals is listed with
// what its scene drew (the sequence's description) and the surface it landed
// nearest to. Both runs report the truth, so their world frame is the
// truth's world: y along +y, the origin at the world's.
TEST(EvaluationReport, TheFamilyListNamesWhatAFailingSceneDrewAndWhereItLanded) {
  support::TempFolder temp;
  const std::filesystem::path folder = temp.path();
  constexpr int kFrames = 120, kStart = 5;
  const auto centre = [](int k) { return TooN::makeVector(0.002 * k, -1.0 + 0.1 * std::sin(k / 30.0), 1.4); };
  for (const std::string name : {"upright", "level"}) {
    std::filesystem::create_directories(folder / "sequences" / (name + "-1"));
    std::ofstream out(folder / "sequences" / (name + "-1") / "sequence.txt");
    out << std::setprecision(12) << "size 640 480\ncamera_parameters 1.07;0;1.337;0.49;0.48\nstart " << kStart << "\n";
    out << "description slope 30.0, board 0.90 x 0.60 m on the " << (name == "level" ? "floor" : "desk") << "\n";
    out << "surface_normal 0 -0.5 0.8660254\nsurface_point 0 0 0\n";
    out << "surface_option floor 0 0 1 0 0 0\nsurface_option board 0 -0.5 0.8660254 0 0 0\n";
    if (name == "upright") out << "surface_option wall 0 1 0 0 0 0\n";
    write_truth_frames(out, kFrames, centre);
    std::filesystem::create_directories(folder / "runs");
    std::ofstream run(folder / "runs" / (name + "-1-s5.run"));
    run << std::setprecision(12) << "# sequence " << name << "-1\n# mode idle accel\n# start " << kStart << "\n";
    write_run_frames(run, kFrames, kStart + 10, centre);
  }
  const std::string output = report_output(folder);
  EXPECT_NE(output.find("Surface family: 1 of 2 scene-start combinations meet the surface goals"), std::string::npos)
      << output;
  // y is 90 degrees off the floor's normal and 120 off the board's: the floor is nearer.
  EXPECT_NE(output.find("| level-1-s5 | slope 30.0, board 0.90 x 0.60 m on the floor | floor | 90.00 |"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("| upright-1-s5 |"), std::string::npos) << output;
}

// Target runs of a still camera over a print 0.3 m wide: the report's run
// table takes the reported poses as the host logged them and finds where the
// largest change came, the largest jump, and the corners' error in the frame,
// which is none while the reported pose is the truth, for a target placed in
// the world (its truth the camera's pose) and for one known only by its
// corners in the frame (its truth those corners).
class TargetReport : public ::testing::Test {
 protected:
  static constexpr int kFrames = 100;
  const std::string kCamera = "1.07;0;1.337;0.49;0.48";

  TargetReport() {
    target_.width = target_.height = 0.3;
    target_.centre = TooN::makeVector(-1.0, -1.0, 0.0);
    target_.x_axis = TooN::makeVector(1.0, 0.0, 0.0);
    target_.normal = TooN::makeVector(0.0, 0.0, 1.0);
    world_to_camera_ = support::scene_look_at(TooN::makeVector(-1.05, -1.4, 0.5), target_.centre);
    std::filesystem::create_directories(folder_ / "runs");
  }

  // The true camera-to-target pose.
  TooN::SE3<double> truth_in_target() const { return target_.world_to_target() * world_to_camera_.inverse(); }

  // A sequence folder NAME-1 with the still camera's frames; `placed`: the
  // target's pose in the world, else its corners in the frame.
  void write_sequence(const std::string& name, bool placed) {
    std::filesystem::create_directories(folder_ / "sequences" / (name + "-1"));
    std::ofstream out(folder_ / "sequences" / (name + "-1") / "sequence.txt");
    out << std::setprecision(12) << "size 640 480\ncamera_parameters " << kCamera << "\nstart -1\n"
        << "target print 0.3 0.3\ntarget_model ../target_models/print-300.model print.png 300\n";
    if (placed) {
      out << "target_pose -1 -1 0 1 0 0 0 0 1\n";
    } else {
      // Where the true pose puts the corners.
      evaluation::TargetTruth target = target_;
      const vision::CameraModel camera = evaluation::camera_from_parameters(kCamera, 640, 480);
      out << "target_corners";
      for (const TooN::Vector<3>& corner : target.corners_in_target()) {
        const TooN::Vector<2> pixel = camera.project(truth_in_target().inverse() * corner);
        out << " " << pixel[0] << " " << pixel[1];
      }
      out << "\n";
    }
    const evaluation::TumPose truth = evaluation::tum_pose(0, world_to_camera_.inverse());
    for (int k = 0; k < kFrames; ++k) {
      out << "frame " << k << " " << k / 30.0 << " 0 0 0 -1 0 0 0 0 0 0 " << truth.centre[0] << " "
          << truth.centre[1] << " " << truth.centre[2];
      for (const double q : truth.quaternion) out << " " << q;
      out << "\n";
    }
  }

  // A run of the host that reports the true pose from frame `first` on and,
  // from frame `moved`, that pose moved by `shift` (target frame, metres),
  // with the map's revision going from 1 to 3 there.
  void write_run(const std::string& name, int first, int moved, const TooN::Vector<3>& shift) {
    std::ofstream out(folder_ / "runs" / (name + "-1.run"));
    out << std::setprecision(12) << "# sequence " << name << "-1\n# mode idle accel\n# start -1\n"
        << "# camera_parameters " << kCamera << "\n# model print-300\n";
    for (int k = 0; k < kFrames; ++k) {
      TooN::SE3<double> pose = truth_in_target();
      if (k >= moved) pose = TooN::SE3<double>(pose.get_rotation(), pose.get_translation() + shift);
      const evaluation::TumPose reported = evaluation::tum_pose(0, pose);
      const bool tracked = k >= first;
      // The host's CPU line: 5 ms for the call that first reports the
      // target, 1 ms for the others; the scanner 10 ms a frame.
      out << "cpu " << k << " " << (k == first ? 5.0 : 1.0) << " " << 10.0 * (k + 1) << "\n";
      out << "frame " << k << " " << (tracked ? 7 : 6) << " 1.0 " << (k >= moved ? 3 : tracked ? 1 : -1);
      for (int i = 0; i < 3; ++i) out << " " << (tracked ? reported.centre[i] : 0.0);
      for (const double q : reported.quaternion) out << " " << q;
      out << (tracked ? " print" : " -") << " -1 -1\n";
    }
  }

  // The run table's row of the sequence, split into its cells.
  std::vector<std::string> run_table_row(const std::string& name) {
    return table_row(name, "| corner error (px) first |");
  }

  // The row of the sequence in the table whose header holds `header`.
  std::vector<std::string> table_row(const std::string& name, const std::string& header) {
    const std::string output = report_output(folder_);
    const std::size_t table = output.find(header);
    EXPECT_NE(table, std::string::npos) << output;
    std::istringstream lines(output.substr(table));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("| " + name + " |", 0) != 0) continue;
      std::vector<std::string> cells;
      std::istringstream fields(line.substr(1));
      std::string cell;
      while (std::getline(fields, cell, '|')) cells.push_back(cell.substr(1, cell.size() - 2));
      return cells;
    }
    ADD_FAILURE() << "no row for " << name << " in\n" << output;
    return {};
  }

  support::TempFolder temp_;
  const std::filesystem::path folder_ = temp_.path();
  evaluation::TargetTruth target_;
  TooN::SE3<double> world_to_camera_;
};

TEST_F(TargetReport, TheRunTableFindsTheJumpAndJudgesTheCornersAgainstTheTruth) {
  struct Case {
    const char* name;
    bool placed;
  } const cases[] = {{"placed", true}, {"corners", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_sequence(c.name, c.placed);
    // Found at frame 2; from frame 40 the centre is 9 mm (3 % of the width) off.
    write_run(c.name, 2, 40, TooN::makeVector(0.009, 0.0, 0.0));
    const std::vector<std::string> cells = run_table_row(c.name);
    ASSERT_EQ(cells.size(), 14u);
    EXPECT_EQ(cells[3], "0");                        // meets no run goal: 3 % moves
    EXPECT_EQ(cells[4], "2 (2)");                    // first tracked frame
    EXPECT_EQ(cells[5], "3.00 (3.00)");              // largest change, % of the width
    EXPECT_EQ(cells[6], "0.00 (0.00)");              // no turn
    EXPECT_EQ(cells[7], "frame 40, revision 3");     // where it came
    EXPECT_EQ(cells[8], "3.00 (3.00)");              // the jump
    EXPECT_EQ(cells[9], "0.0 (0.0)");                // the corners on the truth at detection
    EXPECT_NE(cells[10], "0.0 (0.0)");               // and off it after the jump
    EXPECT_EQ(cells[12], "-");                       // no points logged
  }
}

TEST_F(TargetReport, AStillRunThatStaysPutMeetsTheRunGoals) {
  write_sequence("placed", true);
  write_run("placed", 3, kFrames, TooN::Zeros);
  const std::vector<std::string> cells = run_table_row("placed");
  ASSERT_EQ(cells.size(), 14u);
  EXPECT_EQ(cells[3], "1");
  EXPECT_EQ(cells[7], "frame 3, revision 1");
  EXPECT_EQ(cells[9], "0.0 (0.0)");
  EXPECT_EQ(cells[10], "0.0 (0.0)");
}

// The first table gives the CPU time of the call that first reported the
// target, the median of the tracked calls after it, and the scanner thread's
// per frame until the target was found.
TEST_F(TargetReport, TheGoalsTableGivesTheCpuTimesOfTheDetection) {
  write_sequence("placed", true);
  write_run("placed", 3, kFrames, TooN::Zeros);
  const std::vector<std::string> cells = table_row("placed", "| detection call CPU ms |");
  ASSERT_EQ(cells.size(), 18u);
  EXPECT_EQ(cells[14], "5.00 (5.00)");
  EXPECT_EQ(cells[15], "1.00 (1.00)");
  EXPECT_EQ(cells[16], "10.00 (10.00)");
}

}  // namespace
