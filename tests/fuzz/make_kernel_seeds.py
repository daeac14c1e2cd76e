#!/usr/bin/env python3
"""Writes the kernel fuzzer's seeds into a directory: an 8-byte prefix (area
size and write limit, 0 = the most) and a small ELF64 kernel each, sound ones
and ones that break one placement rule."""
import os
import struct
import sys

LINK = 0x1000000


def kernel(segments, entry=LINK, size=0):
    """segments: (type, offset, paddr, filesz, memsz) tuples."""
    phoff = 64
    end = max([phoff + 56 * len(segments), size] + [o + f for _, o, _, f, _ in segments])
    out = bytearray((i * 7 + 3) & 0xFF for i in range(end))
    out[0:64] = struct.pack("<4sBBBB8xHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0, 2, 62, 1, entry,
                            phoff, 0, 0, 64, 56, len(segments), 0, 0, 0)
    for i, (t, o, p, f, m) in enumerate(segments):
        out[phoff + 56 * i:phoff + 56 * (i + 1)] = struct.pack("<IIQQQQQQ", t, 5, o, p, p, f, m, 0x1000)
    return bytes(out)


SEEDS = {
    "two_segments": (0, 0, kernel([(1, 0x100, LINK, 0x300, 0x300), (1, 0x400, LINK + 0x1000, 0x80, 0x800)])),
    "with_note": (0, 0, kernel([(1, 0xE8, LINK, 0x200, 0x200), (4, 0x2E8, 0, 0x20, 0x20),
                                (1, 0x308, LINK + 0x2000, 0x40, 0x40)])),
    "moved_up_over_itself": (0, 0, kernel([(1, 0x100, LINK, 0x100, 0x100), (1, 0x200, LINK + 0x280, 0x200, 0x200)])),
    "later_source_overwritten": (0, 0, kernel([(1, 0x400, LINK, 0x300, 0x300), (1, 0x100, LINK + 0x2000, 0x80, 0x80)])),
    "overlapping": (0, 0, kernel([(1, 0x100, LINK, 0x300, 0x300), (1, 0x400, LINK + 0x200, 0x80, 0x80)])),
    "entry_inside": (0, 0, kernel([(1, 0x100, LINK, 0x300, 0x300)], entry=LINK + 4)),
    "small_area": (0x800, 0x700, kernel([(1, 0x100, LINK, 0x300, 0x300), (1, 0x400, LINK + 0x600, 0x80, 0x100)])),
}

os.makedirs(sys.argv[1], exist_ok=True)
for name, (area, limit, elf) in SEEDS.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(struct.pack("<II", area, limit) + elf)
