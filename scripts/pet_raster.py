"""A small raster of palette indices for drawing the built-in pets: one
sprite cell, filled with shapes (ellipses, thick lines, polygons) in whole
pixels and without blending, so a sheet keeps a palette of 16 colours and
compresses well. The pet window shows a cell at half its size, which
smooths the edges.

A shape given an outline colour is first drawn grown by the outline's
width in that colour, then in its own: parts drawn later overlap earlier
ones with their outline, as a drawn character's do."""
import math

WIDTH = 192
HEIGHT = 208
OUTLINE = 3


class Cell:
    def __init__(self):
        self.pixels = bytearray(WIDTH * HEIGHT)

    def rows(self):
        return [self.pixels[y * WIDTH:(y + 1) * WIDTH] for y in range(HEIGHT)]

    def mirrored(self):
        flipped = Cell()
        for y in range(HEIGHT):
            row = self.pixels[y * WIDTH:(y + 1) * WIDTH]
            row.reverse()
            flipped.pixels[y * WIDTH:(y + 1) * WIDTH] = row
        return flipped

    def span(self, y, left, right, colour):
        if not 0 <= y < HEIGHT:
            return
        left = max(0, math.ceil(left))
        right = min(WIDTH - 1, math.floor(right))
        if left <= right:
            start = y * WIDTH
            self.pixels[start + left:start + right + 1] = bytes((colour,)) * (right - left + 1)

    def ellipse(self, cx, cy, rx, ry, colour, outline=None, width=OUTLINE, angle=0.0, shade=None, light=None):
        """An ellipse, turned by `angle` degrees; with `shade` its lower
        right crescent and with `light` a spot at its upper left, as lit
        from the upper left."""
        if outline is not None:
            self.ellipse(cx, cy, rx + width, ry + width, outline, angle=angle)
        if rx <= 0 or ry <= 0:
            return
        if angle == 0 and shade is None and light is None:
            for y in range(math.floor(cy - ry), math.ceil(cy + ry) + 1):
                v = (y - cy) / ry
                if v * v <= 1:
                    half = rx * math.sqrt(1 - v * v)
                    self.span(y, cx - half, cx + half, colour)
            return
        cos, sin = math.cos(math.radians(angle)), math.sin(math.radians(angle))
        reach = max(rx, ry)
        pixels = self.pixels
        for y in range(max(0, math.floor(cy - reach)), min(HEIGHT, math.ceil(cy + reach) + 1)):
            dy = y - cy
            base = y * WIDTH
            for x in range(max(0, math.floor(cx - reach)), min(WIDTH, math.ceil(cx + reach) + 1)):
                dx = x - cx
                u = (dx * cos + dy * sin) / rx
                v = (dy * cos - dx * sin) / ry
                if u * u + v * v > 1:
                    continue
                # Lit along the screen's axes, whatever the turn.
                su, sv = dx / rx, dy / ry
                if shade is not None and (su + 0.3) ** 2 + (sv + 0.4) ** 2 > 1.69:
                    pixels[base + x] = shade
                elif light is not None and (su + 0.4) ** 2 + (sv + 0.5) ** 2 < 0.05:
                    pixels[base + x] = light
                else:
                    pixels[base + x] = colour

    def capsule(self, x0, y0, x1, y1, radius, colour, outline=None, width=OUTLINE):
        """A line of `radius` from (x0, y0) to (x1, y1) with round ends."""
        if outline is not None:
            self.capsule(x0, y0, x1, y1, radius + width, outline)
        dx, dy = x1 - x0, y1 - y0
        length = dx * dx + dy * dy
        limit = radius * radius
        pixels = self.pixels
        for y in range(max(0, math.floor(min(y0, y1) - radius)), min(HEIGHT, math.ceil(max(y0, y1) + radius) + 1)):
            base = y * WIDTH
            for x in range(max(0, math.floor(min(x0, x1) - radius)), min(WIDTH, math.ceil(max(x0, x1) + radius) + 1)):
                t = 0.0 if length == 0 else max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length))
                ex, ey = x - (x0 + t * dx), y - (y0 + t * dy)
                if ex * ex + ey * ey <= limit:
                    pixels[base + x] = colour

    def polyline(self, points, radius, colour, outline=None, width=OUTLINE):
        """A stroke through `points`; its outline first under all of it, so
        its joints show none."""
        if outline is not None:
            self.polyline(points, radius + width, outline)
        for (x0, y0), (x1, y1) in zip(points, points[1:]):
            self.capsule(x0, y0, x1, y1, radius, colour)
        if len(points) == 1:
            self.capsule(*points[0], *points[0], radius, colour)

    def polygon(self, points, colour, outline=None, width=OUTLINE):
        """A filled polygon (even-odd), its outline a stroke around it."""
        if outline is not None:
            self.polyline(points + points[:1], width, outline)
        top = max(0, math.floor(min(y for _x, y in points)))
        bottom = min(HEIGHT - 1, math.ceil(max(y for _x, y in points)))
        edges = list(zip(points, points[1:] + points[:1]))
        for y in range(top, bottom + 1):
            crossings = sorted(x0 + (y - y0) * (x1 - x0) / (y1 - y0)
                               for (x0, y0), (x1, y1) in edges if (y0 <= y < y1) or (y1 <= y < y0))
            for left, right in zip(crossings[::2], crossings[1::2]):
                self.span(y, left, right, colour)


def arc(cx, cy, rx, ry, start, end, steps=10):
    """Points on an ellipse's arc from `start` to `end` degrees (0 is to
    the right, 90 down)."""
    return [(cx + rx * math.cos(math.radians(start + (end - start) * i / steps)),
             cy + ry * math.sin(math.radians(start + (end - start) * i / steps))) for i in range(steps + 1)]


def star(cx, cy, outer, inner, points=4, turn=0.0):
    """The corners of a star of `points` points."""
    corners = []
    for i in range(points * 2):
        radius = outer if i % 2 == 0 else inner
        angle = math.radians(turn + i * 180 / points - 90)
        corners.append((cx + radius * math.cos(angle), cy + radius * math.sin(angle)))
    return corners
