#!/usr/bin/env python3
"""Draws the launcher's icon, a bramble berry on a leaf, into launcher.ico.

The icon holds 16, 32 and 48 pixel images at 32 bits per pixel. The .ico is
committed, so a build needs only this script's output, not the script.
"""

import math
import struct
from pathlib import Path

SIZES = (16, 32, 48)
LEAF = (60, 140, 60)
BERRY = (90, 30, 110)
SHINE = (200, 150, 220)


def pixel(x, y):
    """The colour (r, g, b, a) at a point of the unit square, y downwards."""
    # A leaf: the overlap of two circles, tilted across the square.
    u, v = (x - y) / math.sqrt(2), (x + y - 1) / math.sqrt(2)
    in_leaf = (u - 0.25) ** 2 + v ** 2 < 0.45 ** 2 and (u + 0.25) ** 2 + v ** 2 < 0.45 ** 2
    # The berry: a cluster of drupelets.
    for cx, cy in ((0.42, 0.40), (0.60, 0.42), (0.50, 0.56), (0.36, 0.58), (0.64, 0.60),
                   (0.50, 0.72)):
        d = math.hypot(x - cx, y - cy)
        if d < 0.11:
            return (*(SHINE if math.hypot(x - cx + 0.04, y - cy + 0.04) < 0.03 else BERRY), 255)
    return (*LEAF, 255) if in_leaf else (0, 0, 0, 0)


def image(size):
    """One icon image: a BITMAPINFOHEADER, BGRA rows bottom-up, an AND mask."""
    rows = []
    for row in reversed(range(size)):
        for column in range(size):
            r, g, b, a = pixel((column + 0.5) / size, (row + 0.5) / size)
            rows.append(struct.pack("BBBB", b, g, r, a))
    mask_row = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + bytes(mask_row * size)


def icon():
    images = [image(size) for size in SIZES]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, body in zip(SIZES, images):
        data += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(body), offset)
        offset += len(body)
    return data + b"".join(images)


if __name__ == "__main__":
    (Path(__file__).parent / "launcher.ico").write_bytes(icon())
