"""The built-in pets as drawn characters: a shared figure (a head on a
round body, arms, feet, a face that shows the pose's mood) that each pet
dresses its own way, and Clippy, who is a bent wire with eyes.

Every pet keeps its own colour at the middle of its cell (the chest, or
Clippy's inner wire) in the frames it rests in, which the pet picker's
preview and the window's tests read.

Each figure's palette is 16 colours in fixed roles (below); the ground
shadow is the one see-through colour besides the clear ground."""
from math import cos, radians, sin

from pet_raster import Cell, arc, star

CLEAR, OUTLINE, BODY, SHADE, LIGHT, WHITE, WHITE_SHADE, INK, BLUSH, A, A_SHADE, B, B_SHADE, SHADOW, C, C_SHADE = range(16)
SHADOW_ALPHA = 64


def mix(colour, other, share):
    return tuple(round(a + (b - a) * share) for a, b in zip(colour, other))


def palette(body, a=(0, 0, 0), b=(0, 0, 0), c=(0, 0, 0)):
    """The 16 colours, in the roles' order, for a body colour and three
    accents."""
    dark = (0x1E, 0x16, 0x2C)
    return [(0, 0, 0), mix(body, dark, 0.72), body, mix(body, dark, 0.25), mix(body, (255, 255, 255), 0.4),
            (0xF8, 0xF5, 0xF0), (0xD6, 0xD0, 0xCC), (0x24, 0x1C, 0x2A), (0xF3, 0x9A, 0xB3),
            a, mix(a, dark, 0.25), b, mix(b, dark, 0.3), (0, 0, 0), c, mix(c, dark, 0.2)]


class Geometry:
    """Where a pose puts the figure's parts, in the cell's pixels."""

    def __init__(self, pose):
        self.pose = pose
        squash, dy = pose["squash"], pose["dy"]
        self.x = 96 + pose["dx"]
        self.dy = dy
        self.body = (self.x, 143 + squash / 2 + dy, 38 + squash * 0.6, 44 - squash / 2)
        self.top = 99 + squash + dy
        self.head = (self.x + pose["head_dx"] + pose["tilt"] * 0.8, 62 + squash + pose["head_dy"] + dy)
        self.face = self.head[0] + pose["face"]
        self.shoulders = ((self.x - 31, 114 + squash + dy), (self.x + 31, 114 + squash + dy))
        (lx, ly), (rx, ry) = pose["feet"]
        self.feet = ((self.x - 17 + lx, 186 + dy + ly), (self.x + 17 + rx, 186 + dy + ry))


class Figure:
    """The shared figure; a pet overrides the parts it draws otherwise."""
    arm_radius = 7
    hand = BODY
    feet_colour = WHITE

    def __init__(self, colours):
        self.colours = colours

    def draw(self, pose):
        cell = Cell()
        g = Geometry(pose)
        shadow = pose["shadow"]
        cell.ellipse(96 + pose["dx"] * 0.5, 191, 40 * shadow, 6 * shadow, SHADOW)
        self.back(cell, g)
        self.body(cell, g)
        self.feet(cell, g)
        if "laptop" in pose["extras"]:
            laptop(cell, g, pose["extras"]["laptop"])
        self.arms(cell, g)
        self.head(cell, g)
        self.face(cell, g)
        self.top(cell, g)
        extras(cell, g, pose["extras"])
        return cell

    def back(self, cell, g):
        pass

    def body(self, cell, g):
        cx, cy, rx, ry = g.body
        cell.ellipse(cx, cy, rx, ry, BODY, OUTLINE, shade=SHADE, light=LIGHT)
        cell.ellipse(cx, cy + 8, rx - 15, ry - 16, WHITE)

    def feet(self, cell, g):
        for x, y in g.feet:
            cell.ellipse(x, y, 15, 8, self.feet_colour, OUTLINE)

    def arms(self, cell, g):
        for side, (sx, sy), angle in zip((-1, 1), g.shoulders, g.pose["arms"]):
            hx, hy = arm_end(sx, sy, side, angle)
            cell.capsule(sx, sy, hx, hy, self.arm_radius, BODY, OUTLINE)
            cell.ellipse(hx, hy, 8.5, 8.5, self.hand, OUTLINE)

    def head(self, cell, g):
        cell.ellipse(*g.head, 40, 31, BODY, OUTLINE, shade=SHADE, light=LIGHT)

    def face(self, cell, g):
        pose = g.pose
        eye_y = g.head[1] + 2
        for side in (-1, 1):
            eye(cell, g.face + side * 15, eye_y, side, pose)
        if pose["eyes"] not in ("sad", "wide"):
            for side in (-1, 1):
                cell.ellipse(g.face + side * 25, g.head[1] + 12, 6, 3.5, BLUSH)
        self.mouth(cell, g.face, g.head[1] + 17, pose["mouth"])

    def mouth(self, cell, x, y, kind):
        mouth(cell, x, y, kind)

    def top(self, cell, g):
        pass


