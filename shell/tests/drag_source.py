"""A small GTK window of the tests' own, another program on the same display
from which files are dragged as from a file manager: it offers the files'
URIs (text/uri-list) to a drag that starts on it.

  /usr/bin/python3 drag_source.py LOG X Y SIZE PATH...

shows a SIZE x SIZE window at X, Y (no window manager places it) and
appends to LOG a line for each thing that happens: "ready XID" once it is
drawn, "begin" when a drag starts on it, "action ..." when the drop
target's answer changes the drag's action, "data" when the drop target
asks for the files, "cancel REASON" when the drag is given up, "end" when
the drag is over. It ends on SIGTERM."""
import os
import signal
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    log_path, x, y, size, *paths = sys.argv[1:]
    uris = [GLib.filename_to_uri(os.path.abspath(path), None) for path in paths]
    log = open(log_path, "a", buffering=1, encoding="utf-8")

    def note(text):
        log.write(text + "\n")

    window = Gtk.Window(title="Drag source")
    window.set_default_size(int(size), int(size))
    window.move(int(x), int(y))
    area = Gtk.EventBox()
    area.add(Gtk.Label(label="Files"))
    window.add(area)
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                         Gdk.DragAction.COPY)

    def begun(_widget, context):
        note("begin")
        # What the drop target answered, and a drag given up, for a test's
        # account of a drag that did not go through.
        context.connect("action-changed", lambda _context, action: note("action %s" % action.value_nicks))
        context.connect("cancel", lambda _context, reason: note("cancel %s" % reason.value_nick))
    area.connect("drag-begin", begun)

    def give(_widget, _context, selection, _info, _time):
        selection.set_uris(uris)
        note("data")
    area.connect("drag-data-get", give)
    area.connect("drag-end", lambda *_: note("end"))
    window.connect("destroy", Gtk.main_quit)
    # Drawn once: its position and size are then its own.
    window.connect("map-event", lambda *_: note("ready %d" % window.get_window().get_xid()))
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
