"""PNG files written and read with zlib alone: the helper's judge shares no
code with the libpng it drives."""

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_png(width, height, rows, colour_type=6, bit_depth=8, palette=None, trns=None):
    """rows: raw scan lines (bytes, without filter bytes)."""
    out = SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0))
    if palette is not None:
        out += chunk(b"PLTE", bytes(palette))
    if trns is not None:
        out += chunk(b"tRNS", bytes(trns))
    out += chunk(b"IDAT", zlib.compress(b"".join(b"\x00" + bytes(r) for r in rows)))
    return out + chunk(b"IEND", b"")


def rgba_png(width, height, pixels):
    """pixels: a list of (r, g, b, a) tuples, rows top to bottom."""
    rows = [b"".join(bytes(p) for p in pixels[y * width:(y + 1) * width]) for y in range(height)]
    return write_png(width, height, rows)


def chunks(data):
    assert data[:8] == SIGNATURE, "not a PNG"
    at = 8
    found = []
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, "bad CRC in %r" % kind
        found.append((kind, body))
        at += 12 + length
    return found


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(data):
    """Reads an 8-bit RGB or RGBA PNG without interlace: (width, height,
    colour type, chunk kinds, zlib header, pixels as RGBA tuples)."""
    found = chunks(data)
    kinds = [k for k, _ in found]
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", found[0][1])
    assert depth == 8 and colour in (2, 6) and interlace == 0
    stream = b"".join(body for kind, body in found if kind == b"IDAT")
    raw = zlib.decompress(stream)
    channels = 3 if colour == 2 else 4
    stride = width * channels
    previous = bytearray(stride)
    pixels = []
    at = 0
    for _ in range(height):
        kind = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            upper_left = previous[i - channels] if i >= channels else 0
            predictor = [0, left, up, (left + up) // 2, _paeth(left, up, upper_left)][kind]
            line[i] = (line[i] + predictor) & 0xFF
        for x in range(width):
            p = tuple(line[x * channels:(x + 1) * channels])
            pixels.append(p + (255,) if channels == 3 else p)
        previous = line
    return width, height, colour, kinds, stream[:2], pixels
