"""The plain programs the media benchmarks time the engine's work beside.
Each draws its picture first and says {"ready": true}; then one line on
standard input asks for one round, and the answer is one JSON line on
standard output, so a round costs only its work.

  media_peer.py tesseract PROGRAM TESSDATA CARD
      draws CARD, 1,000 x 400, "Hello world" in black on white; a round
      runs PROGRAM on it with the engine's command line and environment
      through subprocess.run and answers {"text": the words joined}.
  media_peer.py image-helper SHELL PICTURE
      draws PICTURE, 2,400 x 1,600, smooth colour with grain, and makes its
      Base64 once; "import" runs SHELL --image-operation twice as the import
      converts and makes its thumbnail, answering {"width", "height",
      "thumbnail_bytes", "convert_ns", "thumbnail_ns"}; "size" runs the size
      query alone, answering {"width", "height", "size_ns"}.

Without the imaging library the pictures are glyph-free grey blocks of the
same size, written with zlib; the card then holds no words to read.
"""
import base64
import json
import struct
import subprocess
import sys
import time
import zlib

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
THUMBNAIL_WIDTH = 300


def plain_png(out, width, height):
    """Grey blocks as an RGB PNG, for a machine without the imaging library."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes((x // 40 * 53 + y // 40 * 31) & 255 for x in range(width) for _ in range(3))
                    for y in range(height))
    with open(out, "wb") as handle:
        handle.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def draw(kind, out):
    width, height = (1000, 400) if kind == "card" else (2400, 1600)
    try:
        from PIL import Image, ImageDraw, ImageFont
    except ImportError:
        plain_png(out, width, height)
        return
    if kind == "card":
        picture = Image.new("RGB", (width, height), "white")
        ImageDraw.Draw(picture).text((60, 140), "Hello world", fill="black", font=ImageFont.truetype(FONT, 90))
    else:
        # Gradients in each channel with fine grain over them, as a camera
        # picture decodes: neither flat nor pure noise.
        red = Image.linear_gradient("L").resize((width, height))
        green = Image.radial_gradient("L").resize((width, height))
        blue = Image.linear_gradient("L").rotate(90).resize((width, height))
        grain = Image.effect_noise((width, height), 24)
        picture = Image.merge("RGB", [Image.blend(channel, grain, 0.25) for channel in (red, green, blue)])
    picture.save(out, "PNG")


def words(table):
    """The words of tesseract's TSV table, joined by spaces."""
    found = []
    for row in table.splitlines()[1:]:
        cells = row.split("\t")
        if len(cells) == 12 and cells[0] == "5" and cells[11].strip():
            found.append(cells[11].strip())
    return " ".join(found)


def serve(answer):
    sys.stdout.write(json.dumps({"ready": True}) + "\n")
    sys.stdout.flush()
    for line in sys.stdin:
        sys.stdout.write(json.dumps(answer(line.strip())) + "\n")
        sys.stdout.flush()


def serve_tesseract(program, tessdata, image):
    draw("card", image)
    command = [program, image, "stdout", "--tessdata-dir", tessdata, "-l", "eng", "-c", "tessedit_create_tsv=1"]
    environment = {"OMP_THREAD_LIMIT": "1", "LC_ALL": "C"}

    def answer(_):
        done = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, check=True)
        return {"text": words(done.stdout.decode("utf-8"))}
    serve(answer)


def serve_image_helper(shell, picture):
    draw("photo", picture)
    with open(picture, "rb") as handle:
        data = base64.b64encode(handle.read()).decode("ascii")

    def helper(request):
        started = time.monotonic_ns()
        done = subprocess.run([shell, "--image-operation"], input=json.dumps(request).encode("ascii"),
                              stdout=subprocess.PIPE, check=True)
        return json.loads(done.stdout), time.monotonic_ns() - started

    def answer(line):
        if line == "size":
            size, size_ns = helper({"data": data, "mode": "size"})
            return {"width": size["width"], "height": size["height"], "size_ns": size_ns}
        converted, convert_ns = helper({"data": data, "operations": []})
        thumbnail, thumbnail_ns = helper({"data": converted["data"],
                                          "operations": [{"type": "resize", "width": THUMBNAIL_WIDTH}]})
        return {"width": converted["width"], "height": converted["height"],
                "thumbnail_bytes": len(thumbnail["data"]), "convert_ns": convert_ns, "thumbnail_ns": thumbnail_ns}
    serve(answer)


def main():
    mode = sys.argv[1]
    if mode == "tesseract":
        serve_tesseract(*sys.argv[2:5])
    elif mode == "image-helper":
        serve_image_helper(*sys.argv[2:4])
    else:
        sys.exit("media_peer.py: unknown mode " + mode)


if __name__ == "__main__":
    main()
