"""Evidence records computed independently with Pillow, numpy and zlib, by the documented
formulas: the fingerprint record, the regional fingerprint map and the integrity record.

Usage: evidence_reference.py [--fingerprint-only] IMAGE... ; prints one JSON object per line:
{"fingerprint": {...}, "regions": {...}, "integrity": {...}}, or {"fingerprint": {...}} alone.
"""
import base64
import hashlib
import json
import sys
import zlib

import numpy as np
from PIL import Image

from fingerprint_reference import record

REGIONS = [
    ("upper_left", 0.0, 0.0, 0.6, 0.6),
    ("upper_right", 0.4, 0.0, 1.0, 0.6),
    ("lower_left", 0.0, 0.4, 0.6, 1.0),
    ("lower_right", 0.4, 0.4, 1.0, 1.0),
    ("center", 0.2, 0.2, 0.8, 0.8),
    ("left", 0.0, 0.12, 0.65, 0.88),
    ("right", 0.35, 0.12, 1.0, 0.88),
    ("upper", 0.12, 0.0, 0.88, 0.65),
    ("lower", 0.12, 0.35, 0.88, 1.0),
    ("center75", 0.125, 0.125, 0.875, 0.875),
    ("center85", 0.075, 0.075, 0.925, 0.925),
    ("top_left75", 0.0, 0.0, 0.75, 0.75),
    ("top_right75", 0.25, 0.0, 1.0, 0.75),
    ("bottom_left75", 0.0, 0.25, 0.75, 1.0),
    ("bottom_right75", 0.25, 0.25, 1.0, 1.0),
]


def regions(img):
    w, h = img.size
    if w < 64 or h < 64:
        return {}
    out = {}
    for name, x0, y0, x1, y1 in REGIONS:
        left, top = int(w * x0), int(h * y0)
        right, bottom = max(left + 1, int(w * x1)), max(top + 1, int(h * y1))
        out[name] = record(img.crop((left, top, right, bottom)))
    return out


def integrity(img):
    w, h = img.size
    values = (np.asarray(img.convert("L").resize((128, 128), Image.LANCZOS)) // 16).flatten()
    packed = bytes(int(a) << 4 | int(b) for a, b in zip(values[0::2], values[1::2]))
    canonical = b"LUMITRA-CANONICAL-RGB-V4\0" + w.to_bytes(4, "big") + h.to_bytes(4, "big")
    return {
        "version": 1,
        "reference_size": 128,
        "quant_levels": 16,
        "source_width": w,
        "source_height": h,
        "exact_rgb_sha256": hashlib.sha256(canonical + img.tobytes()).hexdigest(),
        "reference": base64.b64encode(zlib.compress(packed, 9)).decode("ascii"),
    }


def main():
    paths = sys.argv[1:]
    only = paths[:1] == ["--fingerprint-only"]
    for path in paths[1:] if only else paths:
        with Image.open(path) as img:
            img = img.convert("RGB")
        if only:
            print(json.dumps({"fingerprint": record(img)}))
        else:
            print(json.dumps({"fingerprint": record(img), "regions": regions(img),
                              "integrity": integrity(img)}))


if __name__ == "__main__":
    main()
