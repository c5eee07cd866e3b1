#!/usr/bin/env python3
"""Draws the application icons (a red Z in a ring on the dark background) as PNG files."""
import struct
import zlib

BG = (0x0A, 0x0A, 0x0F)
ACCENT = (0xCC, 0x1A, 0x1D)


def pixel(x, y):
    # Coordinates in [0, 1); 4x4 supersampling is done by the caller.
    cx, cy = x - 0.5, y - 0.5
    r = (cx * cx + cy * cy) ** 0.5
    if r > 0.5:
        return None
    if 0.40 <= r <= 0.46:
        return ACCENT
    # The Z: top bar, bottom bar and the diagonal between them.
    if 0.27 <= x <= 0.73 and (0.27 <= y <= 0.35 or 0.65 <= y <= 0.73):
        return ACCENT
    if 0.27 <= y <= 0.73:
        t = (y - 0.27) / 0.46
        dx = 0.73 - t * 0.46
        if abs(x - dx) <= 0.06 and 0.27 <= x <= 0.73:
            return ACCENT
    return BG


def png(size):
    rows = []
    n = 4
    for j in range(size):
        row = bytearray([0])
        for i in range(size):
            acc = [0, 0, 0, 0]
            for sj in range(n):
                for si in range(n):
                    c = pixel((i + (si + 0.5) / n) / size, (j + (sj + 0.5) / n) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            cover = acc[3] // 255
            if cover == 0:
                row += bytes(4)
            else:
                row += bytes([acc[0] // cover, acc[1] // cover, acc[2] // cover, acc[3] // (n * n)])
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")


for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256), ("icon.png", 512)):
    with open(name, "wb") as f:
        f.write(png(size))
