"""The desktop program's process tree as /proc shows it: the program (by
its executable's path) and every process below it, and the CPU time the
whole tree has taken, every thread counted."""
import os
import time


def process_table():
    """{pid: parent} of every process now running."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as handle:
                    fields = handle.read()
            except OSError:
                continue
            table[int(entry)] = int(fields[fields.rindex(")") + 2:].split()[1])
    return table


def program_tree(program):
    """The running `program` (by its executable's path) and every process
    below it."""
    table = process_table()
    found = set()
    for pid in table:
        try:
            if os.readlink("/proc/%d/exe" % pid) == program:
                found.add(pid)
        except OSError:
            continue
    while True:
        below = {pid for pid, parent in table.items() if parent in found} - found
        if not below:
            return found
        found |= below


def tree_cpu_seconds(program):
    """The CPU time, user and system, every thread of the program's tree has
    taken so far."""
    ticks = 0
    for pid in program_tree(program):
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/stat" % (pid, task), encoding="utf-8", errors="replace") as handle:
                    fields = handle.read()
            except OSError:
                continue
            counts = fields[fields.rindex(")") + 2:].split()
            ticks += int(counts[11]) + int(counts[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def idle_cores(program, measure):
    """`measure()`'s value and the cores the program's tree kept busy
    meanwhile."""
    cpu, wall = tree_cpu_seconds(program), time.monotonic()
    value = measure()
    return value, (tree_cpu_seconds(program) - cpu) / (time.monotonic() - wall)
