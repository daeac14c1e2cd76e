#!/usr/bin/env python3
"""Two boots through boot_test.py, side by side: a reference and a subject
(each given its own harness arguments), both of which must pass on their
own; then the sample kernel's reports are compared: the memory map entry
for entry, its count and sum, and the header copy byte for byte except the
fields named with --may-differ. Runs the two boots at the same time."""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "boot"))
import boot_test  # noqa: E402
import bios_facts  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--harness", required=True)
    p.add_argument("--workdir", required=True)
    p.add_argument("--timeout", default="60")
    p.add_argument("--reference", action="append", default=[])
    p.add_argument("--subject", action="append", default=[])
    p.add_argument("--may-differ", action="append", default=[])
    a = p.parse_args()

    fields = {name: (off, width) for name, off, width in bios_facts.BOOT_HEADER_FIELDS}
    unknown = [n for n in a.may_differ if n not in fields]
    if unknown:
        sys.exit(f"--may-differ: not header fields: {unknown}")

    runs = {}
    for role, extra in (("reference", a.reference), ("subject", a.subject)):
        workdir = os.path.join(a.workdir, role)
        cmd = [sys.executable, a.harness, "--name", f"compare-{role}", "--workdir", workdir,
               "--timeout", a.timeout, "--keep-logs", "--expect-exit", "pass",
               "--expect-field", "self_check=pass", *extra]
        runs[role] = (workdir, subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    reports = {}
    failed = False
    for role, (workdir, proc) in runs.items():
        out, _ = proc.communicate()
        print(out, end="")
        if proc.returncode != 0:
            print(f"FAIL: the {role} boot failed on its own")
            failed = True
            continue
        with open(os.path.join(workdir, "debug.log"), errors="replace") as f:
            reports[role] = boot_test.kernel_report(f.read())
    if failed:
        return 1

    ref, sub = reports["reference"], reports["subject"]
    problems = []
    for key in ("address_range_count", "address_range_sum"):
        if ref.get(key) != sub.get(key):
            problems.append(f"{key}: reference {ref.get(key)!r}, subject {sub.get(key)!r}")
    count = max(ref.get("address_range_count", 0), sub.get("address_range_count", 0))
    for i in range(count):
        key = f"e820.{i}"
        if ref.get(key) != sub.get(key):
            problems.append(f"{key}: reference {ref.get(key)!r}, subject {sub.get(key)!r}")
    ref_header = bios_facts.hexbytes(ref.get("header_bytes", ""))
    sub_header = bios_facts.hexbytes(sub.get("header_bytes", ""))
    if len(ref_header) != 119 or len(sub_header) != 119:
        problems.append("header_bytes missing from a report")
    else:
        for name, (off, width) in fields.items():
            at = off - bios_facts.BOOT_HEADER_START
            if name not in a.may_differ and ref_header[at:at + width] != sub_header[at:at + width]:
                problems.append(f"header field {name}: reference {ref_header[at:at + width].hex()},"
                                f" subject {sub_header[at:at + width].hex()}")
    if problems:
        print("FAIL: the subject's boot_params differ from the reference's")
        for line in problems:
            print(f"  - {line}")
        print(f"logs kept in {a.workdir}")
        return 1
    print(f"PASS: {sub.get('address_range_count')} memory map entries and the header"
          f" (but {', '.join(a.may_differ) or 'nothing'}) match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
