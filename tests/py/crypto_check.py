"""Independent counterpart of the C++ crypto module, built on python3-cryptography.

Commands (all output on one line of stdout):
  open-keyfile PATH PASSWORD     -> hex public key of the key file's private key
  write-keyfile PATH PASSWORD    -> writes a new key file, prints its hex public key
  scrypt PASSWORD_HEX SALT_HEX   -> hex of the 32-byte derived key
  decrypt-envelope KEY_HEX ENVELOPE_JSON -> hex plaintext (associated data from the envelope)
  sign SEED_HEX MESSAGE_HEX      -> hex signature
  verify PUBLIC_HEX MESSAGE_HEX SIGNATURE_HEX -> "true" or "false"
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
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.scrypt import Scrypt

FORMAT = "LumitraEncryptedSigningKeyV1"
LABEL = b"LumitraPrivateKeyV1"
RAW = serialization.Encoding.Raw


def b64e(data):
    return base64.urlsafe_b64encode(data).decode("ascii")


def b64d(text):
    return base64.urlsafe_b64decode(text.encode("ascii"))


def scrypt(password, salt):
    return Scrypt(salt=salt, length=32, n=2**15, r=8, p=1).derive(password)


def public_hex(private):
    return private.public_key().public_bytes(RAW, serialization.PublicFormat.Raw).hex()


def open_keyfile(path, password):
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8")
    # The layout is fixed: one line, these members in this order, ", " and ": ".
    assert "\n" not in text and not text.endswith(" "), "key file must be one line"
    doc = json.loads(text)
    assert list(doc) == ["format", "encrypted_private"], list(doc)
    env = doc["encrypted_private"]
    assert list(env) == ["nonce", "ciphertext", "aad", "salt"], list(env)
    assert text == json.dumps(doc), "separators differ from ', ' and ': '"
    assert doc["format"] == FORMAT
    assert b64d(env["aad"]) == LABEL
    key = scrypt(password.encode("utf-8"), b64d(env["salt"]))
    seed = AESGCM(key).decrypt(b64d(env["nonce"]), b64d(env["ciphertext"]), LABEL)
    return public_hex(Ed25519PrivateKey.from_private_bytes(seed))


def write_keyfile(path, password):
    private = Ed25519PrivateKey.generate()
    seed = private.private_bytes(RAW, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())
    salt, nonce = os.urandom(16), os.urandom(12)
    key = scrypt(password.encode("utf-8"), salt)
    sealed = AESGCM(key).encrypt(nonce, seed, LABEL)
    doc = {
        "format": FORMAT,
        "encrypted_private": {
            "nonce": b64e(nonce),
            "ciphertext": b64e(sealed),
            "aad": b64e(LABEL),
            "salt": b64e(salt),
        },
    }
    fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(json.dumps(doc))
    return public_hex(private)


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "open-keyfile":
        print(open_keyfile(args[0], args[1]))
    elif command == "write-keyfile":
        print(write_keyfile(args[0], args[1]))
    elif command == "scrypt":
        print(scrypt(bytes.fromhex(args[0]), bytes.fromhex(args[1])).hex())
    elif command == "decrypt-envelope":
        env = json.loads(args[1])
        aad = b64d(env["aad"]) if env.get("aad") is not None else None
        plain = AESGCM(bytes.fromhex(args[0])).decrypt(
            b64d(env["nonce"]), b64d(env["ciphertext"]), aad)
        print(plain.hex())
    elif command == "sign":
        private = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(args[0]))
        print(private.sign(bytes.fromhex(args[1])).hex())
    elif command == "verify":
        public = Ed25519PublicKey.from_public_bytes(bytes.fromhex(args[0]))
        try:
            public.verify(bytes.fromhex(args[2]), bytes.fromhex(args[1]))
            print("true")
        except InvalidSignature:
            print("false")
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
