#!/usr/bin/env python3
"""A raw disk for the real-mode loader's boots: the loader's boot sector,
its parameter block (one sector: how to place and enter the setup code,
then the command line) and the boot image, padded to whole sectors.

  make_loader_disk.py LOADER_BIN BOOT_IMAGE OUT --setup-seg 0x9000
      --stack 0x9000:0x9000 [--heap-end 0x8E00] [--video-mode 0xFFFD]
      --cmdline-address 0x99000 --cmdline TEXT

--heap-end sets heap_valid_flag and heap_end_offset; without it the flag is
cleared and heap_end_offset is written as 0. --no-heap-flag writes the
--heap-end value with the flag cleared; --load-flags FLAGS are or-ed into
load_flags besides.
"""

import argparse
import struct
import sys

SECTOR = 512
MAGIC = b"TVKL"


def number(text):
    return int(text, 0)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("loader")
    p.add_argument("image")
    p.add_argument("out")
    p.add_argument("--setup-seg", type=number, required=True)
    p.add_argument("--stack", required=True, help="SS:SP at the jump")
    p.add_argument("--heap-end", type=number)
    p.add_argument("--no-heap-flag", action="store_true")
    p.add_argument("--load-flags", type=number, default=0)
    p.add_argument("--video-mode", type=number, default=0)
    p.add_argument("--loader-id", type=number, default=0xFF)
    p.add_argument("--cmdline-address", type=number, required=True)
    p.add_argument("--cmdline", default="")
    a = p.parse_args()

    loader = open(a.loader, "rb").read()
    if len(loader) != SECTOR or loader[510:] != b"\x55\xAA":
        sys.exit(f"{a.loader}: not a 512-byte boot sector")
    image = open(a.image, "rb").read()
    stack_seg, stack_sp = (number(v) for v in a.stack.split(":"))
    heap_flag = 0x80 if a.heap_end is not None and not a.no_heap_flag else 0
    heap_flag |= a.load_flags
    block = MAGIC + struct.pack("<HHHHBBHI", a.setup_seg, stack_seg, stack_sp,
                                a.heap_end or 0, heap_flag, a.loader_id,
                                a.video_mode, a.cmdline_address)
    block += a.cmdline.encode() + b"\0"
    if len(block) > SECTOR:
        sys.exit("command line does not fit the parameter sector")
    # The command line must not land on the setup code or the loader.
    setup_base = a.setup_seg * 16
    setup_end = setup_base + (image[0x1F1] + 1) * SECTOR
    if setup_base <= a.cmdline_address < setup_end:
        sys.exit("command line address inside the loaded setup sectors")
    disk = loader + block + bytes(-len(block) % SECTOR) + image
    open(a.out, "wb").write(disk + bytes(-len(disk) % SECTOR))


if __name__ == "__main__":
    main()
