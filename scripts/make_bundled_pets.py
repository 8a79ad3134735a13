#!/usr/bin/env python3
"""Writes the pets delivered with the runtime: one folder per built-in pet,
named by its id, holding pet.json and its sprite sheet. The runtime's data
group carries them as data/pets.

Each sheet is a v2 sheet (1536 x 2288, 8 columns and 11 rows of 192 x 208
cells): every animation the pet format names is a row of the pet drawn in
the frames that row plays (pet_poses.py), as a character of its own
(pet_characters.py), outlined and shaded, on a transparent ground; the
cells a row does not play stay clear. A 16-colour palette keeps each sheet
small (some 60 KB).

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

# The build runs this from the source tree: its drawing modules are not
# compiled into a __pycache__ there.
sys.dont_write_bytecode = True

from pet_characters import FIGURES, SHADOW, SHADOW_ALPHA, palette  # noqa: E402
from pet_poses import ROWS, row_poses  # noqa: E402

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
        "figure": "rabbit",
        "accents": [(0xF2, 0xA7, 0xC9)],
    },
    {
        "id": "penelope",
        "displayName": "Penelope",
        "description": "A cheerful companion who tidies up after every turn.",
        "colour": (0xE8, 0x6A, 0x92),
        "figure": "penguin",
        "accents": [(0xF5, 0xA3, 0x3B), (0xFF, 0xD5, 0x4A)],
    },
    {
        "id": "merlin",
        "displayName": "Merlin",
        "description": "A wise old wizard who keeps an eye on long-running work.",
        "colour": (0x2F, 0x6F, 0xC8),
        "figure": "wizard",
        "accents": [(0xFF, 0xD5, 0x4A), (0x7A, 0x4B, 0x2A), (0xF2, 0xC7, 0xA0)],
    },
    {
        "id": "clippy",
        "displayName": "Clippy",
        "description": "A helpful paper clip who is glad to see you writing.",
        "colour": (0xB8, 0xBE, 0xC7),
        "figure": "clip",
        "accents": [],
    },
    {
        "id": "jeeves",
        "displayName": "Jeeves",
        "description": "A discreet butler who lets you know when things are ready.",
        "colour": (0x3E, 0x9E, 0x5A),
        "figure": "butler",
        "accents": [(0xE5, 0xB9, 0x4A), (0x4A, 0x33, 0x28), (0xF0, 0xC3, 0x9C)],
    },
]


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def sheet_cells(pet):
    """The sheet's rows, each a list of its played frames' cells."""
    figure = FIGURES[pet["figure"]](pet["colour"])
    rows = {}
    for name in ROWS:
        poses = row_poses(name)
        if poses is not None:
            rows[name] = [figure.draw(pose) for pose in poses]
    rows["running-left"] = [cell.mirrored() for cell in rows["running-right"]]
    return [rows[name] for name in ROWS]


def packed_row(indices):
    """One PNG row of 4-bit palette indices, the leftmost pixel in the high
    bits, after its filter byte (0: none)."""
    packed = bytearray(b"\x00")
    for start in range(0, len(indices), 2):
        packed.append(indices[start] << 4 | indices[start + 1])
    return bytes(packed)


def sprite_sheet(pet):
    """The PNG bytes of one pet's sheet: 4-bit palette with the ground
    clear and the shadow see-through (tRNS), not interlaced, compressed at
    zlib's highest level."""
    colours = palette(pet["colour"], *pet["accents"])
    columns = SHEET_WIDTH // CELL_WIDTH
    clear = bytes(CELL_WIDTH)
    raw = bytearray()
    for cells in sheet_cells(pet):
        rows = [cell.rows() for cell in cells]
        for y in range(CELL_HEIGHT):
            line = b"".join(bytes(cell[y]) for cell in rows) + clear * (columns - len(rows))
            raw += packed_row(line)
    header = struct.pack(">IIBBBBB", SHEET_WIDTH, SHEET_HEIGHT, 4, 3, 0, 0, 0)
    alpha = bytes(0 if index == 0 else SHADOW_ALPHA if index == SHADOW else 255 for index in range(SHADOW + 1))
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"PLTE", b"".join(bytes(c) for c in colours)) +
            png_chunk(b"tRNS", alpha) + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))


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
        write_file(os.path.join(pet_folder, SPRITE_FILE), sprite_sheet(pet))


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
