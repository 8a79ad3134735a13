"""The built-in pets' poses: for each animation of the pet format, in the
sheet's row order, the pose of every frame it plays. A pose says where the
figure is and how it holds itself; each pet draws it its own way
(pet_characters.py).

A pose's fields (all optional, see BASE):
  dx, dy        the whole figure's offset, in the cell's pixels
  squash        how far the body gives from the top (negative: stretches),
                the head riding on it
  head_dx/dy    the head's own offset
  face          where the face turns, sideways
  look          the pupils' offset
  eyes          open, wide, closed (asleep), happy (^ ^), sad
  brows         none, up, sad, focused
  mouth         smile, grin, open, o, flat, sad, none
  arms          (left, right) in degrees from hanging down: 90 out to the
                side, 180 straight up, negative across the body
  feet          ((dx, dy), (dx, dy)) of the left and right foot
  shadow        the ground shadow's size, 1 when standing
  ears          0 as they are, 1 drooping, negative pricked up
  tilt          the figure leaning, in degrees (positive to the right)
  extras        zs (how many), dots (how many), sparkles (which),
                tear (how large), sweat, laptop (which key stroke)

The rows of the sheet; "running-left" is "running-right" mirrored."""
import math

ROWS = ["idle", "running-right", "running-left", "waving", "jumping", "failed", "waiting", "running", "review",
        "sleeping", "held"]

BASE = {"dx": 0, "dy": 0, "squash": 0, "head_dx": 0, "head_dy": 0, "face": 0, "look": (0, 0), "eyes": "open",
        "brows": "none", "mouth": "smile", "arms": (14, 14), "feet": ((0, 0), (0, 0)), "shadow": 1.0, "ears": 0,
        "tilt": 0, "extras": {}}


def pose(**given):
    made = dict(BASE)
    made.update(given)
    return made


def idle():
    # A slow breath, and a blink in the middle of it.
    breath = [0, 0.5, 1, 1, 0.5, 0]
    return [pose(squash=b, arms=(14 + 3 * b, 14 + 3 * b), eyes="closed" if frame == 3 else "open")
            for frame, b in enumerate(breath)]


def running_right():
    frames = []
    for frame in range(8):
        t = 2 * math.pi * frame / 8
        swing = math.sin(t)
        frames.append(pose(dy=-abs(swing) * 5, head_dx=3, face=9, look=(2, 0), mouth="open", tilt=4,
                           arms=(40 + 30 * swing, 40 - 30 * swing), ears=-0.3,
                           feet=((10 * swing, -max(0.0, swing) * 8), (-10 * swing, -max(0.0, -swing) * 8))))
    return frames


def waving():
    return [pose(arms=(14, angle), eyes="happy", mouth="grin", head_dx=-1, tilt=tilt, ears=-0.3)
            for angle, tilt in ((140, -2), (170, 0), (140, 2), (115, 0))]


def jumping():
    steps = [  # crouch, launch, top, fall, land
        dict(squash=6, arms=(50, 50), eyes="happy", mouth="smile"),
        dict(dy=-6, squash=-3, arms=(165, 165), mouth="open", feet=((0, -2), (0, -2)), ears=-0.5),
        dict(dy=-11, squash=-1, arms=(175, 175), eyes="happy", mouth="grin", feet=((-4, -7), (4, -7)), ears=-0.6),
        dict(dy=-6, squash=-2, arms=(120, 120), mouth="open", feet=((0, -3), (0, -3)), ears=-0.3),
        dict(squash=4, arms=(60, 60), eyes="happy", mouth="grin"),
    ]
    return [pose(shadow=1 + step.get("dy", 0) / 24, **step) for step in steps]


def failed():
    frames = [pose(eyes="wide", brows="up", mouth="o", arms=(60, 60), squash=-1),
              pose(eyes="wide", brows="up", mouth="o", arms=(70, 70), squash=-2, dy=-2),
              pose(eyes="sad", brows="sad", mouth="sad", arms=(30, 30), extras={"sweat": True})]
    for step in range(5):
        slump = step + 1
        frames.append(pose(eyes="sad", brows="sad", mouth="sad", arms=(8, 8), squash=min(4, slump), head_dy=min(3, slump),
                           look=(0, 2), ears=min(1.0, 0.3 + 0.2 * slump), tilt=-min(3, slump),
                           extras={"tear": min(1.0, 0.25 * step + 0.25)}))
    return frames


def waiting():
    looks = [-3, -4, 0, 4, 4, 0]
    return [pose(look=(look, -1), brows="up", mouth="flat", head_dx=look / 2, arms=(-20, 25),
                 feet=((0, 0), (0, -3 if frame % 2 else 0)), extras={"dots": 1 + frame % 3})
            for frame, look in enumerate(looks)]


def working():
    # At a laptop: the hands come down on its top edge in turn.
    frames = []
    for frame in range(6):
        left, right = (-38, -30) if frame % 2 == 0 else (-30, -38)
        frames.append(pose(look=(0, 3), brows="focused", mouth="flat", arms=(left, right), head_dy=frame % 2 * 0.5,
                           extras={"laptop": frame, "sweat": frame in (2, 3)}))
    return frames


def review():
    hops = [0, -5, -8, -5, 0, 0]
    arms = [(60, 60), (150, 150), (170, 170), (155, 155), (100, 100), (14, 160)]
    return [pose(dy=hop, arms=arm, eyes="happy", mouth="grin", shadow=1 + hop / 24, ears=-0.4,
                 extras={"sparkles": frame}) for frame, (hop, arm) in enumerate(zip(hops, arms))]


def sleeping():
    return [pose(eyes="closed", mouth="o" if frame % 2 else "flat", squash=2 + frame % 2, head_dy=3, arms=(8, 8),
                 ears=0.8, tilt=2, extras={"zs": 1 + frame // 2}) for frame in range(6)]


def held():
    # Lifted and swinging a little: the feet hang, the arms go out.
    sways = [-3, 0, 3, 0]
    return [pose(dx=sway, dy=-8, squash=-4, eyes="wide", brows="up", mouth="o", arms=(60, 60), shadow=0.6,
                 tilt=sway, feet=((-3 - sway, 6), (3 - sway, 6)), extras={"sweat": True}) for sway in sways]


def row_poses(name):
    """The frames' poses of the animation named; None for the mirrored row."""
    return {"idle": idle, "running-right": running_right, "running-left": lambda: None, "waving": waving,
            "jumping": jumping, "failed": failed, "waiting": waiting, "running": working, "review": review,
            "sleeping": sleeping, "held": held}[name]()
