"""What the end-to-end tests that kill the engine (SIGKILL) in a loop share:
a watcher that kills at the moment a file's name appears in a folder, and
the ending of an engine that the kill may or may not have reached."""
import ctypes
import os
import select
import struct
import threading
import time

IN_MOVED_TO = 0x80
IN_CREATE = 0x100
LIBC = ctypes.CDLL(None, use_errno=True)


class KillOnName:
    """Kills a process the moment a name appears in a folder (inotify: made
    there with IN_CREATE, renamed into place with IN_MOVED_TO) for the
    `count`th time, so that a kill lands inside the step that made it or
    right after it; with no count it only counts them (`seen`). `name` is
    the name, or a test of the name's bytes; `delay` seconds may pass
    before the kill."""

    def __init__(self, folder, name, process, mask=IN_CREATE, count=1, delay=0):
        self.fd = LIBC.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or LIBC.inotify_add_watch(self.fd, folder.encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + folder)
        self.matches = name if callable(name) else name.encode().__eq__
        self.delay = delay
        self.process = process
        self.count = count
        self.seen = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.stopped.is_set():
            if not select.select([self.fd], [], [], 0.1)[0]:
                continue
            events = os.read(self.fd, 65536)
            offset = 0
            while offset < len(events):
                _, _, _, length = struct.unpack_from("iIII", events, offset)
                name = events[offset + 16:offset + 16 + length].rstrip(b"\0")
                offset += 16 + length
                if not self.matches(name):
                    continue
                self.seen += 1
                if self.seen == self.count:
                    if self.delay:
                        time.sleep(self.delay)
                    self.process.kill()
                    return

    def join(self):
        self.stopped.set()
        self.thread.join()
        os.close(self.fd)


class KillLoopCase:
    """Beside an EngineCase: the ending of each engine of the loop."""

    def finish(self, host):
        """Ends the engine if the kill has not, and lets go of its pipes."""
        host.kill()
        host.close_stdin()
        host.stderr_text()
        host.proc.stdout.close()
        host.proc.stderr.close()
        self.hosts.remove(host)
