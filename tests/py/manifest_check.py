"""Independent manifest check with json + python3-cryptography.

  verify PATH        -> {"verified": bool, "layout_matches": bool} on one line
  write PATH SEED_HEX -> writes a signed manifest file (exclusive create), prints nothing
"""

import base64
import json
import os
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey,
    Ed25519PublicKey,
)


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"),
                      ensure_ascii=False).encode()


def verify(manifest):
    body = {k: v for k, v in manifest.items() if k != "signature"}
    key = Ed25519PublicKey.from_public_bytes(base64.urlsafe_b64decode(manifest["public_key"]))
    try:
        key.verify(base64.urlsafe_b64decode(manifest["signature"]), canonical(body))
        return True
    except InvalidSignature:
        return False


def file_text(manifest):
    text = json.dumps(manifest, sort_keys=True, indent=2, ensure_ascii=True)
    return text.replace("\n", os.linesep)


def sample(public_key):
    return {
        "format": "Lumitra",
        "version": 4,
        "twin_id": "LM-0123456789ABCDEF4A12",
        "asset_commitment": "ab" * 32,
        "fingerprint": {},
        "public_key": base64.urlsafe_b64encode(public_key).decode(),
        "policy": {"AI_USE": "DENY", "FACE_SWAP": "DENY", "IDENTITY_EDIT": "DENY",
                   "TRAINING": "DENY"},
        "created_utc": "2024-02-29T23:59:59Z",
        "media_type": "video",
        "source_name": "f\u00eate \U0001F3A5 \u007f.MP4",
        "original_file_sha256": "cd" * 32,
        "twin_sha256": "ef" * 32,
        "twin_extension": ".mp4",
        "video_reference": {
            "fps": 29.97,
            "duration": 30.0,
            "frame_count": 899,
            "tiny": 1e-05,
            "huge": 1e16,
            "big_int": 123456789012345678901234567890,
            "frames": [{"time": 0.0, "hash": "0f" * 8}, {"time": 14.98, "hash": "f0" * 8}],
        },
        "watermark_embedded": False,
    }


def main(argv):
    command = argv[1]
    if command == "verify":
        with open(argv[2], "rb") as f:
            raw = f.read()
        text = raw.decode("ascii")
        manifest = json.loads(text)
        result = {"verified": verify(manifest),
                  "layout_matches": text == file_text(manifest)}
        print(json.dumps(result))
    elif command == "write":
        private = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(argv[3]))
        public = private.public_key().public_bytes(serialization.Encoding.Raw,
                                                   serialization.PublicFormat.Raw)
        manifest = sample(public)
        manifest["signature"] = base64.urlsafe_b64encode(
            private.sign(canonical(manifest))).decode()
        fd = os.open(argv[2], os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        with os.fdopen(fd, "w", encoding="ascii", newline="") as f:
            f.write(file_text(manifest))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
