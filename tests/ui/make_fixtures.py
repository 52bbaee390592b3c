#!/usr/bin/env python3
"""Builds the window-kit test archives: make_fixtures.py <fixtures dir> <out dir>.

kit.zip       the fixture skins with solid-colour images of known sizes
badxml.zip    a message-box skin whose XML is cut off
missing.zip   images only, no message-box skin
pictures/     PNGs with compressed ancillary chunks (see pictures() below)
"""
import os
import struct
import sys
import zipfile
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, rgba, before_idat=b"", after_idat=b""):
    raw = b"".join(b"\x00" + bytes(rgba) * width for _ in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + before_idat + chunk(b"IDAT", zlib.compress(raw)) +
            after_idat + chunk(b"IEND", b""))


# The 32 x 32 pictures of pictures/ are one colour: RGBA (0x20, 0x40, 0x60, 0xff).
PICTURE_RGBA = (0x20, 0x40, 0x60, 0xFF)
# What a decoder may take from one compressed chunk: libpng stops at about 8 MB.
BOMB = zlib.compress(b"\x00" * (8 << 20), 9)


def icc_bomb():
    """An ICC profile header libpng takes (an RGB display profile of almost 8 MB, no
    tags), the rest zeros, deflated: a decoder inflates all of it before it can check it."""
    length = 7_999_488
    header = bytearray(132)
    struct.pack_into(">I", header, 0, length)
    struct.pack_into(">I", header, 8, 0x02100000)
    header[12:24] = b"mntrRGB XYZ "
    header[36:40] = b"acsp"
    struct.pack_into(">III", header, 68, 0xF6D6, 0x10000, 0xD32D)  # D50
    return zlib.compress(bytes(header) + b"\x00" * (length - 132), 9)


BOMB_CHUNKS = {
    "ztxt": lambda: chunk(b"zTXt", b"Comment\x00\x00" + BOMB),
    # keyword, compressed, deflate, no language, no translated keyword
    "itxt": lambda: chunk(b"iTXt", b"Comment\x00\x01\x00\x00\x00" + BOMB),
    "iccp": lambda: chunk(b"iCCP", b"display\x00\x00" + icc_bomb()),
}


def pictures(out):
    """<form>_before.png, <form>_after.png: four chunks of the form (zTXt, iTXt with its
    compression flag, iCCP) before or after the pixel data, each inflating to about 8 MB;
    large.png: about 1 MB holding 118 zTXt chunks of 8 MiB of zeros each; small_text.png:
    a picture with a small zTXt and a tEXt, as encoders write them."""
    os.makedirs(out, exist_ok=True)

    def write(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    for form, make in BOMB_CHUNKS.items():
        write(form + "_before.png", png(32, 32, PICTURE_RGBA, before_idat=make() * 4))
        write(form + "_after.png", png(32, 32, PICTURE_RGBA, after_idat=make() * 4))
    write("large.png", png(32, 32, PICTURE_RGBA, after_idat=BOMB_CHUNKS["ztxt"]() * 118))
    small = chunk(b"tEXt", b"Software\x00hand-made") + chunk(b"zTXt", b"Comment\x00\x00" + zlib.compress(b"a test picture"))
    write("small_text.png", png(32, 32, PICTURE_RGBA, before_idat=small))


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
    pictures(os.path.join(out, "pictures"))


if __name__ == "__main__":
    main()