def arm_end(x, y, side, angle, length=28):
    return x + side * sin(radians(angle)) * length, y + cos(radians(angle)) * length


def eye(cell, x, y, side, pose, brow=OUTLINE, brow_radius=1.6):
    kind = pose["eyes"]
    lx, ly = pose["look"]
    if kind == "open" or kind == "sad":
        small = 1 if kind == "sad" else 0
        cell.ellipse(x + lx, y + ly + small, 6 - small, 8 - small, INK)
        cell.ellipse(x + lx - 2, y + ly - 3 + small, 2.2, 2.6, WHITE)
        cell.ellipse(x + lx + 2, y + ly + 3, 1, 1, WHITE)
    elif kind == "wide":
        cell.ellipse(x, y, 8, 9, WHITE, INK, width=1.5)
        cell.ellipse(x + lx, y + ly, 3, 3.5, INK)
    elif kind == "closed":
        cell.polyline(arc(x, y - 1, 6, 4, 10, 170), 1.5, INK)
    elif kind == "happy":
        cell.polyline(arc(x, y + 3, 6, 6, 190, 350), 1.8, INK)
    brows = pose["brows"]
    if brows == "up":
        cell.polyline(arc(x, y - 12, 6, 3, 200, 340, 6), brow_radius, brow)
    elif brows == "sad":
        cell.capsule(x - side * 6, y - 15, x + side * 6, y - 11, brow_radius, brow)
    elif brows == "focused":
        cell.capsule(x - side * 6, y - 10, x + side * 6, y - 14, brow_radius, brow)


def mouth(cell, x, y, kind):
    if kind == "smile":
        cell.polyline(arc(x, y - 2, 6, 4, 20, 160, 6), 1.5, INK)
    elif kind == "grin":
        cell.polygon(arc(x, y - 1, 8, 8, 0, 180), INK)
        cell.ellipse(x, y + 4, 4, 2.5, BLUSH)
    elif kind == "open":
        cell.ellipse(x, y + 1, 5, 5.5, INK)
        cell.ellipse(x, y + 4, 3, 1.8, BLUSH)
    elif kind == "o":
        cell.ellipse(x, y + 1, 3.5, 4, INK)
    elif kind == "flat":
        cell.capsule(x - 5, y + 1, x + 5, y + 1, 1.5, INK)
    elif kind == "sad":
        cell.polyline(arc(x, y + 5, 6, 4, 200, 340, 6), 1.5, INK)


def laptop(cell, g, stroke):
    """A laptop seen from behind its lid, on the figure's lap."""
    x, dy = g.x, g.dy
    cell.polygon([(x - 30, 128 + dy), (x + 30, 128 + dy), (x + 30, 166 + dy), (x - 30, 166 + dy)], WHITE_SHADE, OUTLINE)
    cell.ellipse(x, 146 + dy, 6, 6, LIGHT, OUTLINE, width=1.5)
    cell.polygon([(x - 38, 167 + dy), (x + 38, 167 + dy), (x + 32, 175 + dy), (x - 32, 175 + dy)], WHITE_SHADE, OUTLINE)
    # The glow of the screen over the lid's edge, moving as the keys go.
    cell.capsule(x - 24 + stroke * 9, 124 + dy, x - 18 + stroke * 9, 124 + dy, 1.2, WHITE)


def drop(cell, x, y, size):
    cell.polygon(arc(x, y + 3 * size, 4 * size, 4 * size, -30, 210, 8) + [(x, y - 5 * size)], WHITE, OUTLINE, width=2)


