"""Expected outputs of numpy's PCG64 / SeedSequence / Generator.permutation.

Reads requests from standard input, one per line, and writes one answer line per request:
  seed SEED         -> SeedSequence(SEED).generate_state(4, uint64), four integers
  pcg SEED          -> state, increment, then 4 raw 64-bit outputs and then 6 32-bit draws
  perm SEED N       -> default_rng(SEED).permutation(N), space-separated
  wide SEED MAX K   -> K draws in [0, MAX] by masked rejection on 64-bit outputs
"""
import sys

import numpy as np


def main():
    out = []
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        kind, args = parts[0], [int(p) for p in parts[1:]]
        if kind == "seed":
            words = np.random.SeedSequence(args[0]).generate_state(4, np.uint64)
            out.append(" ".join(str(int(w)) for w in words))
        elif kind == "pcg":
            bitgen = np.random.PCG64(args[0])
            state = bitgen.state["state"]
            values = [state["state"], state["inc"]]
            values += [int(v) for v in bitgen.random_raw(4)]
            next32 = bitgen.ctypes.next_uint32
            values += [int(next32(bitgen.ctypes.state)) for _ in range(6)]
            out.append(" ".join(str(v) for v in values))
        elif kind == "perm":
            perm = np.random.default_rng(args[0]).permutation(args[1])
            out.append(" ".join(map(str, perm.tolist())))
        elif kind == "wide":
            legacy = np.random.RandomState(np.random.PCG64(args[0]))
            draws = legacy.randint(0, args[1] + 1, size=args[2], dtype=np.uint64)
            out.append(" ".join(str(int(v)) for v in draws))
        else:
            raise SystemExit("unknown request " + kind)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
