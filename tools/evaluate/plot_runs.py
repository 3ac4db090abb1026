#!/usr/bin/python3
"""Draws one PNG per run of the tracking evaluation (scripts/evaluate).

    /usr/bin/python3 tools/evaluate/plot_runs.py DATA_DIR PLOTS_DIR

DATA_DIR holds a folder per run as `evaluate report` writes it (run.json and
frames.tsv); PLOTS_DIR gets RUN.png for each. Needs numpy and matplotlib
(Debian's python3-matplotlib).

A hand-held run: above, the camera's path seen from above (metres): the truth,
the reported centres after the run's one similarity fit, and where the camera
truly was while the kit did not track; below, the centre error per frame (mm)
with the frames from the start request to the first pose shaded and the frames
not tracked after the first pose marked along the bottom (the share tracked
counts those).

A target run: the reported camera centre's change from the first tracked frame
and its error against the truth in the target's frame (mm), then the same for
the orientation (degrees), with the goals, the judged window of frames after
the first tracked one, the map revisions and the frames not tracked; below
them the target's corners' error in the frame (px, projected through the
reported pose) with the map's points off the target.
"""
import json
import os
import sys

import numpy as np

TRUTH = "#1a9641"
REPORTED = "#d7191c"
LOST = "#7f7f7f"
CHANGE = "#2c7bb6"
ERROR = "#e66101"
WINDOW = "#fff2b3"
BLACKOUT = "#404040"
WAITING = "#c6dbef"


def pyplot():
    """matplotlib's pyplot, drawing into files (imported only to draw)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def read_frames(folder):
    return np.genfromtxt(os.path.join(folder, "frames.tsv"), delimiter="\t", names=True)


def title(run, what):
    mode = run["mode"]
    seed = run["seed"]
    return f"{what}, seed {seed}, {mode}"


def start_text(run):
    if run["start"] < 0:
        return "no start request"
    return f"start at frame {run['start']}"


def changes_text(run):
    changes = run.get("designed_frame_changes", [])
    return "designed frame changes: " + (", ".join(changes) if changes else "none")


def mark_not_tracked(axis, frames, lost, y, label):
    """Grey ticks at height y (axes fraction) for the frames in `lost`."""
    if lost.any():
        axis.plot(frames[lost], np.full(lost.sum(), y), "|", color=LOST, markersize=9,
                  transform=axis.get_xaxis_transform(), label=label, clip_on=False)


def first_pose_frame(run):
    """The frame of a hand-held run's first pose, or None without one."""
    if run["start"] < 0 or run.get("first_pose", -1) < 0:
        return None
    return run["start"] + run["first_pose"]


def slam_frame_marks(frame, tracked, blank, run):
    """The frames a hand-held run's plot marks, as two masks: waiting, from the
    start request to the first pose (the kit initialising: no pose yet, or all
    of the run after the start when no pose came), and lost, the frames after
    the first pose that were not tracked (a covered lens aside), which the
    share tracked counts against."""
    start = run["start"]
    first = first_pose_frame(run)
    after_start = frame >= start if start >= 0 else np.zeros(frame.shape, dtype=bool)
    if first is None:
        return after_start, np.zeros(frame.shape, dtype=bool)
    waiting = after_start & (frame < first)
    lost = (frame >= first) & ~tracked & ~blank
    return waiting, lost


def slam_figures_text(run):
    """The figures above a hand-held run's error panel."""
    if run.get("rms_mm") is None:
        return "no fit: too few tracked frames"
    return (f"RMS {run['rms_mm']:.1f} mm, largest {run['max_error_mm']:.1f} mm, "
            f"tracked {run['tracked_percent']:.1f} % after the first pose, "
            f"fit scale {run['fit_scale']:.3f} m per map unit")


