"""What the fakes that the engine starts as programs share: each is written
as a small executable python3 launcher of its own module, its settings
baked in, so that the engine's environment needs nothing of the test's; and
each start appends one JSON line to a record file the test reads back."""
import json
import os
import sys

FAKES_DIR = os.path.dirname(os.path.abspath(__file__))


def write_launcher(path, module, marker, argument):
    """Writes `path` (its folder made as needed, mode 0755) to run
    `module`.main(argument) with this interpreter; `marker` is a comment line
    by which the test finds the fake's processes. Returns `path`."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("#!%s\n# %s\nimport sys\nsys.path.insert(0, %r)\nimport %s\n%s.main(%r)\n"
                     % (sys.executable, marker, FAKES_DIR, module, module, argument))
    os.chmod(path, 0o755)
    return path


def read_records(path):
    """The whole JSON lines of a record file, in order; none before the first start."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as handle:
        return [json.loads(line) for line in handle if line.endswith("\n")]
