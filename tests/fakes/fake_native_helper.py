#!/usr/bin/env python3
"""Plays the desktop shell's helper modes for the engine, until the shell
exists: started with one flag ("--image-operation", "--file-icon" or
"--legacy-key"), it reads one JSON request on standard input and writes one
JSON reply line on standard output, or one message line on standard error
and exits 1.

By default it is strict in the shell's way: the image mode measures PNG,
JPEG and WebP headers and answers conversions with a PNG of the resulting
size; the file-icon mode draws a 32x32 PNG for a path that exists; the
legacy-key mode always fails, as on Linux no legacy key store exists.

The environment variable BRACKMOOR_FAKE_NATIVE_HELPER names a JSON control
file (helpers inherit the engine's environment) that scripts the runs:

{
  "record": "/path/records.jsonl",   one JSON line per run: mode, pid,
                                      arguments, standard error's target,
                                      working folder, request text (or its
                                      length only when "record_requests"
                                      is false), grandchild pid
  "record_requests": true,
  "modes": {                          per flag; "--image-operation size"
    "--legacy-key": {                 scripts size queries apart
      "reply": "text",                written as is instead of the mode's answer
      "pad_to": 123,                  spaces appended up to this many bytes
      "exit": 0,                      exit status after the reply
      "signal": 9,                    or end by this signal after the reply
      "sleep": 1.5,                   seconds to wait before replying
      "close_stdin": true,            close standard input without reading it
      "grandchild": true              leave a process behind that holds
                                      standard output open
    }
  }
}
"""
import base64
import json
import os
import signal
import struct
import sys
import time
import zlib

CONTROL_VARIABLE = "BRACKMOOR_FAKE_NATIVE_HELPER"
IMAGE_FLAG = "--image-operation"
ICON_FLAG = "--file-icon"
LEGACY_FLAG = "--legacy-key"
IMAGE_INPUT_LIMIT = 94_371_840
ICON_INPUT_LIMIT = 16_000
LEGACY_INPUT_LIMIT = 64_000
LEGACY_FAILURE = "The original protected credential key is unavailable."
MAX_PIXELS = 40_000_000


class HelperFailure(Exception):
    pass


def read_stdin(limit):
    """At most limit + 1 bytes of standard input, read to its end."""
    chunks = []
    size = 0
    while size <= limit:
        chunk = os.read(0, min(1 << 20, limit + 1 - size))
        if not chunk:
            break
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)


def read_all_stdin():
    chunks = []
    while True:
        chunk = os.read(0, 1 << 20)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def png_bytes(width, height):
    """A valid opaque RGB PNG of the given size, written with zlib."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    row = b"\x00" + b"\x30\x60\x90" * width
    raw = row * height
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def probe_size(data):
    if data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) >= 24 and data[12:16] == b"IHDR":
        return struct.unpack(">II", data[16:24])
    if data.startswith(b"\xff\xd8"):
        return probe_jpeg(data)
    if len(data) >= 30 and data[0:4] == b"RIFF" and data[8:12] == b"WEBP":
        return probe_webp(data)
    raise HelperFailure("Unsupported image format")


def probe_jpeg(data):
    at = 2
    while at + 4 <= len(data):
        if data[at] != 0xFF:
            raise HelperFailure("Invalid image data")
        marker = data[at + 1]
        if marker == 0xFF:
            at += 1
            continue
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            if at + 9 > len(data):
                break
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    raise HelperFailure("Invalid image data")


def probe_webp(data):
    kind = data[12:16]
    if kind == b"VP8 " and data[23:26] == b"\x9d\x01\x2a":
        width, height = struct.unpack("<HH", data[26:30])
        return width & 0x3FFF, height & 0x3FFF
    if kind == b"VP8L" and data[20] == 0x2F:
        bits = struct.unpack("<I", data[21:25])[0]
        return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
    if kind == b"VP8X":
        width = int.from_bytes(data[24:27], "little") + 1
        height = int.from_bytes(data[27:30], "little") + 1
        return width, height
    raise HelperFailure("Invalid image data")


def dimension(value, required):
    if value is None:
        if required:
            raise HelperFailure("Invalid image operation")
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != int(value) or value < 0 \
            or value > 0xFFFFFFFF:
        raise HelperFailure("Invalid image operation")
    return int(value)


def apply_operations(operations, width, height):
    if operations is None:
        return width, height
    if not isinstance(operations, list) or len(operations) > 16:
        raise HelperFailure("Invalid image operations")
    for operation in operations:
        if not isinstance(operation, dict):
            raise HelperFailure("Invalid image operation")
        kind = operation.get("type")
        if kind == "crop":
            x = dimension(operation.get("x"), False) or 0
            y = dimension(operation.get("y"), False) or 0
            w = dimension(operation.get("width"), True)
            h = dimension(operation.get("height"), True)
            if w == 0 or h == 0 or x + w > width or y + h > height:
                raise HelperFailure("Crop is outside the image")
            width, height = w, h
        elif kind == "resize":
            w = dimension(operation.get("width"), False)
            h = dimension(operation.get("height"), False)
            if (w is None and h is None) or w == 0 or h == 0:
                raise HelperFailure("Invalid resize")
            if w is None:
                w = max(1, round(width * h / height))
            if h is None:
                h = max(1, round(height * w / width))
            if w * h > MAX_PIXELS:
                raise HelperFailure("Resize too large")
            width, height = w, h
        else:
            raise HelperFailure("Unknown image operation")
    return width, height


def image_reply(request_bytes):
    try:
        request = json.loads(request_bytes)
    except (ValueError, UnicodeDecodeError):
        raise HelperFailure("Invalid image request")
    if not isinstance(request, dict) or not request:
        raise HelperFailure("Missing image data")
    mode = request.get("mode")
    if mode not in (None, "size"):
        raise HelperFailure("Unknown image mode")
    path = request.get("path")
    if path is not None:
        if not isinstance(path, str) or not path or "\0" in path:
            raise HelperFailure("Invalid image path")
        try:
            with open(path, "rb") as handle:
                data = handle.read()
        except OSError as error:
            raise HelperFailure(error.strerror or "Invalid image path")
    else:
        text = request.get("data")
        if not isinstance(text, str) or not text:
            raise HelperFailure("Missing image data")
        try:
            data = base64.b64decode(text, validate=True)
        except ValueError:
            raise HelperFailure("Invalid image data")
    width, height = probe_size(data)
    if width == 0 or height == 0:
        raise HelperFailure("Image has no pixels")
    if width * height > MAX_PIXELS:
        raise HelperFailure("Image exceeds 40 megapixels")
    if mode == "size":
        return '{"height":%d,"width":%d}' % (height, width)
    width, height = apply_operations(request.get("operations"), width, height)
    encoded = base64.b64encode(png_bytes(width, height)).decode("ascii")
    return '{"data":"%s","height":%d,"width":%d}' % (encoded, height, width)


def icon_reply(request_bytes):
    try:
        request = json.loads(request_bytes)
    except (ValueError, UnicodeDecodeError):
        raise HelperFailure("Invalid icon request")
    path = request.get("path") if isinstance(request, dict) else None
    if not isinstance(path, str) or not path or "\0" in path:
        raise HelperFailure("Missing icon path")
    if not os.path.exists(path):
        raise HelperFailure("No icon")
    encoded = base64.b64encode(png_bytes(32, 32)).decode("ascii")
    return json.dumps({"data": encoded}, separators=(",", ":"), sort_keys=True)


def load_control():
    path = os.environ.get(CONTROL_VARIABLE)
    if not path:
        return {}
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def script_for(control, flag, request_bytes):
    modes = control.get("modes", {})
    if flag == IMAGE_FLAG and (IMAGE_FLAG + " size") in modes:
        try:
            request = json.loads(request_bytes)
        except (ValueError, UnicodeDecodeError):
            request = None
        if isinstance(request, dict) and request.get("mode") == "size":
            return modes[IMAGE_FLAG + " size"]
    return modes.get(flag, {})


def record(control, entry):
    path = control.get("record")
    if not path:
        return
    line = (json.dumps(entry, separators=(",", ":")) + "\n").encode("utf-8")
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def leave_grandchild():
    """A process in this helper's group that keeps standard output open."""
    pid = os.fork()
    if pid == 0:
        try:
            os.close(0)
            time.sleep(3600)
        finally:
            os._exit(0)
    return pid


