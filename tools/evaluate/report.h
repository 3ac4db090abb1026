// evaluate report SEQUENCE_DIR RUN_DIR [--data DIR] [--details]
//
// The tracking evaluation's report: reads the sequences (SEQUENCE_DIR/NAME-SEED)
// and the host's runs (RUN_DIR/*.run; formats in evaluation_files.h), prints
// the tables of scripts/evaluate in Markdown and writes, per run, a folder
// DIR/RUN (by default RUN_DIR/data/RUN) with
//   run.json      what the run was (sequence, seed, mode, start, the world-frame
//                 changes the host caused) and its figures, for the plot
//   frames.tsv    one row per frame with a header line: the truth, the reported
//                 pose as the report compares it and the per-frame errors
//   truth.tum     the true camera-to-world pose of every frame (TUM format)
//   reported.tum  the pose the kit reported, for the frames it tracked
//   truth_target.tum  (target runs) the true pose in the target's frame
// tools/evaluate/plot_runs.py draws one PNG per folder from these.
#ifndef ORBWEAVE_TOOLS_EVALUATE_REPORT_H
#define ORBWEAVE_TOOLS_EVALUATE_REPORT_H

#include <string>
#include <vector>

namespace evaluation {

// The middle value, or the mean of the two middle values of an even count;
// NaN for none.
double median(std::vector<double> values);

// A table cell: "median (worst)" of the values with `decimals` decimals, the
// worst the largest value when `worst_is_high`, else the smallest; values that
// are NaN (a run without the figure) are left out and counted ("2 none"); "-"
// when there are none.
std::string summary(const std::vector<double>& values, int decimals, bool worst_is_high);

// The mode of a run (the host's "# mode" line, e.g. "idle accel") in words:
// the mode, a colon, and what each of its words means.
std::string describe_mode(const std::string& mode);

// argv holds the arguments after "report". Returns the exit status; throws
// std::exception for bad arguments or unreadable sequences.
int report(int argc, char** argv);

}  // namespace evaluation

#endif  // ORBWEAVE_TOOLS_EVALUATE_REPORT_H
