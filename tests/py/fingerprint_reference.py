"""Fingerprint records computed independently with Pillow and numpy, by the documented formulas.

Usage: fingerprint_reference.py IMAGE... ; prints one JSON object per line:
{"phash": ..., "dhash": ..., "ahash": ..., "width": ..., "height": ...}
"""
import json
import sys

import numpy as np
from PIL import Image


def gray(img, size):
    # Luma first, then Lanczos to size x size, aspect ratio ignored.
    small = img.convert("L").resize((size, size), Image.LANCZOS)
    return np.asarray(small, dtype=np.float32)


def dct_2d(m):
    n, w = m.shape
    cn = np.cos(np.pi * (2 * np.arange(n)[:, None] + 1) * np.arange(n)[None, :] / (2 * n))
    cm = np.cos(np.pi * (2 * np.arange(w)[:, None] + 1) * np.arange(w)[None, :] / (2 * w))
    d = (cn.T @ m.astype(np.float64)) @ cm
    d *= 2.0 / np.sqrt(n * w)
    d[0, :] *= 1 / np.sqrt(2)
    d[:, 0] *= 1 / np.sqrt(2)
    return d


def bits(values):
    return "".join("1" if v else "0" for v in values)


def record(img):
    img = img.convert("RGB")
    low = dct_2d(gray(img, 32))[:8, :8].flatten()
    med = np.median(low[1:])
    g16 = gray(img, 16)
    return {
        "phash": bits(low >= med),
        "dhash": bits((g16[:, 1:] >= g16[:, :-1]).flatten()),
        "ahash": bits((g16 >= g16.mean()).flatten()),
        "width": img.width,
        "height": img.height,
    }


def main():
    for path in sys.argv[1:]:
        with Image.open(path) as img:
            print(json.dumps(record(img)))


if __name__ == "__main__":
    main()
