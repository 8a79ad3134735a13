"""The desktop program at rest: the CPU its whole process tree takes while
nothing changes on the page, the front end's window shown with the stars as
the engine has them by default (on), the same window hidden, and beside
them the same window with the stars off, the yardstick of a page that draws
nothing at rest. The web view draws in software under Xvfb, so anything
that moves on the page is paid for in the web process's CPU, and again in
the X server's (reported apart: it is no process of the program's).

Each reading waits `settle` seconds after the page has settled (or after the
window was hidden) and then counts the tree's CPU time over `window`
seconds, the driver left alone meanwhile: its scripts run in the web
process too."""
import json
import os
import subprocess
import time

from process_tree import process_table, program_tree, tree_cpu_seconds

SETTLE_S = 40
WINDOW_S = 20
HIDDEN_BOUND_S = 30
STARS = "return document.documentElement.dataset.stars || null"
HIDDEN = "return document.hidden"


def x_server_cpu_seconds():
    """The CPU time of the X servers this bench started (its children)."""
    own = os.getpid()
    ticks = 0
    for pid, parent in process_table().items():
        if parent != own:
            continue
        try:
            with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as handle:
                fields = handle.read()
        except OSError:
            continue
        if fields[fields.index("(") + 1:fields.rindex(")")] == "Xvfb":
            counts = fields[fields.rindex(")") + 2:].split()
            ticks += int(counts[11]) + int(counts[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def at_rest(program, settle, window):
    """(the tree's cores, the X server's cores) over `window` seconds after
    `settle` seconds of rest."""
    time.sleep(settle)
    tree, server, wall = tree_cpu_seconds(program), x_server_cpu_seconds(), time.monotonic()
    time.sleep(window)
    spent = time.monotonic() - wall
    return (tree_cpu_seconds(program) - tree) / spent, (x_server_cpu_seconds() - server) / spent


def hide(session, env, program_pid):
    """Hides the program's windows as a window manager does when it
    minimises them (there is none under this Xvfb: the windows are
    unmapped), and waits until the page knows it is hidden."""
    found = subprocess.run(["xdotool", "search", "--pid", str(program_pid)], env=env, capture_output=True,
                           text=True)
    windows = found.stdout.split()
    if not windows:
        raise SystemExit("no X window of the program (pid %d) to hide" % program_pid)
    for window in windows:
        subprocess.run(["xdotool", "windowunmap", window], env=env, check=True)
    deadline = time.monotonic() + HIDDEN_BOUND_S
    while not session.execute(HIDDEN):
        if time.monotonic() > deadline:
            raise SystemExit("the page did not become hidden once its window was unmapped")
        time.sleep(0.2)


def write_stars_off(write):
    """`write(data)` and then the workspace's appearance with the stars off."""
    def written(data):
        write(data)
        path = os.path.join(data, "workspace.json")
        with open(path, encoding="utf-8") as handle:
            workspace = json.load(handle)
        workspace.setdefault("settings", {}).setdefault("appearance", {})["animatedStars"] = False
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(workspace, handle, separators=(",", ":"))
    return written


def rest_figures(bench, run, write, settle=SETTLE_S, window=WINDOW_S):
    """{"rest_cores", "rest_x_cores", "rest_hidden_cores", "rest_hidden_x_cores",
    "rest_off_cores", "rest_off_x_cores"}: the front end at rest with the
    engine's default stars, shown and then hidden, and with the stars off,
    each on a fresh start of the program."""
    figures = {}
    program = bench.programs["frontend"]
    for name, writer, stars in (("rest", write, "true"), ("rest_off", write_stars_off(write), "false")):
        driver, session, _folder = bench.session("frontend", run, name.replace("_", "-"), writer)
        try:
            bench.settle(session)
            shown = session.execute(STARS)
            if shown != stars:
                raise SystemExit("the page's stars are %r, not %r as the workspace has them" % (shown, stars))
            figures[name + "_cores"], figures[name + "_x_cores"] = at_rest(program, settle, window)
            if name == "rest":
                shell = min(pid for pid in program_tree(program) if os.readlink("/proc/%d/exe" % pid) == program)
                hide(session, bench.env, shell)
                figures["rest_hidden_cores"], figures["rest_hidden_x_cores"] = at_rest(program, settle, window)
        finally:
            bench.close(driver, session)
    return figures
