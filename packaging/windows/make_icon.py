#!/usr/bin/env python3
"""Makes the Windows programs' icon from packaging/ovantra.svg:

    make_icon.py SVG ICO

Each size is drawn from the SVG by rsvg-convert (librsvg2-bin), so that the small ones are drawn
for their size rather than scaled down from the large one, and stored as PNG inside the ICO, as
Windows Vista and later read icons."""

import struct
import subprocess
import sys

SIZES = (16, 20, 24, 32, 40, 48, 64, 256)


def draw(svg, size):
    # An argument list, never a shell line: the file names are passed as they are.
    return subprocess.run(["rsvg-convert", "--width", str(size), "--height", str(size), "--format", "png", svg],
                          check=True, capture_output=True).stdout


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_icon.py SVG ICO")
    svg, ico = sys.argv[1], sys.argv[2]
    images = [(size, draw(svg, size)) for size in SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))  # reserved, type 1 = icon, count
    offset = len(header) + 16 * len(images)
    directory = b""
    for size, png in images:
        # Width and height 0 stand for 256; no palette; 1 plane; 32 bits a pixel.
        side = 0 if size == 256 else size
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    with open(ico, "wb") as out:
        out.write(header + directory + b"".join(png for _, png in images))


if __name__ == "__main__":
    main()
