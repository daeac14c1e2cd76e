#!/usr/bin/env python3
"""Reads a boot image's PE header with binutils (objdump -x, which knows the
file as pei-x86-64) and compares what it lists with what the boot_header of
the same file implies: four sections .setup, .reloc, .text and .bss at their
addresses, sizes, file offsets and flags (.bss not paged); the entry point, image size,
alignments and subsystem; and the one type-0 base relocation.

usage: check_pe_sections.py [--objdump OBJDUMP] IMAGE
"""

import argparse
import re
import struct
import subprocess
import sys


def expected_layout(image):
    if len(image) < 0x268 or image[:2] != b"MZ" or image[0x202:0x206] != b"HdrS":
        raise SystemExit("not a boot image")
    sectors = image[0x1F1]
    paragraphs, = struct.unpack_from("<I", image, 0x1F4)
    load_alignment, = struct.unpack_from("<I", image, 0x230)
    init_area_size, = struct.unpack_from("<I", image, 0x260)
    setup_end = (sectors + 1) * 512
    length = len(image)
    code = {"CONTENTS", "ALLOC", "LOAD", "READONLY", "CODE"}
    sections = [
        # name, size, address, file offset, alignment, flags
        (".setup", setup_end - 0x220, 0x200, 0x200, 4, code),
        (".reloc", 0x20, setup_end - 0x20, setup_end - 0x20, 0,
         {"CONTENTS", "ALLOC", "LOAD", "READONLY", "DATA"}),
        (".text", paragraphs * 16, setup_end, setup_end, 4, code),
        (".bss", init_area_size - length, length, 0, None, {"ALLOC"}),
    ]
    headers = {
        "Magic": "020b",
        "AddressOfEntryPoint": setup_end + 0x210,
        "SizeOfCode": length - 0x200,
        "SizeOfUninitializedData": init_area_size - length,
        "SizeOfImage": init_area_size,
        "SizeOfHeaders": 0x200,
        "BaseOfCode": 0x200,
        "ImageBase": 0,
        "SectionAlignment": load_alignment,
        "FileAlignment": 0x20,
        "Subsystem": 10,
        "NumberOfRvaAndSizes": 6,
    }
    return sections, headers, setup_end - 0x20 + 10


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("image")
    args = parser.parse_args()

    with open(args.image, "rb") as f:
        image = f.read()
    sections, headers, reloc_page = expected_layout(image)

    run = subprocess.run([args.objdump, "-x", args.image], capture_output=True, text=True,
                         check=False)
    if run.returncode != 0:
        print(run.stderr, file=sys.stderr)
        raise SystemExit(f"{args.objdump} -x failed with status {run.returncode}")
    out = run.stdout
    problems = []

    if not re.search(r"file format pei-x86-64", out):
        problems.append("objdump does not read the file as pei-x86-64")

    # Header values: "Name<tabs>value[<tab>(comment)]".
    for name, want in headers.items():
        m = re.search(rf"^{name}\s+([0-9a-fA-F]+)", out, re.M)
        if not m:
            problems.append(f"{name} missing from the header dump")
        elif isinstance(want, str):
            if m.group(1).lower() != want:
                problems.append(f"{name} {m.group(1)}, expected {want}")
        elif int(m.group(1), 16) != want:
            problems.append(f"{name} {int(m.group(1), 16):#x}, expected {want:#x}")

    # The section table: a row per section and a line of flags under it.
    rows = re.findall(
        r"^\s*(\d+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+2\*\*(\d+)\n"
        r"\s+([A-Z_, ]+)$", out, re.M)
    if [r[1] for r in rows] != [s[0] for s in sections]:
        problems.append(f"sections {[r[1] for r in rows]}, expected {[s[0] for s in sections]}")
    for row, (name, size, address, offset, align, flags) in zip(rows, sections):
        got_size, vma, lma, file_off = (int(v, 16) for v in row[2:6])
        got_flags = {f.strip() for f in row[7].split(",")}
        checks = [("size", got_size, size), ("VMA", vma, address), ("LMA", lma, address)]
        if offset:
            checks.append(("file offset", file_off, offset))
        if align is not None:
            checks.append(("alignment log2", int(row[6]), align))
        for what, got, want in checks:
            if got != want:
                problems.append(f"{name} {what} {got:#x}, expected {want:#x}")
        if got_flags != flags:
            problems.append(f"{name} flags {sorted(got_flags)}, expected {sorted(flags)}")

    # binutils has no section flag for "not paged" and says so: the warning
    # shows that .bss carries IMAGE_SCN_MEM_NOT_PAGED.
    if "IMAGE_SCN_MEM_NOT_PAGED in section .bss" not in run.stderr:
        problems.append(".bss is not marked not-paged (no IMAGE_SCN_MEM_NOT_PAGED warning)")

    # The base-relocation block: its page just past itself, one entry that
    # relocates nothing.
    m = re.search(r"Virtual Address: ([0-9a-f]+) Chunk size (\d+) .* Number of fixups (\d+)\n"
                  r"\s+reloc\s+0 offset\s+0 \[\s*[0-9a-f]+\] ABSOLUTE", out)
    if not m:
        problems.append("no base-relocation block with one ABSOLUTE entry in the dump")
    elif (int(m.group(1), 16), int(m.group(2)), int(m.group(3))) != (reloc_page, 10, 1):
        problems.append(f"base relocation block {m.group(0)!r}, expected page {reloc_page:#x}, "
                        "size 10, 1 fixup")

    for p in problems:
        print(f"{args.image}: {p}")
    if problems:
        return 1
    print(f"{args.image}: objdump lists the four sections and the header as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
