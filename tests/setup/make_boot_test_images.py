#!/usr/bin/env python3
"""Images for the setup code's QEMU boots, made from the build's boot image:

  --disk   the image as a raw hard disk (padded to whole sectors), for a
           BIOS that boots its first sector; one file per boot, since QEMU
           locks a disk image for the boot that uses it
  --short  the image as a loader would find it with the last setup sector
           missing: setup_sector_count one lower and that sector cut out,
           so that the protected-mode image still follows the setup sectors
"""

import argparse
import sys

SECTOR = 512
SETUP_SECTOR_COUNT = 0x1F1


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("image")
    p.add_argument("--disk", action="append", default=[])
    p.add_argument("--short")
    a = p.parse_args()
    data = bytearray(open(a.image, "rb").read())
    count = data[SETUP_SECTOR_COUNT]
    if count < 2 or len(data) < (count + 1) * SECTOR:
        sys.exit(f"{a.image}: setup_sector_count {count} does not fit a boot image")
    for path in a.disk:
        open(path, "wb").write(data + bytes(-len(data) % SECTOR))
    if a.short:
        short = data[:count * SECTOR] + data[(count + 1) * SECTOR:]
        short[SETUP_SECTOR_COUNT] = count - 1
        open(a.short, "wb").write(short)


if __name__ == "__main__":
    main()
