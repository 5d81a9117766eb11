"""Pillow's resampling and luma conversion of raw rasters, for byte-for-byte comparison.

Usage: resample_reference.py JOBS

JOBS holds one job per line, fields separated by single spaces:
  resize SRC MODE WIDTH HEIGHT LEFT TOP RIGHT BOTTOM FILTER OUT_WIDTH OUT_HEIGHT DEST
  luma SRC WIDTH HEIGHT DEST
SRC holds WIDTH x HEIGHT pixels of MODE ("L" or "RGB"), rows top first, no padding. resize
crops the box (left and top inclusive, right and bottom exclusive), then calls
Image.resize((OUT_WIDTH, OUT_HEIGHT), FILTER) with FILTER "lanczos" or "bicubic" and default
arguments otherwise; luma is Image.convert("L") of an RGB raster. The result's raw bytes are
written to DEST.
"""
import sys

from PIL import Image

FILTERS = {"lanczos": Image.LANCZOS, "bicubic": Image.BICUBIC}


def load(path, mode, width, height):
    with open(path, "rb") as f:
        return Image.frombytes(mode, (width, height), f.read())


def main():
    with open(sys.argv[1]) as f:
        jobs = [line.split(" ") for line in f.read().splitlines() if line]
    cache = {}
    for job in jobs:
        if job[0] == "resize":
            src, mode, w, h, left, top, right, bottom, filt, ow, oh, dest = job[1:]
            key = (src, mode)
            if key not in cache:
                cache.clear()  # one source at a time keeps memory small
                cache[key] = load(src, mode, int(w), int(h))
            img = cache[key]
            box = (int(left), int(top), int(right), int(bottom))
            if box != (0, 0, img.width, img.height):
                img = img.crop(box)
            out = img.resize((int(ow), int(oh)), FILTERS[filt])
        elif job[0] == "luma":
            src, w, h, dest = job[1:]
            out = load(src, "RGB", int(w), int(h)).convert("L")
        else:
            raise SystemExit("unknown job " + job[0])
        with open(dest, "wb") as f:
            f.write(out.tobytes())


if __name__ == "__main__":
    main()
