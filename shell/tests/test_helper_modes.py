"""The desktop program's helper modes, run as the engine runs them: one
process, one request on standard input, one line out. No display."""

import base64
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import pngio

SHELL = os.environ["BRACKMOOR_SHELL"]
BOUND = 120


def environment():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def run(args, request):
    """Runs the program; checks the frame: success is one stdout line and
    nothing on stderr, failure one stderr line and nothing on stdout."""
    data = request if isinstance(request, bytes) else request.encode()
    done = subprocess.run([SHELL] + args, input=data, capture_output=True, timeout=BOUND, env=environment())
    if done.returncode == 0:
        assert done.stderr == b"", done.stderr
        assert done.stdout.endswith(b"\n") and done.stdout.count(b"\n") == 1, done.stdout[:200]
    else:
        assert done.returncode == 1, (done.returncode, done.stderr)
        assert done.stdout == b"", done.stdout[:200]
        assert done.stderr.endswith(b"\n") and done.stderr.count(b"\n") == 1, done.stderr
    return done.returncode, done.stdout.decode(), done.stderr.decode().rstrip("\n")


def image(request):
    return run(["--image-operation"], json.dumps(request) if not isinstance(request, (str, bytes)) else request)


def b64(data):
    return base64.b64encode(data).decode()


def reply_png(out):
    reply = json.loads(out)
    assert list(reply) == ["data", "height", "width"], reply
    decoded = pngio.read_png(base64.b64decode(reply["data"]))
    assert (decoded[0], decoded[1]) == (reply["width"], reply["height"])
    return decoded


def ppm(width, height, pixels):
    return b"P6 %d %d 255\n" % (width, height) + b"".join(bytes(p[:3]) for p in pixels)


def bmp(width, height, rows_bottom_up, bits, header=40, compression=0, masks=b"", palette=b""):
    body = b"".join(rows_bottom_up)
    dib = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, len(body), 2835, 2835, 0, 0)
    if header > 40:
        dib += masks + b"\x00" * (header - 40 - len(masks))
    else:
        dib += masks
    offset = 14 + len(dib) + len(palette)
    dib = struct.pack("<I", header) + dib[4:]
    return b"BM" + struct.pack("<IHHI", offset + len(body), 0, 0, offset) + dib + palette + body


def ico(entries):
    """entries: (width, height, bits, payload) tuples."""
    head = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    directory = b""
    data = b""
    for width, height, bits, payload in entries:
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, bits, len(payload), offset + len(data))
        data += payload
    return head + directory + data


