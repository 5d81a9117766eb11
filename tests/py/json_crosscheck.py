"""Independent reference for the JSON byte forms, using Python's own json module.

  json_crosscheck.py generate OUT COUNT SEED   random values -> records for the C++ side
  json_crosscheck.py check IN                  records written by the C++ side -> verdicts

Records are length-prefixed byte strings ("<len>\\n<bytes>"), so reading them never depends
on either JSON implementation. A generated record is the value's input text followed by one
entry per form (the expected bytes, or the single byte "!" when the form cannot be written).
"""

import json
import math
import random
import struct
import sys

FORMS = ["canonical", "manifest_file", "compact_ascii", "one_line", "one_line_sorted",
         "report", "pretty"]


def dump(value, form):
    if form == "canonical":
        return json.dumps(value, sort_keys=True, separators=(",", ":"),
                          ensure_ascii=False).encode("utf-8")
    if form == "manifest_file":
        return json.dumps(value, sort_keys=True, indent=2, ensure_ascii=True).encode("ascii")
    if form == "compact_ascii":
        return json.dumps(value, sort_keys=True, separators=(",", ":"),
                          ensure_ascii=True).encode("ascii")
    if form == "one_line":
        return json.dumps(value).encode("ascii")
    if form == "one_line_sorted":
        return json.dumps(value, sort_keys=True).encode("ascii")
    if form == "report":
        return json.dumps(value, indent=2).encode("ascii")
    if form == "pretty":
        return json.dumps(value, indent=2, ensure_ascii=False).encode("utf-8")
    raise ValueError(form)


def dump_or_error(value, form):
    try:
        return dump(value, form)
    except UnicodeEncodeError:
        return b"!"


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def char(self):
        r = self.r
        pool = r.random()
        if pool < 0.45:
            return chr(r.randint(0x20, 0x7E))
        if pool < 0.55:
            return chr(r.choice([r.randint(0, 0x1F), 0x7F, 0x22, 0x5C, 0x2F]))
        if pool < 0.65:
            return chr(r.randint(0x80, 0x7FF))
        if pool < 0.72:
            return chr(r.choice([0x2028, 0x2029, 0xFEFF, 0xFFFF, 0xE000, 0xD7FF]))
        if pool < 0.85:
            c = r.randint(0x800, 0xFFFD)
            return chr(c) if not 0xD800 <= c <= 0xDFFF else "x"
        if pool < 0.97:
            return chr(r.randint(0x10000, 0x10FFFF))
        return chr(r.randint(0xD800, 0xDFFF))  # unpaired surrogate, rarely

    def text(self, max_len=12):
        s = "".join(self.char() for _ in range(self.r.randint(0, max_len)))
        # A high surrogate right before a low one would read back as one character.
        out = []
        for ch in s:
            if out and 0xD800 <= ord(out[-1]) <= 0xDBFF and 0xDC00 <= ord(ch) <= 0xDFFF:
                ch = "y"
            out.append(ch)
        return "".join(out)

    def integer(self):
        r = self.r
        k = r.random()
        if k < 0.4:
            return r.randint(-1000, 1000)
        if k < 0.7:
            return r.randint(-(2 ** 64), 2 ** 64)
        if k < 0.8:
            return r.choice([2 ** 63, 2 ** 63 - 1, -(2 ** 63), -(2 ** 63) - 1, 2 ** 64 - 1, 2 ** 64])
        return r.randint(-(10 ** 80), 10 ** 80)

    def double(self):
        r = self.r
        k = r.random()
        if k < 0.35:
            return struct.unpack("<d", struct.pack("<Q", r.getrandbits(64)))[0]
        if k < 0.55:
            return r.uniform(-1e6, 1e6)
        if k < 0.75:
            return r.choice([0.0, -0.0, math.inf, -math.inf, math.nan, 1e16, 1e15, 9999999999999998.0,
                             1e-5, 1e-4, 0.0001234, 1.5e-7, 29.97, 30.0, 0.5, 0.1, 100.0,
                             1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, 123456789012345680.0])
        digits = "".join(r.choice("0123456789") for _ in range(r.randint(1, 19)))
        return float(f"{r.randint(1, 9)}.{digits}e{r.randint(-330, 310)}")

    def value(self, depth=0):
        r = self.r
        k = r.random()
        if depth < 6 and k < 0.18:
            return [self.value(depth + 1) for _ in range(r.randint(0, 5))]
        if depth < 6 and k < 0.36:
            return {self.text(6): self.value(depth + 1) for _ in range(r.randint(0, 6))}
        if k < 0.45:
            return r.choice([None, True, False])
        if k < 0.6:
            return self.integer()
        if k < 0.8:
            return self.double()
        return self.text()

    def deep(self):
        depth = self.r.randint(20, 200)
        v = self.value(3)
        for i in range(depth):
            v = [v] if self.r.random() < 0.5 else {self.text(3): v, "k" + str(i): i}
        return v


