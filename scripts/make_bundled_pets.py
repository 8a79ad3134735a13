#!/usr/bin/env python3
"""Writes the pets delivered with the runtime: one folder per built-in pet,
named by its id, holding pet.json and its sprite sheet. The runtime's data
group carries them as data/pets.

The sheets are stand-ins until the pets' own art is bundled: a v2 sheet
(1536 x 2288, 8 columns and 11 rows of 192 x 208 cells) with a rimmed disc
of the pet's own colour in every cell on a transparent ground, so the five
are told apart in the pet picker and every animation row has a frame. A
3-colour palette keeps each sheet near 11 KB.

The output is the same bytes on every run. The new folder is written beside
the old one and renamed into its place, so a reader never sees a half-written
pet and a failed run leaves the previous output as it was.

    make_bundled_pets.py OUT
"""
import argparse
import json
import os
import shutil
import struct
import sys
import zlib

SHEET_WIDTH = 1536
SHEET_HEIGHT = 2288
CELL_WIDTH = 192
CELL_HEIGHT = 208
SPRITE_VERSION = 2
SPRITE_FILE = "spritesheet.png"

# The built-in pets, in the library's listing order; the folder name is the
# pet's id and must match the library's table.
PETS = [
    {
        "id": "violet-rabbit",
        "displayName": "Violet Rabbit",
        "description": "A quick violet rabbit who keeps an ear out for your work.",
        "colour": (0x8E, 0x5C, 0xD9),
    },
    {
        "id": "penelope",
        "displayName": "Penelope",
        "description": "A cheerful companion who tidies up after every turn.",
        "colour": (0xE8, 0x6A, 0x92),
    },
    {
        "id": "merlin",
        "displayName": "Merlin",
        "description": "A wise old wizard who keeps an eye on long-running work.",
        "colour": (0x2F, 0x6F, 0xC8),
    },
    {
        "id": "clippy",
        "displayName": "Clippy",
        "description": "A helpful paper clip who is glad to see you writing.",
        "colour": (0xB8, 0xBE, 0xC7),
    },
    {
        "id": "jeeves",
        "displayName": "Jeeves",
        "description": "A discreet butler who lets you know when things are ready.",
        "colour": (0x3E, 0x9E, 0x5A),
    },
]


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


# The sheet's palette indices: the transparent ground, the disc, its rim.
CLEAR, FILL, RIM = 0, 1, 2


def cell_rows():
    """The 208 rows of one cell as palette indices: a disc with a rim,
    centred in the cell, on the transparent ground."""
    centre_x = CELL_WIDTH / 2 - 0.5
    centre_y = CELL_HEIGHT / 2 - 0.5
    outer = 80 * 80
    inner = 74 * 74
    rows = []
    for y in range(CELL_HEIGHT):
        row = []
        for x in range(CELL_WIDTH):
            distance = (x - centre_x) ** 2 + (y - centre_y) ** 2
            row.append(FILL if distance <= inner else RIM if distance <= outer else CLEAR)
        rows.append(row)
    return rows


def packed_row(indices):
    """One PNG row of 2-bit palette indices, the leftmost pixel in the high
    bits, after its filter byte (0: none)."""
    packed = bytearray(b"\x00")
    for start in range(0, len(indices), 4):
        a, b, c, d = indices[start:start + 4]
        packed.append(a << 6 | b << 4 | c << 2 | d)
    return bytes(packed)


def sprite_sheet(colour):
    """The PNG bytes of one pet's sheet: 2-bit palette with the ground
    transparent (tRNS), not interlaced, every cell the same, compressed at
    zlib's highest level."""
    red, green, blue = colour
    palette = bytes((0, 0, 0, red, green, blue, red * 3 // 5, green * 3 // 5, blue * 3 // 5))
    columns = SHEET_WIDTH // CELL_WIDTH
    rows = [packed_row(row * columns) for row in cell_rows()]
    raw = b"".join(rows) * (SHEET_HEIGHT // CELL_HEIGHT)
    header = struct.pack(">IIBBBBB", SHEET_WIDTH, SHEET_HEIGHT, 2, 3, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"PLTE", palette) +
            png_chunk(b"tRNS", b"\x00") + png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))


def manifest_text(pet):
    """pet.json in the library's own file layout: two-space indentation, the
    keys in their written order, no line break at the end."""
    manifest = {
        "id": pet["id"],
        "displayName": pet["displayName"],
        "description": pet["description"],
        "spriteVersionNumber": SPRITE_VERSION,
        "spritesheetPath": SPRITE_FILE,
    }
    return json.dumps(manifest, indent=2, ensure_ascii=False)


def write_file(path, data):
    with open(path, "wb") as handle:
        handle.write(data)


def write_pets(folder):
    for pet in PETS:
        pet_folder = os.path.join(folder, pet["id"])
        os.mkdir(pet_folder)
        write_file(os.path.join(pet_folder, "pet.json"), manifest_text(pet).encode("utf-8"))
        write_file(os.path.join(pet_folder, SPRITE_FILE), sprite_sheet(pet["colour"]))


def main():
    parser = argparse.ArgumentParser(description="Writes the built-in pets' folders.")
    parser.add_argument("out", help="the folder to hold one folder per pet; replaced as a whole")
    args = parser.parse_args()

    out = os.path.abspath(args.out)
    parent, name = os.path.split(out)
    os.makedirs(parent, exist_ok=True)
    own = ".%d" % os.getpid()
    made = os.path.join(parent, "." + name + ".new" + own)
    old = os.path.join(parent, "." + name + ".old" + own)
    shutil.rmtree(made, ignore_errors=True)
    os.mkdir(made)
    try:
        write_pets(made)
        if os.path.lexists(out):
            os.rename(out, old)
        os.rename(made, out)
    except BaseException:
        shutil.rmtree(made, ignore_errors=True)
        if os.path.lexists(old) and not os.path.lexists(out):
            os.rename(old, out)
        raise
    shutil.rmtree(old, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