def plot_slam(folder, run, out):
    plt = pyplot()
    f = read_frames(folder)
    frame = f["frame"]
    start = run["start"]
    tracked = f["tracked"] == 1
    blank = f["blank"] == 1
    waiting, lost = slam_frame_marks(frame, tracked, blank, run)

    # The path's panel takes the height its shape needs (equal scales on both
    # axes), between a strip for a straight sweep and a square.
    spans = [np.nanmax(f[a]) - np.nanmin(f[a]) + 0.1 for a in ("truth_x", "truth_y")]
    path_height = 8.5 * min(1.0, max(0.35, spans[1] / spans[0]))
    figure = plt.figure(figsize=(8.5, path_height + 4.5), dpi=100)
    grid = figure.add_gridspec(2, 1, height_ratios=[path_height, 3.2], hspace=0.3)
    top = figure.add_subplot(grid[0])
    bottom = figure.add_subplot(grid[1])

    # The path from above.
    top.plot(f["truth_x"], f["truth_y"], "-", color=TRUTH, linewidth=2.2, label="truth", zorder=2)
    top.plot(f["truth_x"][0], f["truth_y"][0], "o", color=TRUTH, markersize=7, zorder=3)
    top.annotate("first frame", (f["truth_x"][0], f["truth_y"][0]), textcoords="offset points",
                 xytext=(6, -12), fontsize=8, color=TRUTH)
    reported_x = np.where(tracked, f["fitted_x"], np.nan)
    reported_y = np.where(tracked, f["fitted_y"], np.nan)
    top.plot(reported_x, reported_y, ".-", color=REPORTED, linewidth=0.8, markersize=3,
             label="reported (after one similarity fit)", zorder=4)
    untracked = (waiting | lost) & ~blank
    top.plot(f["truth_x"][untracked], f["truth_y"][untracked], "x", color=LOST, markersize=5,
             label="not tracked (where the truth was)", zorder=3)
    top.set_aspect("equal", adjustable="datalim")
    top.set_xlabel("x (m)")
    top.set_ylabel("y (m)")
    top.grid(True, color="#dddddd")
    top.legend(loc="best", fontsize=9)
    top.set_title("Camera path from above (scene world, z up)", fontsize=10)

    # The centre error per frame.
    error = f["error_mm"]
    bottom.plot(frame, error, "-", color=REPORTED, linewidth=1.2, label="centre error")
    goal = run.get("largest_error_goal_mm", 20)
    ceiling = max(1.25 * goal, np.nanpercentile(error, 99) * 1.15) if np.isfinite(error).any() else 1.25 * goal
    beyond = np.isfinite(error) & (error > ceiling)
    if beyond.any():
        bottom.plot(frame[beyond], np.full(beyond.sum(), ceiling), "^", color=REPORTED, markersize=4,
                    label=f"beyond {ceiling:.0f} mm")
    bottom.set_ylim(0, ceiling)
    bottom.axhline(goal, color="#999999", linestyle="--", linewidth=0.8, label=f"goal: {goal:.0f} mm")
    if blank.any():
        bottom.fill_between(frame, 0, 1, where=blank, color=BLACKOUT, alpha=0.15, step="mid",
                            transform=bottom.get_xaxis_transform(), label="lens covered")
    if waiting.any():
        bottom.fill_between(frame, 0, 1, where=waiting, color=WAITING, alpha=0.6, step="mid",
                            transform=bottom.get_xaxis_transform(), label="start request to first pose")
    if start >= 0:
        bottom.axvline(start, color="#333333", linewidth=0.8, linestyle=":")
        bottom.annotate("start request", (start, 0.97), xycoords=("data", "axes fraction"), fontsize=8,
                        xytext=(3, -10), textcoords="offset points")
    mark_not_tracked(bottom, frame, lost, 0.015, "not tracked after the first pose")
    bottom.set_xlim(frame[0], frame[-1])
    bottom.set_xlabel("frame (30 per second)")
    bottom.set_ylabel("centre error (mm)")
    bottom.grid(True, color="#dddddd")
    bottom.legend(loc="upper right", fontsize=8, ncol=2)
    bottom.set_title(f"Centre error per frame: {slam_figures_text(run)}", fontsize=10)

    figure.suptitle(f"{title(run, run['sequence'])}, {start_text(run)}\n{changes_text(run)}", fontsize=12)
    figure.savefig(out, bbox_inches="tight")
    plt.close(figure)