def extras(cell, g, given):
    hx, hy = g.head
    if given.get("sweat"):
        drop(cell, hx + 38, hy - 16, 1.0)
    if given.get("tear"):
        drop(cell, g.face - 16, hy + 14 + 6 * given["tear"], 0.5 + 0.5 * given["tear"])
    for number in range(given.get("zs", 0)):
        size = 5 + 2 * number
        x, y = hx + 36 + 13 * number, hy - 26 - 14 * number
        z = [(x - size, y - size), (x + size, y - size), (x - size, y + size), (x + size, y + size)]
        cell.polyline(z, 1.8, WHITE, OUTLINE, width=2)
    if given.get("dots"):
        bx, by = hx + 44, hy - 40
        cell.ellipse(hx + 26, hy - 20, 3, 3, WHITE, OUTLINE, width=2)
        cell.ellipse(hx + 33, hy - 28, 4.5, 4.5, WHITE, OUTLINE, width=2)
        cell.ellipse(bx, by, 22, 13, WHITE, OUTLINE, width=2.5)
        for number in range(given["dots"]):
            cell.ellipse(bx - 10 + 10 * number, by, 3, 3, INK)
    if "sparkles" in given:
        phase = given["sparkles"]
        spots = [(42, 44), (152, 38), (36, 112), (158, 104), (96, 12), (60, 150), (136, 150)]
        for number, (x, y) in enumerate(spots):
            grown = (number + phase) % 3
            if grown:
                cell.polygon(star(x, y + g.dy * 0.5, 4 + 3 * grown, 1.6 + grown * 0.6), WHITE, OUTLINE, width=2)


class Rabbit(Figure):
    def back(self, cell, g):
        hx, hy = g.head
        droop = g.pose["ears"]
        # Pricked up they stand near upright; drooping they hang beside the head.
        lean = max(2.0, 14 + 106 * droop)
        for side in (-1, 1):
            ax, ay = hx + side * (15 + 12 * max(0.0, droop)), hy - 22 + 8 * max(0.0, droop)
            cx, cy = ax + side * sin(radians(lean)) * 22, ay - cos(radians(lean)) * 22
            cell.ellipse(cx, cy, 10, 24, BODY, OUTLINE, angle=side * lean)
            cell.ellipse(cx, cy + 2, 4.5, 16, A, angle=side * lean)

    def mouth(self, cell, x, y, kind):
        cell.ellipse(x, y - 6, 3.5, 2.5, BLUSH)
        mouth(cell, x, y, kind)


class Penguin(Figure):
    """Penelope: a round pink bird with a yellow bow."""
    arm_radius = 8
    feet_colour = A

    def head(self, cell, g):
        super().head(cell, g)
        for side in (-1, 1):
            cell.ellipse(g.face + side * 12, g.head[1] + 5, 15, 16, WHITE)

    def mouth(self, cell, x, y, kind):
        if kind in ("grin", "open", "o"):
            cell.ellipse(x, y - 2, 5, 5, INK)
            cell.polygon([(x - 7, y - 7), (x + 7, y - 7), (x, y - 2)], A, OUTLINE, width=2)
            cell.polygon([(x - 5, y + 1), (x + 5, y + 1), (x, y + 5)], A_SHADE, OUTLINE, width=2)
        else:
            low = 2 if kind == "sad" else 0
            cell.polygon([(x - 7, y - 6 + low), (x + 7, y - 6 + low), (x, y + 3 + low)], A, OUTLINE, width=2)

    def top(self, cell, g):
        x, y = g.head[0] + 20, g.head[1] - 28
        cell.polygon([(x - 15, y - 9), (x - 15, y + 9), (x, y)], B, OUTLINE, width=2.5)
        cell.polygon([(x + 15, y - 9), (x + 15, y + 9), (x, y)], B, OUTLINE, width=2.5)
        cell.ellipse(x, y, 4.5, 4.5, B_SHADE, OUTLINE, width=2)