def write_line(fd, text):
    data = text.encode("utf-8")
    while data:
        written = os.write(fd, data)
        data = data[written:]


def run(flag):
    control = load_control()
    modes = control.get("modes", {})
    early = modes.get(flag, {})
    if early.get("close_stdin"):
        os.close(0)
        request_bytes = b""
    elif flag == IMAGE_FLAG:
        request_bytes = read_stdin(IMAGE_INPUT_LIMIT)
    elif flag == ICON_FLAG:
        request_bytes = read_stdin(ICON_INPUT_LIMIT)
    else:
        request_bytes = read_stdin(LEGACY_INPUT_LIMIT - 1)[:LEGACY_INPUT_LIMIT]
    script = early if early.get("close_stdin") else script_for(control, flag, request_bytes)
    if "reply" in script and not early.get("close_stdin") and flag != LEGACY_FLAG:
        # A scripted reply answers whatever was sent, so the whole request is taken.
        request_bytes += read_all_stdin()

    entry = {"mode": flag, "pid": os.getpid(), "args": sys.argv[1:], "stderr": os.readlink("/proc/self/fd/2"),
             "cwd": os.getcwd()}
    if control.get("record_requests", True):
        entry["request"] = request_bytes.decode("utf-8", "replace")
    else:
        entry["requestBytes"] = len(request_bytes)
    if script.get("grandchild"):
        entry["grandchild"] = leave_grandchild()
    record(control, entry)

    if script.get("sleep"):
        time.sleep(script["sleep"])

    if "reply" in script:
        reply = script["reply"]
        if "pad_to" in script:
            reply += " " * (script["pad_to"] - len(reply.encode("utf-8")))
        write_line(1, reply)
        if "signal" in script:
            os.kill(os.getpid(), script["signal"])
        return script.get("exit", 0)

    try:
        if flag == IMAGE_FLAG:
            if len(request_bytes) > IMAGE_INPUT_LIMIT:
                raise HelperFailure("Request too large")
            reply = image_reply(request_bytes)
        elif flag == ICON_FLAG:
            if len(request_bytes) > ICON_INPUT_LIMIT:
                raise HelperFailure("Request too large")
            reply = icon_reply(request_bytes)
        else:
            raise HelperFailure(LEGACY_FAILURE)
    except HelperFailure as failure:
        write_line(2, str(failure) + "\n")
        return 1
    write_line(1, reply + "\n")
    if "signal" in script:
        os.kill(os.getpid(), script["signal"])
    return script.get("exit", 0)


def main():
    flag = sys.argv[1] if len(sys.argv) > 1 else ""
    if flag not in (IMAGE_FLAG, LEGACY_FLAG, ICON_FLAG):
        sys.stderr.write("This stand-in serves the helper modes only.\n")
        return 2
    return run(flag)


if __name__ == "__main__":
    sys.exit(main())
