#!/usr/bin/env python3
"""Draws the key-press prompt's picture (a token with its key and a
countdown ring) as a 24-bit BMP. Run it to regenerate Ex-6B.bmp."""
import math
import struct
import sys

W, H = 96, 96


def pixel(x, y):
    bg = (245, 247, 250)
    cx, cy = 48, 40
    # countdown ring: three quarters drawn
    r = math.hypot(x - cx, y - cy)
    ang = (math.degrees(math.atan2(y - cy, x - cx)) + 450) % 360
    if 26 <= r <= 32 and ang <= 270:
        return (30, 120, 215)
    if 26 <= r <= 32:
        return (205, 215, 228)
    # the token's key in the middle
    if r <= 14:
        return (220, 60, 50) if r <= 11 else (120, 30, 25)
    # token body below the ring
    if 22 <= x <= 74 and 76 <= y <= 90:
        if 24 <= x <= 72 and 78 <= y <= 88:
            return (60, 66, 80)
        return (30, 33, 40)
    return bg


def main(path):
    row = (W * 3 + 3) & ~3
    data = bytearray()
    for y in range(H - 1, -1, -1):
        line = bytearray()
        for x in range(W):
            r, g, b = pixel(x, y)
            line += bytes((b, g, r))
        line += b"\0" * (row - W * 3)
        data += line
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "Ex-6B.bmp")