class Wizard(Figure):
    """Merlin: a blue robe and a pointed hat with stars, a white beard."""
    arm_radius = 9
    hand = C
    feet_colour = B

    def body(self, cell, g):
        cx, cy, rx, ry = g.body
        top, bottom = g.top, 186 + g.dy
        skirt = [(cx - 26, top + 16), (cx + 26, top + 16), (cx + 46, bottom), (cx - 46, bottom)]
        # Both outlines first: the robe is one shape.
        cell.ellipse(cx, cy - 10, rx - 1, ry - 5, OUTLINE)
        cell.polygon(skirt, OUTLINE, OUTLINE)
        cell.ellipse(cx, cy - 10, rx - 4, ry - 8, BODY, shade=SHADE, light=LIGHT)
        cell.polygon(skirt, BODY)
        cell.polygon([(cx + 18, top + 30), (cx + 26, top + 30), (cx + 44, bottom - 2), (cx + 30, bottom - 2)], SHADE)
        cell.capsule(cx - 43, bottom - 3, cx + 43, bottom - 3, 2.5, A)
        cell.polygon(star(cx - 20, cy + 18, 7, 2.5), A)
        cell.polygon(star(cx + 16, cy + 34, 5, 2), A)

    def feet(self, cell, g):
        pass

    def back(self, cell, g):
        for x, y in g.feet:
            cell.ellipse(x, y + 1, 14, 7, B, OUTLINE)

    def head(self, cell, g):
        cell.ellipse(*g.head, 38, 31, C, OUTLINE, shade=C_SHADE)

    def face(self, cell, g):
        pose = g.pose
        hx, hy = g.head
        for side in (-1, 1):
            eye(cell, g.face + side * 14, hy + 1, side, dict(pose, brows="none"))
            lift = {"up": -3, "sad": 0, "focused": 2}.get(pose["brows"], 0)
            tilt = {"sad": 3, "focused": -3}.get(pose["brows"], 0)
            inner, outer = (g.face + side * 6, hy - 10 + lift - tilt), (g.face + side * 20, hy - 10 + lift + tilt)
            cell.capsule(*inner, *outer, 3, WHITE, OUTLINE, width=1.5)
        beard = arc(g.face, hy + 9, 25, 27, 180, 0, 12)
        cell.polygon(beard, WHITE, OUTLINE, width=2)
        cell.polyline([(g.face - 9, hy + 22), (g.face - 6, hy + 29)], 1, WHITE_SHADE)
        cell.polyline([(g.face + 9, hy + 22), (g.face + 6, hy + 29)], 1, WHITE_SHADE)
        mouth(cell, g.face, hy + 20, pose["mouth"])
        for side in (-1, 1):
            cell.ellipse(g.face + side * 7, hy + 13, 8, 4, WHITE, OUTLINE, width=1.5)
        cell.ellipse(g.face, hy + 9, 3.5, 3, C_SHADE)

    def top(self, cell, g):
        hx, hy = g.head
        cone = [(hx - 32, hy - 20), (hx + 32, hy - 20), (hx + 14, hy - 42), (hx + 32, hy - 50), (hx + 2, hy - 56),
                (hx - 14, hy - 40)]
        cell.polygon(cone, BODY, OUTLINE)
        cell.polygon([(hx + 8, hy - 22), (hx + 30, hy - 22), (hx + 12, hy - 41)], SHADE)
        cell.polygon(star(hx - 4, hy - 32, 6, 2.2), A)
        cell.ellipse(hx, hy - 19, 50, 8, BODY, OUTLINE, shade=SHADE)


class Butler(Figure):
    """Jeeves: a green tailcoat, a bow tie, white gloves, hair kept neat."""
    hand = WHITE
    feet_colour = INK

    def back(self, cell, g):
        for side in (-1, 1):
            cell.ellipse(g.head[0] + side * 39, g.head[1] + 3, 7, 8, C, OUTLINE)

    def body(self, cell, g):
        cx, cy, rx, ry = g.body
        top = g.top
        cell.ellipse(cx, cy, rx, ry, BODY, OUTLINE, shade=SHADE, light=LIGHT)
        for side in (-1, 1):
            cell.polygon([(cx + side * 16, top), (cx + side * 5, top), (cx + side * 1, top + 28)], SHADE)
        cell.polygon([(cx - 5, top - 1), (cx + 5, top - 1), (cx, top + 2)], WHITE)
        for y in (cy - 14, cy + 2):
            cell.ellipse(cx, y, 3, 3, A, OUTLINE, width=1.5)

    def head(self, cell, g):
        hx, hy = g.head
        cell.ellipse(hx, hy, 40, 31, C, OUTLINE, shade=C_SHADE)
        # The hair follows the head's own curve down to a hairline that
        # dips at the temples, inside the head's outline.
        for y in range(round(hy - 31), round(hy - 3)):
            v = (y - hy) / 31
            half = 40 * max(0.0, 1 - v * v) ** 0.5
            for x in range(round(hx - half), round(hx + half) + 1):
                if y < hy - 14 + 12 * ((x - hx) / 40) ** 4 and 0 <= x < 192 and 0 <= y < 208:
                    cell.pixels[y * 192 + x] = B
        cell.polyline([(hx - 10, hy - 30), (hx - 12, hy - 22), (hx - 18, hy - 15)], 1.5, B_SHADE)
        cell.polyline(arc(hx + 8, hy - 22, 16, 6, 200, 320, 6), 1.2, B_SHADE)

    def mouth(self, cell, x, y, kind):
        for side in (-1, 1):
            cell.ellipse(x + side * 5, y - 4, 5, 2.2, B)
        mouth(cell, x, y + 1, kind)

    def top(self, cell, g):
        x, y = g.x, g.top - 5
        for side in (-1, 1):
            cell.polygon([(x, y), (x + side * 12, y - 5), (x + side * 12, y + 5)], INK, OUTLINE, width=2)
        cell.ellipse(x, y, 3, 3, INK)


