"""What the end-to-end tests that start Debian's Chromium share: the
wrapper the engine is pointed at (tests/browser/chromium-test.sh), the
machine-wide lock that keeps Chromium launches of parallel tests few, and
the size a PNG's header gives."""
import fcntl
import os
import struct

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WRAPPER = os.path.join(SOURCE, "tests", "browser", "chromium-test.sh")
CHROMIUM_LOCK = "/tmp/brackmoor-chromium-tests.lock"


def take_chromium_lock(case):
    """Holds the machine's Chromium lock until the test case ends."""
    handle = open(CHROMIUM_LOCK, "w")
    fcntl.flock(handle, fcntl.LOCK_EX)
    case.addCleanup(handle.close)


def png_size(data):
    """The width and height in a PNG's IHDR, after checking its signature."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    assert data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])