HANDWRITTEN = [
    '{"a": 1, "b": 2, "a": 3}',
    '{"z": {"y": 1, "y": {"x": [1, 2]}}, "a": []}',
    ' \t\r\n[1e2, 1E2, -0, -0.0, 0.10000000000000001, 1e400, -1e400, 1e-400, -1e-400]\n ',
    '[NaN, Infinity, -Infinity, 12345678901234567890123456789, -98765432109876543210]',
    '["\\ud800\\udc00", "\\udc00\\ud800", "\\ud83d", "\\u00e9\\u00E9", "\\/\\b\\f\\n\\r\\t\\"\\\\"]',
    '{"\\ud800": 1, "\\ue000": 2, "\\ud7ff": 3, "\\uffff": 4, "\\ud800\\udc00": 5}',
    '[1.5e-07, 1e16, 1e15, 0.0001, 1e-05, 123456789012345678901234567890.0, 2.5E+3]',
    '{}', '[]', '""', '0', '-1', 'true', 'null', '[[[[[]]]]]', '{"":{"":{"":""}}}',
    '[0.1, 0.2, 0.30000000000000004, 1.0000000000000002, 4.35, 2.675]',
    '{"\\u007f": "\\u007f\\u0080\\u2028\\u2029"}',
]


def write_record(out, items):
    for item in items:
        out.write(str(len(item)).encode() + b"\n" + item)


def read_records(data):
    items, pos = [], 0
    while pos < len(data):
        nl = data.index(b"\n", pos)
        n = int(data[pos:nl])
        items.append(data[nl + 1:nl + 1 + n])
        pos = nl + 1 + n
    return items


def generate(path, count, seed):
    g = Gen(seed)
    with open(path, "wb") as out:
        texts = list(HANDWRITTEN)
        for i in range(count):
            v = g.deep() if i % 50 == 0 else g.value()
            indent = g.r.choice([None, None, 1, 4])
            text = json.dumps(v, indent=indent, ensure_ascii=(i % 2 == 0))
            try:
                text.encode("utf-8")
            except UnicodeEncodeError:  # raw UTF-8 cannot carry an unpaired surrogate
                text = json.dumps(v, indent=indent)
            texts.append(text)
        for text in texts:
            value = json.loads(text)
            write_record(out, [text.encode("utf-8")] +
                         [dump_or_error(value, f) for f in FORMS])


def check(path):
    items = read_records(open(path, "rb").read())
    per = 1 + len(FORMS)
    failures = 0
    for start in range(0, len(items), per):
        record = items[start:start + per]
        value = json.loads(record[0].decode("ascii"))
        for form, ours in zip(FORMS, record[1:]):
            expected = dump_or_error(value, form)
            problem = None
            if ours != expected:
                problem = "differs from Python"
            elif ours != b"!":
                reparsed = json.loads(ours.decode("utf-8"))
                if dump_or_error(reparsed, form) != ours:
                    problem = "does not survive Python's parse and re-dump"
            if problem:
                failures += 1
                if failures <= 10:
                    print(f"record {start // per} form {form}: {problem}\n  ours: {ours[:300]!r}\n"
                          f"  python: {expected[:300]!r}")
    print(f"checked {len(items) // per} values, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.setrecursionlimit(10000)
    if sys.argv[1] == "generate":
        generate(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(check(sys.argv[2]))
