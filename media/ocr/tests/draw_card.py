"""Draws a white card with one line of black text for the recognition tests.

    draw_card.py OUT.png [TEXT]

Without TEXT the card is blank. The text is set large in DejaVu Sans where
the system has it, else in the imaging library's own font, drawn small and
scaled up without smoothing so its strokes stay sharp.
"""
import os
import sys

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def draw(out, text):
    card = Image.new("RGB", (640, 160), "white")
    if text and os.path.exists(FONT):
        ImageDraw.Draw(card).text((30, 40), text, fill="black", font=ImageFont.truetype(FONT, 64))
    elif text:
        small = Image.new("RGB", (160, 40), "white")
        ImageDraw.Draw(small).text((8, 12), text, fill="black", font=ImageFont.load_default())
        card = small.resize((640, 160), Image.NEAREST)
    card.save(out, "PNG")


if __name__ == "__main__":
    draw(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "")
