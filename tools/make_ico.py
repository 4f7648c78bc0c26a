#!/usr/bin/env python3
"""Packs square PNG images into one Windows icon file (PNG-compressed entries, read by Windows
Vista and later).

    tools/make_ico.py OUT.ico IMAGE.png...
"""
import struct
import sys


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG file")
    return struct.unpack(">II", data[16:24])


def main() -> int:
    out, inputs = sys.argv[1], sys.argv[2:]
    images = [open(name, "rb").read() for name in inputs]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory, bodies = b"", b""
    for data in images:
        width, height = png_size(data)
        if width > 256 or height > 256:
            raise ValueError(f"icon images are at most 256 pixels wide: {width}x{height}")
        # 256 is written as 0; 32 bits per pixel; one plane.
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data),
                                 offset + len(bodies))
        bodies += data
    with open(out, "wb") as f:
        f.write(header + directory + bodies)
    return 0


if __name__ == "__main__":
    sys.exit(main())