def plot_target(folder, run, out):
    plt = pyplot()
    f = read_frames(folder)
    frame = f["frame"]
    tracked = f["tracked"] == 1
    first = run["first_tracked"]
    window = run["window"]
    width_mm = run["target"]["width"] * 1000
    lost = ~tracked

    figure, (top, bottom, corners) = plt.subplots(3, 1, figsize=(9, 12.5), dpi=100, sharex=True,
                                                  gridspec_kw={"height_ratios": [1, 1, 0.8]})
    figure.subplots_adjust(hspace=0.25)
    goal_mm = run["goal_centre_percent"] / 100 * width_mm
    # A target registered in metres reads in mm; one in other units (the
    # graffiti's width of 1) in thousandths of them.
    unit = "mm" if run.get("placed", True) else "thousandths of a unit"
    panels = [
        (top, f["centre_change_percent"] / 100 * width_mm, f["error_mm"], goal_mm,
         f"camera centre ({unit})", f"goal: {run['goal_centre_percent']:g} % of the width ({goal_mm:.0f} {unit})"),
        (bottom, f["orientation_change_deg"], f["orientation_error_deg"], run["goal_orientation_deg"],
         "orientation (degrees)", f"goal: {run['goal_orientation_deg']:g} degree"),
    ]
    # Changes of a map's revision (not the map's arrival).
    revision = f["revision"]
    revisions = frame[1:][(np.diff(revision) != 0) & (revision[:-1] >= 0) & (revision[1:] >= 0)]
    for axis, change, error, goal, label, goal_label in panels:
        if first >= 0:
            axis.axvspan(first + 0.5, first + window + 0.5, color=WINDOW, label=f"the {window} frames judged")
            axis.axvline(first, color="#333333", linewidth=0.8, linestyle=":")
        axis.plot(frame, change, "-", color=CHANGE, linewidth=1.5, label="change from the first tracked frame")
        axis.plot(frame, error, "-", color=ERROR, linewidth=1.2, label="error against the truth")
        axis.axhline(goal, color="#555555", linestyle="--", linewidth=0.9, label=goal_label)
        for i, k in enumerate(revisions):
            axis.axvline(k, color="#9e9ac8", linewidth=0.8, label="map revision" if i == 0 else None)
        mark_not_tracked(axis, frame, lost, 0.015, "not tracked")
        values = np.concatenate([change[np.isfinite(change)], error[np.isfinite(error)], [goal]])
        axis.set_ylim(0, max(values.max(), goal) * 1.12)
        axis.set_ylabel(label)
        axis.grid(True, color="#dddddd")
    top.secondary_yaxis("right", functions=(lambda mm: mm / width_mm * 100, lambda p: p * width_mm / 100)) \
        .set_ylabel("% of the target's width")
    plot_corners(corners, f, run, revisions, lost)
    handles, labels = top.get_legend_handles_labels()
    more_handles, more_labels = corners.get_legend_handles_labels()
    figure.legend(handles + more_handles, labels + more_labels, loc="upper center", bbox_to_anchor=(0.5, 0.05),
                  ncol=3, fontsize=9)
    corners.set_xlabel("frame (30 per second)")
    corners.set_xlim(frame[0], frame[-1])
    if first >= 0:
        top.annotate("first tracked", (first, 0.97), xycoords=("data", "axes fraction"), fontsize=8,
                     xytext=(3, -10), textcoords="offset points")
    if first < 0:
        top.set_title("Camera centre: the target was never tracked", fontsize=10)
        bottom.set_title("Orientation: the target was never tracked", fontsize=10)
    else:
        top.set_title(f"Camera centre: largest change over the {window} frames "
                      f"{fmt(run['centre_window_percent'], '.2f')} % of the width", fontsize=10)
        bottom.set_title(f"Orientation: largest change over the {window} frames "
                         f"{fmt(run['orientation_window_deg'], '.2f')} degrees", fontsize=10)
    what = target_text(run)
    verdict = "meets the goals" if run["meets_goals"] else "misses the goals"
    verdict += ", " + ("meets" if run.get("meets_run_goals") else "misses") + " the run goals"
    figure.suptitle(f"{title(run, what)}, {start_text(run)}\n{changes_text(run)}; {verdict}", fontsize=12)
    figure.savefig(out, bbox_inches="tight")
    plt.close(figure)