class Fixtures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="shell-helpers-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def path(self, name, data=None):
        path = os.path.join(self.folder, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def tool(self, args, source_name, source, target_name):
        src = self.path(source_name, source)
        target = self.path(target_name)
        subprocess.run(args(src, target), check=True, capture_output=True, timeout=BOUND)
        with open(target, "rb") as f:
            return f.read()

    def jpeg(self, width, height, pixels, name="fixture.jpg"):
        return self.tool(lambda s, t: ["cjpeg", "-quality", "95", "-outfile", t, s], name + ".ppm",
                         ppm(width, height, pixels), name)

    def webp(self, width, height, pixels, name="fixture.webp"):
        return self.tool(lambda s, t: ["cwebp", "-quiet", "-lossless", "-exact", s, "-o", t], name + ".png",
                         pngio.rgba_png(width, height, pixels), name)


def gradient(width, height):
    return [((x * 255) // max(1, width - 1), (y * 255) // max(1, height - 1), 128, 255)
            for y in range(height) for x in range(width)]


class SizeMode(Fixtures):
    def test_size_by_path_and_by_data(self):
        png = pngio.rgba_png(2, 3, gradient(2, 3))
        by_path = image({"mode": "size", "path": self.path("two-by-three.png", png)})
        by_data = image({"mode": "size", "data": b64(png)})
        for result in (by_path, by_data):
            self.assertEqual(result, (0, '{"height":3,"width":2}\n', ""))

    def test_each_format_reports_its_size(self):
        pixels = gradient(7, 5)
        four_bit = bmp(3, 2, [b"\x01\x20\x00\x00"] * 2, 4, palette=b"\x00\x00\x00\x00" * 16)
        cases = {
            "jpeg": self.jpeg(7, 5, pixels),
            "webp": self.webp(7, 5, pixels),
            "bmp": four_bit,
            "ico": ico([(16, 16, 32, pngio.rgba_png(3, 4, gradient(3, 4))),
                        (0, 0, 32, pngio.rgba_png(9, 6, gradient(9, 6)))]),
        }
        expected = {"jpeg": (7, 5), "webp": (7, 5), "bmp": (3, 2), "ico": (9, 6)}
        for name, data in cases.items():
            with self.subTest(name):
                want = '{"height":%d,"width":%d}\n' % (expected[name][1], expected[name][0])
                self.assertEqual(image({"mode": "size", "data": b64(data)}), (0, want, ""))
                self.assertEqual(image({"mode": "size", "path": self.path("size-" + name, data)}), (0, want, ""))

    def test_megapixel_bound_is_checked_on_the_header(self):
        # Files without their pixels: the size is known from the header alone.
        at = pngio.write_png(6324, 6324, [])
        past = pngio.write_png(6325, 6325, [])
        self.assertEqual(image({"mode": "size", "data": b64(at)}), (0, '{"height":6324,"width":6324}\n', ""))
        self.assertEqual(image({"mode": "size", "data": b64(past)})[2], "Image exceeds 40 megapixels")
        self.assertEqual(image({"data": b64(past)})[2], "Image exceeds 40 megapixels")


class ImageMode(Fixtures):
    def test_jpeg_resized_by_width_keeps_its_aspect(self):
        jpeg = self.jpeg(100, 75, gradient(100, 75))
        code, out, _ = image({"data": b64(jpeg), "operations": [{"type": "resize", "width": 50}]})
        self.assertEqual(code, 0)
        width, height, colour, kinds, zlib_head, _ = reply_png(out)
        self.assertEqual((width, height, colour), (50, 38, 2))
        self.assertEqual(kinds, [b"IHDR", b"IDAT", b"IEND"])
        self.assertEqual(json.loads(out)["height"], 38)

    def test_resampling_weights_premultiplied_colour(self):
        red = [(0, 0, 0, 255), (255, 0, 0, 255), (255, 0, 0, 255), (0, 0, 0, 255)]
        alpha = [(255, 0, 0, 0), (255, 0, 0, 255), (255, 0, 0, 255), (255, 0, 0, 0)]
        cases = [("opaque", red, (149, 0, 0, 255), 2), ("alpha", alpha, (255, 0, 0, 149), 6)]
        for name, pixels, want, colour in cases:
            with self.subTest(name):
                request = {"data": b64(pngio.rgba_png(4, 1, pixels)),
                           "operations": [{"type": "resize", "width": 1, "height": 1, "quality": "good"}]}
                code, out, err = image(request)
                self.assertEqual(code, 0, err)
                width, height, got_colour, _, _, got = reply_png(out)
                self.assertEqual((width, height, got_colour, got), (1, 1, colour, [want]))

    def test_upscaling_one_pixel_copies_it_with_every_filter(self):
        for quality, pixel in [("good", (10, 200, 30, 255)), ("better", (10, 200, 30, 77)),
                               ("best", (90, 90, 90, 0))]:
            with self.subTest(quality):
                request = {"data": b64(pngio.rgba_png(1, 1, [pixel])),
                           "operations": [{"type": "resize", "width": 3, "height": 1, "quality": quality}]}
                code, out, err = image(request)
                self.assertEqual(code, 0, err)
                want = (0, 0, 0, 0) if pixel[3] == 0 else pixel
                self.assertEqual(reply_png(out)[5], [want] * 3)

    def test_crops_are_exact_and_resizes_see_the_cropped_size(self):
        pixels = [(x, y, 7, 255 if (x + y) % 2 else 200) for y in range(6) for x in range(8)]
        data = b64(pngio.rgba_png(8, 6, pixels))
        code, out, err = image({"data": data, "operations": [{"type": "crop", "x": 2, "y": 1, "width": 3, "height": 2}]})
        self.assertEqual(code, 0, err)
        self.assertEqual(reply_png(out)[5], [(x, y, 7, 255 if (x + y) % 2 else 200) for y in (1, 2) for x in (2, 3, 4)])
        # Two crops narrow the view twice; the whole image is a valid crop.
        ops = [{"type": "crop", "width": 8, "height": 6}, {"type": "crop", "x": 1, "y": 1, "width": 2, "height": 1},
               {"type": "crop", "x": 1, "width": 1, "height": 1}]
        self.assertEqual(reply_png(image({"data": data, "operations": ops})[1])[5], [(2, 1, 7, 255)])
        # 8 × 6 cropped to 4 × 4: a resize to width 2 keeps that square.
        ops = [{"type": "crop", "width": 4, "height": 4}, {"type": "resize", "width": 2}]
        self.assertEqual(reply_png(image({"data": data, "operations": ops})[1])[:2], (2, 2))

    def test_one_side_resizes_round_and_stay_at_least_one(self):
        cases = [((1000, 1), {"height": 1}, (1000, 1)), ((1, 1000), {"width": 1}, (1, 1000)),
                 ((1000, 1), {"width": 1}, (1, 1)), ((3, 2), {"height": 3}, (5, 3))]
        for (w, h), sides, want in cases:
            with self.subTest(size=(w, h), sides=sides):
                request = {"data": b64(pngio.rgba_png(w, h, gradient(w, h))),
                           "operations": [dict(type="resize", quality="good", **sides)]}
                code, out, err = image(request)
                self.assertEqual(code, 0, err)
                self.assertEqual(reply_png(out)[:2], want)

    def test_path_wins_over_data_and_unpadded_data_decodes(self):
        two = pngio.rgba_png(2, 1, [(1, 2, 3, 255), (4, 5, 6, 255)])
        other = pngio.rgba_png(1, 1, [(9, 9, 9, 255)])
        path = self.path("path-wins.png", two)
        self.assertEqual(reply_png(image({"path": path, "data": b64(other)})[1])[:2], (2, 1))
        self.assertEqual(reply_png(image({"path": None, "data": b64(other)})[1])[:2], (1, 1))
        unpadded = b64(other).rstrip("=")
        self.assertNotEqual(unpadded, b64(other))
        self.assertEqual(image({"data": unpadded})[1], image({"data": b64(other)})[1])

    def test_every_format_decodes_to_the_same_pixels(self):
        # 3 × 2 pictures whose exact pixels each format keeps.
        want = [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255),
                (255, 255, 255, 255), (0, 0, 0, 255), (128, 64, 32, 255)]
        alpha_want = [(255, 0, 0, 255), (0, 255, 0, 0), (0, 0, 255, 128)] + want[3:]

        def bgr(p):
            return bytes((p[2], p[1], p[0]))

        def row24(ps):
            data = b"".join(bgr(p) for p in ps)
            return data + b"\x00" * (-len(data) % 4)

        def row32(ps):
            return b"".join(bgr(p) + bytes((p[3],)) for p in ps)

        rows24 = [row24(want[3:]), row24(want[:3])]
        palette = b"".join(bgr(p) + b"\x00" for p in want)
        rows8 = [bytes((3, 4, 5, 0)), bytes((0, 1, 2, 0))]
        masks = struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
        rows32 = [row32(alpha_want[3:]), row32(alpha_want[:3])]
        # Icon bitmaps: colour rows, then the 1-bit mask (1 = transparent).
        and_mask = [bytes((0x00, 0, 0, 0)), bytes((0x40, 0, 0, 0))]
        dib24 = struct.pack("<IiiHHIIiiII", 40, 3, 4, 1, 24, 0, 0, 0, 0, 0, 0) + b"".join(rows24) + b"".join(and_mask)
        dib32 = struct.pack("<IiiHHIIiiII", 40, 3, 4, 1, 32, 0, 0, 0, 0, 0, 0) + b"".join(rows32) + bytes(8)
        masked = want[:1] + [(0, 0, 0, 0)] + want[2:]
        cases = [
            ("png", pngio.rgba_png(3, 2, want), want),
            ("png palette with transparency",
             pngio.write_png(3, 2, [bytes((0, 1, 2)), bytes((3, 4, 5))], colour_type=3,
                             palette=b"".join(bytes(p[:3]) for p in want), trns=b"\xff\x00\x80"), alpha_want),
            ("png 16-bit grey", pngio.write_png(2, 1, [b"\xff\xff\x00\x00"], colour_type=0, bit_depth=16),
             [(255, 255, 255, 255), (0, 0, 0, 255)]),
            ("webp lossless", self.webp(3, 2, alpha_want), alpha_want),
            ("bmp 24-bit", bmp(3, 2, rows24, 24), want),
            ("bmp 8-bit palette", bmp(3, 2, rows8, 8, palette=palette), want),
            ("bmp top-down", bmp(3, -2, list(reversed(rows24)), 24), want),
            ("bmp 32-bit with alpha mask", bmp(3, 2, rows32, 32, header=124, compression=3, masks=masks), alpha_want),
            ("ico png", ico([(3, 2, 32, pngio.rgba_png(3, 2, alpha_want))]), alpha_want),
            ("ico 32-bit alpha", ico([(3, 2, 32, dib32)]), alpha_want),
            ("ico 24-bit masked", ico([(3, 2, 24, dib24)]), masked),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                code, out, err = image({"data": b64(data), "operations": []})
                self.assertEqual(code, 0, err)
                self.assertEqual(reply_png(out)[5], expected)

    def test_jpeg_pixels_stay_close(self):
        # Lossy: within a small distance of the source, independently encoded.
        pixels = gradient(16, 16)
        out = image({"data": b64(self.jpeg(16, 16, pixels)), "operations": None})[1]
        got = reply_png(out)[5]
        worst = max(abs(a - b) for p, q in zip(pixels, got) for a, b in zip(p, q))
        self.assertLessEqual(worst, 12)


class BadRequests(Fixtures):
    def test_refusals(self):
        png = b64(pngio.rgba_png(4, 3, gradient(4, 3)))
        folder = self.path("a-folder")
        os.makedirs(folder, exist_ok=True)
        fifo = self.path("a-fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)

        def ops(*operations):
            return {"data": png, "operations": list(operations)}

        crop = {"type": "crop", "width": 4, "height": 3}
        resize = {"type": "resize", "width": 2}
        cases = [
            ("not json", "{", "Invalid image request"),
            ("two values", "{} {}", "Invalid image request"),
            ("array", [], "Missing image data"),
            ("empty object", {}, "Missing image data"),
            ("no data", {"mode": None}, "Missing image data"),
            ("empty data", {"data": ""}, "Missing image data"),
            ("unknown mode", {"mode": "Size", "data": png}, "Unknown image mode"),
            ("mode of another type", {"mode": 1, "data": png}, "Unknown image mode"),
            ("empty path", {"path": "", "data": png}, "Invalid image path"),
            ("path with NUL", {"path": "a\u0000b"}, "Invalid image path"),
            ("path of another type", {"path": 5}, "Invalid image path"),
            ("folder", {"path": folder}, "Image path is not a file"),
            ("fifo", {"path": fifo}, "Image path is not a file"),
            ("fifo size", {"mode": "size", "path": fifo}, "Image path is not a file"),
            ("missing file", {"path": self.path("missing.png")}, "No such file or directory (os error 2)"),
            ("bad base64", {"data": "ab$d"}, "Invalid image data"),
            ("trailing bits", {"data": "QR=="}, "Invalid image data"),
            ("lone character", {"data": "QUJDR"}, "Invalid image data"),
            ("unknown format", {"data": b64(b"GIF89a" + bytes(20))}, "Unsupported image format"),
            ("operations not array", {"data": png, "operations": {}}, "Invalid image operations"),
            ("sixteen operations", ops(*[crop] * 16), None),
            ("seventeen operations", ops(*[crop] * 17), "Too many image operations"),
            ("operation not object", ops(3), "Invalid image operation"),
            ("no type", ops({"width": 1}), "Unknown image operation"),
            ("unknown type", ops({"type": "rotate"}), "Unknown image operation"),
            ("quality case", ops(dict(resize, quality="Best")), "Invalid resize quality"),
            ("quality null", ops(dict(resize, quality=None)), None),
            ("quality number", ops(dict(resize, quality=1)), "Invalid resize quality"),
            ("fraction", ops({"type": "resize", "width": 10.5}), "Dimensions must be nonnegative integers"),
            ("negative", ops({"type": "resize", "width": -1}), "Dimensions must be nonnegative integers"),
            ("huge literal", ops({"type": "resize", "width": 1e300}), "Dimensions must be nonnegative integers"),
            ("text", ops({"type": "resize", "width": "10"}), "Dimensions must be numbers"),
            ("past 32 bits", ops({"type": "resize", "width": 4294967296}), "Dimension out of range"),
            ("whole as fraction", ops({"type": "resize", "width": 2.0, "height": 1e0}), None),
            ("zero side", ops({"type": "resize", "width": 0, "height": 2}), "Invalid resize"),
            ("no side", ops({"type": "resize"}), "Invalid resize"),
            ("target past 40 megapixels", ops({"type": "resize", "width": 40000001, "height": 1}),
             "Resized image exceeds 40 megapixels"),
            ("work estimate", ops({"type": "resize", "width": 40000000, "height": 1}), "Resize too large"),
            ("crop at the edge", ops({"type": "crop", "x": 1, "width": 3, "height": 3}), None),
            ("crop one past", ops({"type": "crop", "x": 1, "width": 4, "height": 3}), "Invalid crop"),
            ("crop below", ops({"type": "crop", "y": 3, "width": 1, "height": 1}), "Invalid crop"),
            ("crop zero", ops({"type": "crop", "width": 0, "height": 1}), "Invalid crop"),
            ("crop no height", ops({"type": "crop", "width": 1}), "Invalid crop"),
            ("crop overflow", ops({"type": "crop", "x": 4294967295, "width": 4294967295, "height": 1}), "Invalid crop"),
            ("crop then outside", ops({"type": "crop", "width": 2, "height": 2}, {"type": "crop", "x": 1, "width": 2,
                                                                                   "height": 1}), "Invalid crop"),
        ]
        for name, request, message in cases:
            with self.subTest(name):
                code, out, err = image(request)
                if message is None:
                    self.assertEqual(code, 0, err)
                else:
                    self.assertEqual((code, err), (1, message))

    def test_damaged_content_fails_with_the_decoders_text(self):
        png = pngio.rgba_png(8, 8, gradient(8, 8))
        jpeg = self.jpeg(8, 8, gradient(8, 8), name="damaged.jpg")
        huge_bmp = bmp(6000, 6000, [b"\x00" * 12], 24)  # the header promises far more than the file holds
        cases = [
            ("png cut", png[:60], "Invalid PNG image: "),
            ("png bad crc", png[:30] + b"\x00" + png[31:], "Invalid PNG image: "),
            ("jpeg header cut", jpeg[:20], "Invalid JPEG image: "),
            ("webp cut", b"RIFF\x20\x00\x00\x00WEBPVP8 ", "Invalid WebP image: "),
            ("bmp pixels missing", huge_bmp, "Invalid BMP image: truncated pixel data"),
            ("ico outside", struct.pack("<HHHBBBBHHII", 0, 1, 1, 1, 1, 0, 0, 1, 32, 40, 1 << 30), "Invalid ICO image: "),
        ]
        for name, data, prefix in cases:
            with self.subTest(name):
                code, _, err = image({"data": b64(data)})
                self.assertEqual(code, 1)
                self.assertTrue(err.startswith(prefix), err)

    def test_request_bound_at_and_one_past(self):
        request = json.dumps({"data": b64(pngio.rgba_png(1, 1, [(1, 2, 3, 255)]))}).encode()
        limit = 94371840
        self.assertEqual(image(request + b" " * (limit - len(request)))[0], 0)
        self.assertEqual(image(request + b" " * (limit + 1 - len(request)))[1:], ("", "Request too large"))


class FileIcon(Fixtures):
    def icon(self, request):
        return run(["--file-icon"], request if isinstance(request, (str, bytes)) else json.dumps(request))

    def test_text_file_gives_a_32_pixel_png(self):
        path = self.path("notes.txt", b"plain words\n")
        code, out, err = self.icon({"path": path, "other": 1})
        self.assertEqual(code, 0, err)
        reply = json.loads(out)
        self.assertEqual(list(reply), ["data"])
        width, height, _, kinds, _, pixels = pngio.read_png(base64.b64decode(reply["data"]))
        self.assertEqual((width, height), (32, 32))
        self.assertEqual(kinds, [b"IHDR", b"IDAT", b"IEND"])
        self.assertTrue(any(p[3] != 0 for p in pixels))
        # A folder has an icon of its own.
        self.assertEqual(self.icon({"path": self.folder})[0], 0)

    def test_refusals(self):
        base = json.dumps({"path": self.path("notes.txt", b"x")})
        cases = [
            ("missing path", {"path": self.path("nothing-here")}, "No icon"),
            ("not json", "{", "Invalid icon request"),
            ("empty object", {}, "Missing icon path"),
            ("array", [], "Missing icon path"),
            ("empty path", {"path": ""}, "Missing icon path"),
            ("path with NUL", {"path": "a\u0000b"}, "Missing icon path"),
            ("path of another type", {"path": 1}, "Missing icon path"),
            ("at the bound", base + " " * (16000 - len(base)), None),
            ("one past the bound", base + " " * (16001 - len(base)), "Request too large"),
        ]
        for name, request, message in cases:
            with self.subTest(name):
                code, _, err = self.icon(request)
                if message is None:
                    self.assertEqual(code, 0, err)
                else:
                    self.assertEqual((code, err), (1, message))


class LegacyKey(unittest.TestCase):
    def test_always_unavailable_here(self):
        line = "The original protected credential key is unavailable."
        blob = base64.b64encode(bytes(range(200))).decode()
        long_request = json.dumps({"data": blob}) + " " * 64001
        cases = [("empty object", "{}"), ("short data", '{"data":"AAAA"}'), ("unpadded", '{"data":"AAA"}'),
                 ("well formed", json.dumps({"data": blob})), ("not utf-8", b'{"data":"\xff"}'),
                 ("64,001 bytes", ("{" + " " * 63999 + "}" + " ").encode()), ("longer", long_request)]
        for name, request in cases:
            with self.subTest(name):
                self.assertEqual(run(["--legacy-key"], request), (1, "", line))


class Entry(unittest.TestCase):
    def test_only_the_exact_first_argument_selects_a_helper(self):
        # Anything else starts the windowed application, which reports that
        # it has no display and ends with 0.
        with tempfile.TemporaryDirectory() as run_dir:
            env = environment()
            env["XDG_RUNTIME_DIR"] = run_dir
            env.pop("BRACKMOOR_STARTUP_TRACE", None)
            for args in (["x", "--file-icon"], ["--FILE-ICON"], ["--file-icon="], [" --legacy-key"], []):
                with self.subTest(args=args):
                    done = subprocess.run([SHELL] + args, input=b"{}", capture_output=True, timeout=BOUND, env=env)
                    self.assertEqual((done.returncode, done.stdout, done.stderr),
                                     (0, b"", b"Could not start Wrenhollow: cannot open display: \n"))
        # Later arguments are not looked at.
        self.assertEqual(run(["--legacy-key", "--image-operation"], b"{}")[2],
                         "The original protected credential key is unavailable.")


class PageAccess(unittest.TestCase):
    def test_prints_the_table_without_a_display(self):
        done = subprocess.run([SHELL, "--page-access"], capture_output=True, timeout=BOUND, env=environment())
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        lines = done.stdout.decode().splitlines()
        self.assertEqual(lines[0], "origin brackmoor://localhost/")
        self.assertIn("command desktop_restart_service main", lines)
        self.assertEqual(sum(line.startswith("operation ") for line in lines), 93)


if __name__ == "__main__":
    unittest.main()
