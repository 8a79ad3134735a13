"""What the Python benchmarks share: the command line of one that times the
engine beside a baseline in counted runs of rounds, and what it prints and
hands to scripts/bench once its runs are done: each figure's median with its
range, the ratio of the measured figure to its baseline from the same runs,
and the figures as JSON when asked."""

import argparse
import json
import statistics


def bench_options(doc, rounds, rounds_help):
    """--build, --runs, --rounds (`rounds` by default, `rounds_help` saying
    what a round is) and --json, parsed; the description is the first
    paragraph of the benchmark's `doc`."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=5, help="counted runs (default 5)")
    parser.add_argument("--rounds", type=int, default=rounds, help="%s (default %d)" % (rounds_help, rounds))
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    return parser.parse_args()


def ms_figure(runs, index):
    """The figure of element `index` of each run's seconds, in milliseconds."""
    return {"unit": "ms", "values": [run[index] * 1000 for run in runs]}


def report_figures(found, measured, baseline, json_path=None):
    """`found` maps a figure's name to {"unit": "ms", "values": [...]}."""
    width = max(len(name) for name in found)
    for name, figure in found.items():
        values = figure["values"]
        print("  %-*s %8.2f %s  (%.2f-%.2f)" % (width, name, statistics.median(values), figure["unit"], min(values),
                                               max(values)))
    print("  ratio %.2f" % (statistics.median(found[measured]["values"]) / statistics.median(found[baseline]["values"])))
    if json_path:
        with open(json_path, "w", encoding="utf-8") as handle:
            json.dump({"figures": found}, handle)