def target_text(run):
    """What a target run films: the target, its model when it is not the
    photograph's own, and where the camera stands (a placed target)."""
    target = run["target"]
    model = f" (model {run['model']})" if run.get("model") else ""
    if run.get("off_normal_deg") is None:
        return (f"{run['sequence']}: {target['name']} registered {target['width']:g} wide{model}, "
                "known by its corners in the frame")
    return (f"{run['sequence']}: {target['name']} {target['width']:.2f} m wide{model}, "
            f"{run['off_normal_deg']:.0f}° off its normal at {run['distance']:.2f} m")


def plot_corners(axis, f, run, revisions, lost):
    """The corners' error per frame (px) and the map's points off the target."""
    first = run["first_tracked"]
    error = f["corner_error_px"]
    axis.plot(f["frame"], error, "-", color=ERROR, linewidth=1.2, label="corner error (largest of four)")
    if first >= 0 and run.get("corner_first_px") is not None:
        goal = run["corner_first_px"] + run["goal_corner_rise_px"]
        axis.axhline(goal, color="#555555", linestyle="-.", linewidth=0.9,
                     label=f"goal: {run['goal_corner_rise_px']:g} px above the first tracked frame")
        axis.axvspan(first + 0.5, first + run["run_window"] + 0.5, color=WINDOW, alpha=0.5,
                     label=f"the {run['run_window']} frames of the run goals")
    for k in revisions:
        axis.axvline(k, color="#9e9ac8", linewidth=0.8)
    mark_not_tracked(axis, f["frame"], lost, 0.015, None)
    finite = error[np.isfinite(error)]
    axis.set_ylim(0, max(1.0, finite.max() * 1.12 if finite.size else 1.0))
    axis.set_ylabel("corner error (px)")
    axis.grid(True, color="#dddddd")
    off = f["off_target"]
    if (off >= 0).any():
        points = axis.twinx()
        points.plot(f["frame"], np.where(off >= 0, off, np.nan), "-", color=CHANGE, linewidth=1.0,
                    label="map points off the target")
        points.set_ylabel("map points off the target")
        points.set_ylim(bottom=0)
        handles, labels = points.get_legend_handles_labels()
        axis.legend(handles, labels, loc="upper left", fontsize=8)
    axis.set_title(f"Target's corners in the frame: {fmt(run.get('corner_first_px'), '.1f')} px at the first "
                   f"tracked frame, largest {fmt(run.get('corner_run_px'), '.1f')} px; map points off the target "
                   f"at the end: {run.get('off_target_end', -1)}", fontsize=10)


def fmt(value, pattern):
    """The value written with the format pattern (e.g. '.2f'), or "-" when there is none."""
    return "-" if value is None else format(value, pattern)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: plot_runs.py DATA_DIR PLOTS_DIR\n")
        return 2
    data, plots = sys.argv[1], sys.argv[2]
    os.makedirs(plots, exist_ok=True)
    failures = 0
    for name in sorted(os.listdir(data)):
        folder = os.path.join(data, name)
        try:
            with open(os.path.join(folder, "run.json")) as file:
                run = json.load(file)
            out = os.path.join(plots, name + ".png")
            if run["kind"] == "target":
                plot_target(folder, run, out)
            else:
                plot_slam(folder, run, out)
        except (OSError, ValueError, KeyError, TypeError) as error:
            sys.stderr.write(f"plot_runs.py: cannot plot {folder}: {error}\n")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