class Clip(Figure):
    """Clippy: a bent wire with big eyes and heavy brows."""
    # The wire's path, before a pose moves it: the inner leg at the middle.
    PATH = ([(96, 76), (96, 150)] + arc(109, 150, 13, 13, 180, 0, 8) + [(122, 44)] + arc(97, 44, 25, 25, 0, -180, 12)
            + [(72, 150)] + arc(109, 150, 37, 37, 180, 0, 14) + [(146, 84)])

    def place(self, g, x, y):
        pose = g.pose
        turn = radians(pose["tilt"] * 2.5)
        scale = 1 - pose["squash"] / 100
        x, y = x - 104, (y - 190) * scale
        return 104 + x * cos(turn) - y * sin(turn) + pose["dx"], 190 + x * sin(turn) + y * cos(turn) + pose["dy"]

    def draw(self, pose):
        cell = Cell()
        g = Geometry(pose)
        shadow = pose["shadow"]
        cell.ellipse(104 + pose["dx"] * 0.5, 191, 38 * shadow, 6 * shadow, SHADOW)
        wire = [self.place(g, x, y) for x, y in self.PATH]
        cell.polyline(wire, 5, BODY, OUTLINE, width=2.5)
        cell.polyline([(x + 3, y + 1) for x, y in wire], 1.5, SHADE)
        cell.polyline([(x - 3, y - 1) for x, y in wire], 1.2, LIGHT)
        if "laptop" in pose["extras"]:
            laptop(cell, g, pose["extras"]["laptop"])
        face = pose["face"]
        for side, (x, y) in zip((-1, 1), ((84, 60), (112, 60))):
            ex, ey = self.place(g, x + face, y + pose["head_dy"])
            clip_eye(cell, ex, ey, side, pose)
        hx, hy = self.place(g, 98, 62)
        extras(cell, _Head(g, hx, hy), pose["extras"])
        return cell


class _Head:
    """The geometry the extras read, with the head where Clippy's eyes are."""

    def __init__(self, g, x, y):
        self.head, self.face, self.dy, self.x = (x, y), x + g.pose["face"], g.dy, g.x


def clip_eye(cell, x, y, side, pose):
    kind = pose["eyes"]
    lx, ly = pose["look"]
    if kind in ("open", "sad", "wide"):
        cell.ellipse(x, y, 12, 14, WHITE, INK, width=2.5)
        size = 4 if kind == "wide" else 6
        cell.ellipse(x + lx * 1.2, y + 2 + ly + (2 if kind == "sad" else 0), size, size + 0.5, INK)
        cell.ellipse(x + lx * 1.2 - 1.5, y + ly, 1.4, 1.4, WHITE)
    elif kind == "closed":
        cell.polyline(arc(x, y, 8, 5, 10, 170), 2.2, INK)
    elif kind == "happy":
        cell.polyline(arc(x, y + 4, 8, 8, 190, 350), 2.4, INK)
    # Glad eyes under raised brows: lowered brows over them read as a frown.
    brows = "up" if kind == "happy" else pose["brows"]
    lift = {"up": -5, "sad": 0, "focused": 3}.get(brows, -1)
    tilt = {"sad": 4, "focused": -4}.get(brows, 1)
    cell.capsule(x - side * 10, y - 21 + lift - tilt, x + side * 10, y - 21 + lift + tilt, 3.5, INK)


FIGURES = {"rabbit": Rabbit, "penguin": Penguin, "wizard": Wizard, "clip": Clip, "butler": Butler}
