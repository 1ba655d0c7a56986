#!/usr/bin/env python3
"""The figures scripts/bench-compare.sh reads from the benchmarks' output,
and its table: which numbers are figures, their names, and the per-round
ratio."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import compare_figures as cf  # noqa: E402


class FiguresOfLine(unittest.TestCase):
    def test_lines(self):
        cases = [
            ("a spread names the figure before it",
             "    attribution of 50 addresses, warm table            0.62 [0.62..0.62] us (after 0.07 [0.06..0.07] us copying the sample)",
             [("attribution of 50 addresses, warm table", 0.62),
              ("attribution of 50 addresses, warm table # us (after", 0.07)]),
            ("the word median marks one without a spread",
             "  one idle pass:                                median 51.9 us, p10..p90 42.8..158.9 us, lowest..highest 40.7..158.9 us (10 passes)",
             [("one idle pass: median", 51.9)]),
            ("median and a spread together are one figure",
             "  lagscout x floor, per round: median 0.998 [0.995..1.007]; p99 over floor p99 1.09 [0.94..1.24]",
             [("lagscout x floor, per round: median", 0.998),
              ("lagscout x floor, per round: median #; p99 over floor p99", 1.09)]),
            ("counts and bare numbers are not figures",
             "thread 200 calls deep: 50 addresses kept (at most 50), live stack copied 7060 bytes (buffer 262144)",
             []),
            ("a negative figure",
             "  drift median -3.5 [-4.0..-1.0] us",
             [("drift median", -3.5)]),
        ]
        for label, line, expected in cases:
            with self.subTest(label):
                self.assertEqual(cf.figures_of_line(line), expected)


class FiguresOfOutput(unittest.TestCase):
    def test_repeated_names_are_counted_in_order(self):
        text = "\n".join([
            "  the benchmark's own modules: 36 modules",
            "    attribution of 50 addresses, warm table            0.62 [0.62..0.62] us",
            "  with 264 small modules loaded besides: 300 modules",
            "    attribution of 50 addresses, warm table            0.75 [0.75..0.76] us",
        ])
        values, order = cf.figures_of_output(text)
        self.assertEqual(order, ["attribution of 50 addresses, warm table",
                                 "attribution of 50 addresses, warm table (2)"])
        self.assertEqual(values[order[0]], 0.62)
        self.assertEqual(values[order[1]], 0.75)


class Table(unittest.TestCase):
    def write(self, folder, program, side, round_, text):
        with open(os.path.join(folder, "%s.%s.%d.txt" % (program, side, round_)), "w") as f:
            f.write(text)

    def test_ratio_pairs_rounds_and_a_missing_side_shows_a_dash(self):
        with tempfile.TemporaryDirectory() as folder:
            # Round 2 is slow for both sides (load): per-round ratios stay 2.
            for round_, a, b in [(1, 1.0, 2.0), (2, 10.0, 20.0), (3, 2.0, 4.0)]:
                self.write(folder, "p", "A", round_, "cost median %s us\nold only %s [1..2]\n" % (a, a))
                self.write(folder, "p", "B", round_, "cost median %s us\nnew only %s [1..2]\n" % (b, b))
            rows = {row[0]: row[1:] for row in cf.table(folder, 3, "p")}
        self.assertEqual(rows["cost median"], ["2.000 [1.000..10.000]", "4.000 [2.000..20.000]",
                                               "2.000 [2.000..2.000]"])
        self.assertEqual(rows["old only"][1:], ["-", "-"])
        self.assertEqual(rows["new only"][0], "-")
        self.assertEqual(rows["new only"][2], "-")

    def test_a_zero_figure_of_a_gives_no_ratio(self):
        with tempfile.TemporaryDirectory() as folder:
            self.write(folder, "p", "A", 1, "x median 0 us\n")
            self.write(folder, "p", "B", 1, "x median 3 us\n")
            rows = cf.table(folder, 1, "p")
        self.assertEqual(rows, [["x median", "0.0000 [0.0000..0.0000]", "3.000 [3.000..3.000]", "-"]])


if __name__ == "__main__":
    unittest.main()
