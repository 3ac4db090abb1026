"""The marks and texts of the evaluation's plots (tools/evaluate/plot_runs.py),
without drawing: matplotlib is imported only to draw.

    /usr/bin/python3 tests/tools/plot_runs_test.py
"""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "evaluate"))
import plot_runs  # noqa: E402


def frames(count, tracked_from, untracked=(), blank=()):
    frame = np.arange(count, dtype=float)
    tracked = frame >= tracked_from
    for k in untracked:
        tracked[k] = False
    covered = np.zeros(count, dtype=bool)
    for k in blank:
        covered[k] = True
    return frame, tracked & ~covered, covered


class SlamFrameMarks(unittest.TestCase):
    def test_frames_before_the_first_pose_are_waiting_not_lost(self):
        frame, tracked, blank = frames(40, 20, untracked=(30,))
        waiting, lost = plot_runs.slam_frame_marks(frame, tracked, blank, {"start": 5, "first_pose": 15})
        self.assertEqual(list(frame[waiting]), list(range(5, 20)))
        self.assertEqual(list(frame[lost]), [30])

    def test_a_run_tracked_throughout_after_its_first_pose_has_no_lost_frames(self):
        frame, tracked, blank = frames(40, 12)
        waiting, lost = plot_runs.slam_frame_marks(frame, tracked, blank, {"start": 5, "first_pose": 7})
        self.assertFalse(lost.any())
        self.assertEqual(int(waiting.sum()), 7)

    def test_covered_frames_are_not_lost(self):
        frame, tracked, blank = frames(40, 10, blank=range(20, 25))
        _, lost = plot_runs.slam_frame_marks(frame, tracked, blank, {"start": 0, "first_pose": 10})
        self.assertFalse(lost.any())

    def test_without_a_first_pose_every_frame_after_the_start_is_waiting(self):
        frame, tracked, blank = frames(30, 99)
        waiting, lost = plot_runs.slam_frame_marks(frame, tracked, blank, {"start": 5, "first_pose": -1})
        self.assertEqual(int(waiting.sum()), 25)
        self.assertFalse(lost.any())


class SlamFiguresText(unittest.TestCase):
    def test_the_share_tracked_and_the_scale_say_what_they_are(self):
        text = plot_runs.slam_figures_text(
            {"rms_mm": 3.14, "max_error_mm": 7.0, "tracked_percent": 100.0, "fit_scale": 0.4321})
        self.assertIn("tracked 100.0 % after the first pose", text)
        self.assertIn("fit scale 0.432 m per map unit", text)

    def test_a_run_without_a_fit_says_so(self):
        self.assertIn("no fit", plot_runs.slam_figures_text({"rms_mm": None}))


if __name__ == "__main__":
    unittest.main()
