#!/usr/bin/env python3
"""Builds the window-kit test archives: make_fixtures.py <fixtures dir> <out dir>.

kit.zip       the fixture skins with solid-colour images of known sizes
badxml.zip    a message-box skin whose XML is cut off
missing.zip   images only, no message-box skin
"""
import os
import struct
import sys
import zipfile
import zlib


def png(width, height, rgba):
    raw = b"".join(b"\x00" + bytes(rgba) * width for _ in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


IMAGES = {
    "img/bg.png": (200, 100, (255, 255, 0, 255)),
    "img/red.png": (20, 10, (255, 0, 0, 255)),
    "img/green.png": (10, 10, (0, 255, 0, 255)),
    "img/blue.png": (30, 6, (0, 0, 255, 255)),
    "img/track.png": (100, 4, (128, 128, 128, 255)),
    "img/fill.png": (100, 4, (0, 0, 255, 255)),
}


def main():
    src, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with zipfile.ZipFile(os.path.join(out, "kit.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for name in sorted(os.listdir(src)):
            if name.endswith(".xml"):
                with open(os.path.join(src, name), "rb") as f:
                    z.writestr(name, f.read())
        for name, (w, h, rgba) in IMAGES.items():
            z.writestr(name, png(w, h, rgba))
    with zipfile.ZipFile(os.path.join(out, "badxml.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("velmoro_install_messagebox.xml", '<Window size="464,220"><VerticalLayout><Label name="x">')
        z.writestr("img/bkg_message.png", png(464, 220, (255, 255, 255, 255)))
    with zipfile.ZipFile(os.path.join(out, "missing.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("img/bkg_message.png", png(464, 220, (255, 255, 255, 255)))


if __name__ == "__main__":
    main()
