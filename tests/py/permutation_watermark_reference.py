"""An independent reading of the watermark layout, written straight from the format
description with numpy: block grid, identity and keyed orders, marker and payload layout,
orthonormal 8x8 DCT by matrix products, the margin rule and majority reads.

  embed RAW W H PAYLOAD_HEX TWIN_ID OUT   marks raw RGB bytes (version 4 or 5 payload)
  luma RAW W H OUT                        writes the float32 luma plane
  read RAW W H [TWIN_ID]                  prints the marker's ID (or -) and, keyed by TWIN_ID
                                          or the marker's ID, the payload bytes in hex (or -)
"""
import hashlib
import sys

import numpy as np

N = 8
C = np.array([[np.sqrt((1 if k == 0 else 2) / N) * np.cos(np.pi * (2 * n + 1) * k / (2 * N))
               for n in range(N)] for k in range(N)])


def dct2(block):
    return (C @ block.astype(np.float64) @ C.T).astype(np.float32)


def idct2(coeffs):
    return (C.T @ coeffs.astype(np.float64) @ C).astype(np.float32)


def luma(rgb):
    rgb = rgb.astype(np.float32)
    return (np.float32(0.299) * rgb[..., 0] + np.float32(0.587) * rgb[..., 1]) \
        + np.float32(0.114) * rgb[..., 2]


def blocks(w, h):
    return [(x, y) for y in range(8, h - 8, 8) for x in range(8, w - 8, 8)]


def seed_of(text):
    return int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:8], "big")


def ordered(bl, seed):
    perm = np.random.default_rng(seed).permutation(len(bl))
    return [bl[i] for i in perm]


def layout(w, h):
    grid = blocks(w, h)
    ident = ordered(grid, seed_of("Lumitra-ID-v5:%d:%d" % (w, h)))
    marker = ident[:880]
    chosen = set(marker)
    return grid, marker, [b for b in grid if b not in chosen]


def bits_of(data):
    return [(byte >> (7 - k)) & 1 for byte in data for k in range(8)]


def bytes_of(bits):
    return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits) // 8 * 8, 8))


def embed_bit(y, x0, y0, bit, s):
    t = dct2(y[y0:y0 + 8, x0:x0 + 8])
    a, b = float(t[3, 4]), float(t[4, 3])
    m = max(1.0, s)
    if bit == 0:
        t[3, 4], t[4, 3] = max(a, b + m), min(b, a - m)
    else:
        t[4, 3], t[3, 4] = max(b, a + m), min(a, b - m)
    y[y0:y0 + 8, x0:x0 + 8] = idct2(t)


def read(y, bl, count, reps):
    if len(bl) < count * reps:
        return None
    out = []
    for i in range(count):
        votes = 0
        for (x0, y0) in bl[i * reps:(i + 1) * reps]:
            t = dct2(y[y0:y0 + 8, x0:x0 + 8])
            votes += 1 if t[4, 3] > t[3, 4] else 0
        out.append(1 if votes > reps // 2 else 0)
    return out


def identity_bytes(twin_id):
    body = b"LID5" + bytes.fromhex(twin_id[3:])
    return body + hashlib.sha256(body).digest()[:8]


def embed(rgb, payload, twin_id, s=8.0):
    h, w, _ = rgb.shape
    grid, marker, rest = layout(w, h)
    version = payload[4]
    y = luma(rgb)
    if version == 5:
        keyed = ordered(rest, seed_of(twin_id))
        for i, bit in enumerate(bits_of(identity_bytes(twin_id))):
            for k in range(5):
                x0, y0 = marker[5 * i + k]
                embed_bit(y, x0, y0, bit, 1.5 * s)
    else:
        keyed = ordered(grid, seed_of(twin_id))
    for i, bit in enumerate(bits_of(payload)):
        for k in range(3):
            x0, y0 = keyed[3 * i + k]
            embed_bit(y, x0, y0, bit, s)
    delta = y - luma(rgb)
    out = rgb.astype(np.float32) + delta[..., None]
    return np.clip(out, 0, 255).astype(np.uint8)


def read_payload(y, bl, version):
    header = read(y, bl, 328, 3)
    if header is None:
        return None
    hb = bytes_of(header)
    if hb[:4] != b"LMTR" or hb[4] != version:
        return None
    length = int.from_bytes(hb[5:9], "big")
    if length > 4096:
        return None
    bits = read(y, bl, (41 + length) * 8, 3)
    if bits is None:
        return None
    data = bytes_of(bits)
    if hashlib.sha256(data[41:41 + length]).digest() != data[9:41]:
        return None
    return data[:41 + length]


def main():
    mode, raw, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    rgb = np.fromfile(raw, dtype=np.uint8).reshape(h, w, 3)
    if mode == "embed":
        out = embed(rgb, bytes.fromhex(sys.argv[5]), sys.argv[6])
        out.tofile(sys.argv[7])
        return
    y = luma(rgb)
    if mode == "luma":
        y.astype(np.float32).tofile(sys.argv[5])
        return
    grid, marker, rest = layout(w, h)
    twin_id = None
    bits = read(y, marker, 176, 5) if len(grid) >= 880 else None
    if bits is not None:
        data = bytes_of(bits)
        if data[:4] == b"LID5" and hashlib.sha256(data[:14]).digest()[:8] == data[14:]:
            twin_id = "LM-" + data[4:14].hex().upper()
    target = sys.argv[5] if len(sys.argv) > 5 else twin_id
    payload = None
    if target is not None:
        payload = read_payload(y, ordered(rest, seed_of(target)), 5)
        if payload is None:
            payload = read_payload(y, ordered(grid, seed_of(target)), 4)
    print(twin_id or "-")
    print(payload.hex() if payload is not None else "-")


if __name__ == "__main__":
    main()
