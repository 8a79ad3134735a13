"""The goals beside the benchmarks: every benchmark in bench/ writes its
limit and goals in the form scripts/bench reads, naming benchmarks its
program has; and the table's figures, ratios and verdicts from a Google
Benchmark report, with the units converted."""
import os
import re
import sys
import unittest

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(os.path.dirname(SCRIPTS), "bench")
sys.path.insert(0, SCRIPTS)

import bench_goals  # noqa: E402


def run(name, real_time, unit="ms", repetition=0, **counters):
    return {"name": name, "run_name": name, "run_type": "iteration", "repetition_index": repetition,
            "real_time": real_time, "cpu_time": 1.0, "time_unit": unit, "iterations": 5, **counters}


class BenchSourcesTests(unittest.TestCase):
    def test_every_benchmark_writes_a_limit_and_goals_naming_its_own_figures(self):
        sources = [name for name in sorted(os.listdir(BENCH)) if name.endswith(("_bench.cpp", "_bench.py"))]
        self.assertGreater(len(sources), 20)
        for name in sources:
            with self.subTest(source=name), open(os.path.join(BENCH, name), encoding="utf-8") as handle:
                text = handle.read()
                plan = bench_goals.read_plan(text, name)
                self.assertIn("bench-limit:", text)
                self.assertTrue(plan.goals)
                if name.endswith(".cpp"):
                    registered = set(re.findall(r"BENCHMARK\((BM_\w+)\)", text))
                    for goal in plan.goals:
                        for measure in filter(None, (goal.measure, goal.baseline)):
                            self.assertIn(measure.split("/")[0].split(":")[0], registered, goal.figure)


class HeaderLineTests(unittest.TestCase):
    """What scripts/bench --list prints beside each benchmark's name."""

    def test_every_benchmark_begins_with_a_header_saying_what_it_measures(self):
        for name in sorted(os.listdir(BENCH)):
            if name.endswith(("_bench.cpp", "_bench.py")):
                with self.subTest(source=name), open(os.path.join(BENCH, name), encoding="utf-8") as handle:
                    line = bench_goals.header_line(handle.read(), name)
                    self.assertTrue(line and "\n" not in line and not line.endswith((".", ":")), line)

    def test_the_first_sentence_of_either_header_form_on_one_line(self):
        cases = [
            ("a.cpp", "// Throughput of the link: lines go in\n// and out.\n//\n// bench-limit: 60\n",
             "Throughput of the link"),
            ("a.cpp", "// One round (the send\n// to its end: all of it) beside a copy. Then more.\n",
             "One round (the send to its end: all of it) beside a copy"),
            ("a.cpp", "// 2,000 calls over e.g. stdio, beside\n// the SDK\n\n#include <x>\n",
             "2,000 calls over e.g. stdio, beside the SDK"),
            ("a.py", '#!/usr/bin/env python3\n"""The engine\'s start, beside a floor,\nin the same run:\n\n'
                     '  floor  a bare window\n"""\nimport os\n', "The engine's start, beside a floor, in the same run"),
            ("a.py", '"""Memory while it downloads.\n\nMore."""\n', "Memory while it downloads"),
        ]
        for origin, text, line in cases:
            with self.subTest(text=text):
                self.assertEqual(bench_goals.header_line(text, origin), line)

    def test_a_benchmark_without_a_header_is_refused_with_its_name(self):
        for origin, text in [("a.cpp", "#include <x>\n// late\n"), ("a.py", "import os\n"), ("a.cpp", "//\n//\n")]:
            with self.subTest(text=text), self.assertRaisesRegex(bench_goals.GoalError, "^" + origin):
                bench_goals.header_line(text, origin)


