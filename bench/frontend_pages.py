"""What the front end's page benchmarks share (frontend_stream_bench.py,
frontend_longchat_bench.py): the engine and runtime folder they run, the
built front end copied beside the bare page of a benchmark, the page driver
run in node (frontend_page_driver.mjs does the Chromium side), and the
figures of its rounds: gathered by name, printed as medians (min-max) with
the front end beside the bare page, and written for scripts/bench."""
import argparse
import json
import os
import shutil
import statistics
import subprocess

from desktop_session import SOURCE, build


def engine_and_runtime(folder):
    """BRACKMOOR_TEST_ENGINE and BRACKMOOR_TEST_RUNTIME when both are set,
    else brackmoor_engine and dev_runtime built in the build folder."""
    given = os.environ.get("BRACKMOOR_TEST_ENGINE"), os.environ.get("BRACKMOOR_TEST_RUNTIME")
    if all(given):
        return os.path.abspath(given[0]), os.path.abspath(given[1])
    build(folder, ["brackmoor_engine", "dev_runtime"])
    return os.path.join(folder, "engine", "brackmoor_engine"), os.path.join(folder, "dev-runtime")


def chromium():
    given = os.environ.get("BRACKMOOR_CHROMIUM")
    return given or shutil.which("chromium") or "/usr/bin/chromium"


def arguments(doc, screenshot):
    """The options every page benchmark takes; add its own, then parse_args()."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=3, help="counted runs (default 3)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    parser.add_argument("--screenshot", help="keep a PNG of %s after the runs here" % screenshot)
    return parser


def frontend_with_bare_page(built, work, bare_html, bare_js):
    """A copy of the built front end in `work` with bare.html and bare.js beside it."""
    frontend = os.path.join(work, "frontend")
    shutil.copytree(built, frontend)
    for name, text in (("bare.html", bare_html), ("bare.js", bare_js)):
        with open(os.path.join(frontend, name), "w", encoding="utf-8") as handle:
            handle.write(text)
    return frontend


def run_driver(name, work, config, env=None):
    """Runs bench/NAME.mjs on `config` (written into `work`); answers its rounds."""
    path = os.path.join(work, "config.json")
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(config, handle)
    page = subprocess.run(["node", os.path.join(SOURCE, "bench", name + ".mjs"), path],
                          cwd=SOURCE, env=env or dict(os.environ), stdout=subprocess.PIPE, text=True)
    if page.returncode != 0:
        raise SystemExit("the page driver failed (exit %d)" % page.returncode)
    return json.loads(page.stdout.strip().splitlines()[-1])


def figures_of(rounds):
    """{KIND_NAME: {unit, values}} of every round's figures, kinds "page" and "bare"."""
    figures = {}
    for round_ in rounds:
        for kind in ("page", "bare"):
            for name, value in round_[kind].items():
                unit = "ms" if name.endswith("_ms") else ""
                figures.setdefault("%s_%s" % (kind, name), {"unit": unit, "values": []})["values"].append(value)
    return figures


def print_table(rounds, figures):
    """One line per figure of the front end's rounds: its median (min-max) beside the bare page's."""
    for name in rounds[0]["page"]:
        values = [figures.get("%s_%s" % (kind, name), {"values": []})["values"] for kind in ("page", "bare")]
        shown = ["%10.2f (%.2f-%.2f)" % (statistics.median(found), min(found), max(found)) if found else "%10s" % "-"
                 for found in values]
        print("  %-28s front end %s   bare page %s" % (name, shown[0], shown[1]))


def write_figures(path, figures):
    if path:
        with open(path, "w", encoding="utf-8") as handle:
            json.dump({"figures": figures}, handle)
