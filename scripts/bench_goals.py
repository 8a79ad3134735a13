"""The goals written beside each benchmark, and the table scripts/bench
prints from a run's figures (bench/README.md says how to write them).

A benchmark's source names its goals in comment lines of its own:

    // bench-limit: 600
    // bench-repetitions: 1
    // bench-goal: FIGURE | MEASURE | BASELINE | GOAL

MEASURE and BASELINE name a figure of the program's output: a Google
Benchmark run by its name and arguments ("BM_Load", "BM_Link/200/100000",
its real time) or a number it reports beside it ("BM_Link/200/100000:
lines_per_s"), or a figure a Python benchmark writes with --json. BASELINE
is "-" when there is none. GOAL is "-", or a bound on the median
("< 50 ms", ">= 200000"), on the ratio of the medians ("ratio <= 1.5") or
on their difference ("difference <= 1 ms")."""
import ast
import re
import statistics

LINE = re.compile(r"^\s*(?://|#)\s*bench-(limit|repetitions|goal):\s*(.*?)\s*$")
GOAL = re.compile(r"^(?:(ratio|difference)\s*)?(<=|>=|<|>)\s*(-?[0-9][0-9_.,]*(?:e-?[0-9]+)?)\s*([a-zµ]*)$")
TIME_UNITS = {"ns": 1e-9, "us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1.0}
DEFAULT_LIMIT = 600
DEFAULT_REPETITIONS = 5
# Parts of a Google Benchmark run name that say how it was run, not what.
RUN_DECORATIONS = re.compile(r"^(iterations|repeats|min_time|min_warmup_time|threads):|^(manual_time|real_time)$")


class GoalError(Exception):
    pass


class Goal:
    """One figure: what is measured, beside what, and the bound it should keep."""

    def __init__(self, figure, measure, baseline, bound):
        self.figure = figure
        self.measure = measure
        self.baseline = None if baseline == "-" else baseline
        self.bound = None
        if bound != "-":
            found = GOAL.match(bound)
            if not found:
                raise GoalError("a goal is -, OP NUMBER [UNIT], ratio OP NUMBER or difference OP NUMBER [UNIT]: "
                                + bound)
            subject, op, number, unit = found.groups()
            if unit and unit not in TIME_UNITS:
                raise GoalError("a goal's unit is one of %s: %s" % (", ".join(TIME_UNITS), bound))
            if subject and not self.baseline:
                raise GoalError("a %s needs a baseline: %s" % (subject, figure))
            if subject == "ratio" and unit:
                raise GoalError("a ratio has no unit: " + bound)
            self.bound = (subject or "median", op, float(number.replace("_", "").replace(",", "")), unit or None)
        self.text = bound


class Plan:
    """What a benchmark's source says: its time limit, its repetitions and its goals."""

    def __init__(self, limit=DEFAULT_LIMIT, repetitions=DEFAULT_REPETITIONS, goals=()):
        self.limit = limit
        self.repetitions = repetitions
        self.goals = list(goals)


def read_plan(text, origin="the source"):
    plan = Plan()
    for number, line in enumerate(text.splitlines(), 1):
        found = LINE.match(line)
        if not found:
            continue
        kind, rest = found.groups()
        where = "%s:%d: " % (origin, number)
        try:
            if kind == "goal":
                fields = [field.strip() for field in rest.split("|")]
                if len(fields) != 4 or not all(fields):
                    raise GoalError("bench-goal: FIGURE | MEASURE | BASELINE | GOAL")
                plan.goals.append(Goal(*fields))
            else:
                value = int(rest)
                if value < 1:
                    raise ValueError
                setattr(plan, kind, value)
        except ValueError:
            raise GoalError(where + "bench-%s takes a whole number from 1: %s" % (kind, rest))
        except GoalError as error:
            raise GoalError(where + str(error))
    return plan


def header_line(text, origin="the source"):
    """The first sentence of a benchmark's header, on one line: the leading
    comment of a C++ source, a Python one's docstring. What scripts/bench
    --list prints beside its name."""
    if origin.endswith(".py"):
        header = ast.get_docstring(ast.parse(text), clean=True) or ""
    else:
        lines = []
        for line in text.splitlines():
            if not line.startswith("//"):
                break
            lines.append(line[2:].strip())
        header = "\n".join(lines)
    paragraph = " ".join(header.strip().split("\n\n", 1)[0].split())
    if not paragraph:
        raise GoalError("%s begins with no header saying what it measures" % origin)
    # The sentence ends at a full stop outside brackets before a space (not
    # one of an abbreviation, "e.g."), or where the paragraph turns to a
    # list of its parts (a colon).
    depth = 0
    for i, c in enumerate(paragraph):
        depth += {"(": 1, ")": -1}.get(c, 0)
        if c not in ".:" or depth or paragraph[i + 1:i + 2] not in ("", " ") or paragraph[i - 1:i] == " ":
            continue
        word = paragraph[:i].rsplit(" ", 1)[-1]
        if c == "." and ("." in word or len(word) == 1):
            continue
        return paragraph[:i]
    return paragraph.rstrip(".")


def run_key(run_name):
    """A Google Benchmark run's name without how it was run."""
    return "/".join(part for part in run_name.split("/") if not RUN_DECORATIONS.search(part))


NOT_FIGURES = {"real_time", "cpu_time", "iterations", "repetitions", "repetition_index", "threads", "family_index",
               "per_family_instance_index"}


def counter_unit(name):
    """The time unit a counter's name ends in ("median_us", "shell_s"), if
    any; none for a rate ("lines_per_s")."""
    if "_per_" in name:
        return ""
    for unit in TIME_UNITS:
        if name.endswith("_" + unit):
            return unit
    return ""


def google_figures(report):
    """The figures of a Google Benchmark JSON report: for each run, its real
    time and every number beside it, a value per repetition."""
    figures = {}
    for entry in report.get("benchmarks", []):
        if entry.get("run_type") == "aggregate" or entry.get("error_occurred"):
            continue
        key = run_key(entry.get("run_name", entry.get("name", "")))
        figures.setdefault(key, {"unit": entry.get("time_unit", "ns"), "values": []})["values"].append(
            entry["real_time"])
        for name, value in entry.items():
            if isinstance(value, (int, float)) and not isinstance(value, bool) and name not in NOT_FIGURES:
                figures.setdefault(key + ":" + name, {"unit": counter_unit(name), "values": []})["values"].append(value)
    return figures


class Summary:
    def __init__(self, figure):
        self.unit = figure.get("unit", "")
        values = [float(value) for value in figure["values"]]
        self.median = statistics.median(values)
        self.low = min(values)
        self.high = max(values)
        self.count = len(values)

    def in_unit_of(self, unit, value):
        """`value`, given in `unit`, in this figure's unit when both are times."""
        if self.unit in TIME_UNITS and unit in TIME_UNITS:
            # Twelve digits: 1 ms is 1000 us, not 1000.0000000000001.
            return float("%.12g" % (value * TIME_UNITS[unit] / TIME_UNITS[self.unit]))
        return value


def number(value):
    if value == 0:
        return "0"
    magnitude = abs(value)
    if magnitude >= 1e6:
        return "%.4g" % value if magnitude >= 1e9 else "%.3fM" % (value / 1e6)
    if magnitude >= 100:
        return "{:,.0f}".format(value)
    return "%.3g" % value


def shown(summary):
    unit = (" " + summary.unit) if summary.unit else ""
    if summary.count == 1:
        return "%s%s" % (number(summary.median), unit)
    return "%s%s (%s-%s)" % (number(summary.median), unit, number(summary.low), number(summary.high))


OPS = {"<": lambda a, b: a < b, "<=": lambda a, b: a <= b, ">": lambda a, b: a > b, ">=": lambda a, b: a >= b}


def row(benchmark, goal, figures):
    """One line of the table: benchmark, figure, median, baseline, ratio,
    goal, met ("yes", "no", "-" without a goal, or why there is no figure)."""
    measured = figures.get(goal.measure)
    base = figures.get(goal.baseline) if goal.baseline else None
    missing = [name for name, found in ((goal.measure, measured), (goal.baseline, base)) if name and not found]
    if missing:
        return [benchmark, goal.figure, "-", "-", "-", goal.text, "no figure " + ", ".join(missing)]
    ours = Summary(measured)
    baseline = Summary(base) if base else None
    ratio = None
    if baseline:
        denominator = ours.in_unit_of(baseline.unit, baseline.median)
        ratio = ours.median / denominator if denominator else None
    met = "-"
    if goal.bound:
        subject, op, bound, unit = goal.bound
        if subject == "ratio":
            value = ratio
        elif subject == "difference":
            value = ours.median - ours.in_unit_of(baseline.unit, baseline.median)
        else:
            value = ours.median
        if unit:
            bound = ours.in_unit_of(unit, bound)
        met = "-" if value is None else ("yes" if OPS[op](value, bound) else "no")
    return [benchmark, goal.figure, shown(ours), shown(baseline) if baseline else "-",
            "%.2fx" % ratio if ratio is not None else "-", goal.text, met]


HEADINGS = ["benchmark", "figure", "median (min-max)", "baseline (min-max)", "ratio", "goal", "met"]


def table(rows):
    """The rows under their headings, in aligned columns."""
    lines = [HEADINGS] + rows
    widths = [max(len(line[column]) for line in lines) for column in range(len(HEADINGS))]
    return "\n".join("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip() for line in lines)
