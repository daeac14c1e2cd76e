#!/usr/bin/env python3
"""Writes the bulk data of the large benchmark kernel: bytes that gzip -9
compresses about the way a kernel's code and data compress (roughly 3.4:1;
the payload step of the build prints the gzip member's size), so that
inflating, placing and copying them costs what it costs on a real kernel
of that size.

The bytes are made from a fixed seed, the same on every build: a small
vocabulary of random byte strings ("words", 1 to 8 bytes, like instruction
encodings and small constants), phrases of 2 to 8 words drawn from it with
a skewed (1/rank) frequency, like the idioms that code repeats, and the
output a stream of phrases, again drawn by 1/rank, with a few random bytes
(addresses, immediates) after about every third phrase.
"""

import argparse
import random
import sys

sys.dont_write_bytecode = True

SEED = 0x70A4B0


def generate(size, seed=SEED, words=1024, phrases=4096, noise=0.3):
    rng = random.Random(seed)
    vocabulary = [rng.randbytes(rng.choice((1, 2, 2, 3, 3, 4, 4, 5, 6, 8))) for _ in range(words)]
    word_weights = [1.0 / (rank + 1) for rank in range(words)]
    table = [b"".join(rng.choices(vocabulary, word_weights, k=rng.randint(2, 8)))
             for _ in range(phrases)]
    phrase_weights = [1.0 / (rank + 1) for rank in range(phrases)]
    out = bytearray()
    while len(out) < size:
        for phrase in rng.choices(table, phrase_weights, k=1024):
            out += phrase
            if rng.random() < noise:
                out += rng.randbytes(rng.randint(1, 4))
    return bytes(out[:size])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bytes", type=lambda s: int(s, 0), required=True, help="how many bytes to write")
    ap.add_argument("--out", required=True, help="the file written")
    a = ap.parse_args(argv)
    if a.bytes <= 0:
        ap.error("--bytes must be positive")
    with open(a.out, "wb") as f:
        f.write(generate(a.bytes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