class PlanTests(unittest.TestCase):
    def test_lines_are_read_from_either_comment_form(self):
        plan = bench_goals.read_plan("// bench-limit: 90\n# bench-repetitions: 1\n"
                                     "// bench-goal: a | BM_A | BM_B | ratio <= 1.5\n"
                                     "// a goal: in prose is no goal line\n")
        self.assertEqual((plan.limit, plan.repetitions, len(plan.goals)), (90, 1, 1))
        self.assertEqual(plan.goals[0].bound, ("ratio", "<=", 1.5, None))
        self.assertEqual(bench_goals.read_plan("").limit, bench_goals.DEFAULT_LIMIT)

    def test_malformed_lines_are_refused_with_their_place(self):
        cases = [
            ("// bench-goal: a | BM_A | ratio <= 2", "FIGURE | MEASURE | BASELINE | GOAL"),
            ("// bench-goal: a | BM_A | - | ratio <= 2", "a ratio needs a baseline"),
            ("// bench-goal: a | BM_A | BM_B | about 2", "a goal is -"),
            ("// bench-goal: a | BM_A | - | < 3 parsecs", "a goal's unit"),
            ("// bench-goal: a | BM_A | BM_B | ratio < 3 ms", "a ratio has no unit"),
            ("// bench-limit: soon", "bench-limit takes a whole number"),
            ("// bench-repetitions: 0", "bench-repetitions takes a whole number"),
        ]
        for line, text in cases:
            with self.subTest(line=line):
                with self.assertRaises(bench_goals.GoalError) as refused:
                    bench_goals.read_plan("\n" + line, "x_bench.cpp")
                self.assertIn("x_bench.cpp:2: ", str(refused.exception))
                self.assertIn(text, str(refused.exception))


class TableTests(unittest.TestCase):
    REPORT = {"benchmarks": [
        run("BM_Ours/iterations:1/repeats:3/real_time", 30, repetition=0, median_us=900.0, lines_per_s=10.0),
        run("BM_Ours/iterations:1/repeats:3/real_time", 10, repetition=1, median_us=1100.0, lines_per_s=30.0),
        run("BM_Ours/iterations:1/repeats:3/real_time", 20, repetition=2, median_us=1000.0, lines_per_s=20.0),
        {"name": "BM_Ours_median", "run_name": "BM_Ours/iterations:1/repeats:3/real_time", "run_type": "aggregate",
         "aggregate_name": "median", "real_time": 99, "time_unit": "ms"},
        run("BM_Base/200/manual_time", 8000, unit="us"),
        run("BM_Broken", 1, error_occurred=True),
    ]}

    def row(self, goal_line):
        figures = bench_goals.google_figures(self.REPORT)
        goal = bench_goals.read_plan("// bench-goal: f | " + goal_line).goals[0]
        return bench_goals.row("x", goal, figures)[2:]

    def test_medians_ratios_and_verdicts(self):
        cases = [
            ("BM_Ours | BM_Base/200 | ratio <= 2.5", ["20 ms (10-30)", "8,000 us", "2.50x", "ratio <= 2.5", "yes"]),
            ("BM_Ours | BM_Base/200 | ratio < 2.5", ["20 ms (10-30)", "8,000 us", "2.50x", "ratio < 2.5", "no"]),
            ("BM_Ours | - | < 0.02 s", ["20 ms (10-30)", "-", "-", "< 0.02 s", "no"]),
            ("BM_Ours | - | <= 20000 us", ["20 ms (10-30)", "-", "-", "<= 20000 us", "yes"]),
            ("BM_Ours | BM_Base/200 | difference <= 12 ms", ["20 ms (10-30)", "8,000 us", "2.50x",
                                                             "difference <= 12 ms", "yes"]),
            ("BM_Ours:median_us | - | < 1 ms", ["1,000 us (900-1,100)", "-", "-", "< 1 ms", "no"]),
            ("BM_Ours:lines_per_s | - | >= 20", ["20 (10-30)", "-", "-", ">= 20", "yes"]),
            ("BM_Ours | - | -", ["20 ms (10-30)", "-", "-", "-", "-"]),
            ("BM_Broken | - | < 1 ms", ["-", "-", "-", "< 1 ms", "no figure BM_Broken"]),
            ("BM_Ours | BM_Missing | ratio <= 2", ["-", "-", "-", "ratio <= 2", "no figure BM_Missing"]),
        ]
        for goal_line, expected in cases:
            with self.subTest(goal=goal_line):
                self.assertEqual(self.row(goal_line), expected)

    def test_the_table_lines_up_its_columns(self):
        rows = [["link", "small lines", "1", "2", "0.50x", ">= 1", "yes"],
                ["workspace_store", "save", "10 ms", "-", "-", "-", "-"]]
        lines = bench_goals.table(rows).split("\n")
        offsets = [lines[0].index(heading) for heading in bench_goals.HEADINGS]
        for line, cells in zip(lines[1:], rows):
            for offset, cell in zip(offsets, cells):
                self.assertTrue(line[offset:].startswith(cell + " ") or line[offset:] == cell, (line, cell))


if __name__ == "__main__":
    unittest.main()
