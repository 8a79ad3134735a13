"""What a benchmark prints and hands to scripts/bench once its runs are done:
each figure's median with its range, the ratio of the measured figure to
its baseline from the same runs, and the figures as JSON when asked."""

import json
import statistics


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
