#!/usr/bin/env python3
"""Builds a unified kernel image around the boot image: systemd's EFI stub
for x64 (a peer loader, from Debian's systemd-boot-efi) with the sections
it looks for added by objcopy, each 4 KiB aligned right after the previous
one, as systemd-stub(7) names them:

  .osrel    an os-release text
  .cmdline  the kernel command line
  .linux    the boot image, whole
  .initrd   the initial RAM disk

The stub hands the boot image over through its 64-bit hand-over entry, in
place inside the .linux section, and gives it no memory past the file: the
.initrd section starts at the next 4 KiB boundary.

Usage: make_unified_image.py --objcopy OBJCOPY --objdump OBJDUMP --stub STUB
           --image IMAGE --initrd-bytes N --cmdline TEXT --out OUT

The initial RAM disk is N bytes of a hash sequence, written to OUT.initrd
as well, for the checks of what the kernel receives.
"""

import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile

PAGE = 0x1000


def section_end(objdump, stub):
    """The first 4 KiB boundary after every section of the stub."""
    text = subprocess.run([objdump, "-h", stub], check=True, capture_output=True, text=True).stdout
    end = 0
    for m in re.finditer(r"^\s*\d+\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s", text, re.M):
        end = max(end, int(m.group(2), 16) + int(m.group(1), 16))
    if end == 0:
        sys.exit(f"make_unified_image: no sections in {stub}")
    return (end + PAGE - 1) & ~(PAGE - 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("objcopy", "objdump", "stub", "image", "cmdline", "out"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--initrd-bytes", required=True, type=lambda t: int(t, 0))
    a = ap.parse_args()

    a.initrd = a.out + ".initrd"
    seed = hashlib.sha256(b"tovak unified image initrd").digest()
    blocks = (hashlib.sha256(seed + i.to_bytes(8, "little")).digest() for i in range((a.initrd_bytes + 31) // 32))
    with open(a.initrd, "wb") as f:
        f.write(b"".join(blocks)[:a.initrd_bytes])

    with tempfile.TemporaryDirectory() as work:
        osrel = os.path.join(work, "osrel")
        with open(osrel, "w") as f:
            f.write("ID=tovak\nNAME=Tovak\n")
        cmdline = os.path.join(work, "cmdline")
        with open(cmdline, "w") as f:
            f.write(a.cmdline)
        args = [a.objcopy]
        at = section_end(a.objdump, a.stub)
        for name, path in ((".osrel", osrel), (".cmdline", cmdline), (".linux", a.image), (".initrd", a.initrd)):
            args += ["--add-section", f"{name}={path}", "--change-section-vma", f"{name}={at:#x}"]
            at = (at + os.path.getsize(path) + PAGE - 1) & ~(PAGE - 1)
        subprocess.run(args + [a.stub, a.out + ".tmp"], check=True)
    os.replace(a.out + ".tmp", a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
