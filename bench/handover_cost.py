#!/usr/bin/env python3
"""Cost of the EFI hand-over boots, from the hand-over entry to the kernel
entry, in guest instructions executed under QEMU (TCG), split into phases.

Two boots, run side by side:
  uefi32  OVMF ia32 starting the image through its 32-bit hand-over entry
          (QEMU's -kernel);
  uefi64  our hand-over loader on OVMF x64 calling the 64-bit hand-over
          entry.
Each is booted twice: a plain boot (boot_test.py) finds where the firmware
and the stub put the image (the sample kernel reports the old image start
in preferred_address, the new one in entry32_address and the output
address as its entry), then the measured boot, the same boot again with a
TCG plugin (insn_milestones.c) that counts every executed instruction in
that one run and notes the count at each milestone address: the hand-over
entry, efi_main, efi_relocate_kernel, exit_boot, move_image_up in the
relocated image, decompress_kernel in the moved copy, the kernel's entry.
Instructions whose address lies outside the image's three copies and the
kernel are the firmware's (its boot services, reached through the call
routines); instructions of copy_bytes in the loaded image are counted
apart (the relocation copy is the one copy_bytes call between
efi_relocate_kernel and exit_boot), and so are the executions of the call
routine's first instruction (one per firmware call).

Both boots are deterministic under TCG, so the two runs of each agree on
the placements; the measured run checks that the kernel still reports the
same ones.
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True
ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "boot"))
import boot_test  # noqa: E402

PHASES = [
    ("entry", "efi_main", "entry code (32-bit path: processor check, page tables, long mode)"),
    ("efi_main", "relocate", "efi_main up to the relocation (console, probes, descriptor table)"),
    ("relocate", "exit_boot", "relocation (allocation and copy)"),
    ("exit_boot", "move", "exit_boot, memory-map conversion, descriptor table"),
    ("move", "kernel", "decompressor (image move, zero area, inflate, ELF segments)"),
]


def boot_args(kind, build, workdir):
    image = build / "boot_image"
    if kind == "uefi32":
        return ["--firmware", "uefi32", "--kernel", str(image), "--append", "console=ttyS0"]
    loader = build / "tests" / "loaders" / "firmware_handover" / "handover_loader_x64.efi"
    return ["--firmware", "uefi64", "--fat-file", f"{loader}=EFI/BOOT/BOOTX64.EFI",
            "--fat-file", f"{image}=tovak/image", "--fat-text", "tovak/cmdline=console=ttyS0"]


def run_boot(kind, build, workdir, extra):
    args = ["--name", f"cost-{kind}", "--workdir", str(workdir), "--keep-logs", "--timeout", "300",
            "--expect-exit", "pass"] + boot_args(kind, build, workdir) + extra
    out = subprocess.run([sys.executable, str(ROOT / "tests" / "boot" / "boot_test.py")] + args,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{kind}: the boot failed:\n{out.stdout[-3000:]}")
    return boot_test.kernel_report((workdir / "debug.log").read_text(encoding="latin-1"))


def measure(kind, build, plugin, tmp):
    sym, size = boot_test.read_elf_symbols(str(build / "image" / "protected_mode_image.elf"))
    layout = boot_test.read_layout(str(build / "image" / "protected_mode_image.layout"))
    first = run_boot(kind, build, tmp / f"{kind}-plain", [])
    old, new, output = first["preferred_address"], first["entry32_address"], first["entry"]
    moved = output + layout["moved_image_offset"]
    memory = layout["memory_size"]
    entry_symbol = "firmware_handover_32" if kind == "uefi32" else "firmware_handover_64"

    def at(base, name):
        if name not in sym:
            raise SystemExit(f"no symbol {name} in the image")
        return base + sym[name]

    relocate = next(n for n in sym if "efi_relocate_kernel" in n)
    exit_boot = next(n for n in sym if "9exit_boot" in n)
    marks = {"entry": at(old, entry_symbol), "efi_main": at(old, "efi_main"),
             "relocate": at(old, relocate), "exit_boot": at(old, exit_boot),
             "move": at(new, "move_image_up"), "decompress": at(moved, "decompress_kernel"),
             "kernel": output}
    own = [(old, old + memory), (new, new + memory), (moved, moved + memory),
           (output, output + layout["kernel_memory_size"])]
    copy = at(old, "copy_bytes")
    notes = tmp / f"{kind}-milestones.txt"
    plugin_args = [f"out={notes}"] + [f"mark={k}:{v:x}" for k, v in marks.items()]
    plugin_args += [f"own={lo:x}:{hi:x}" for lo, hi in own]
    plugin_args += [f"count=copy_bytes:{copy:x}:{copy + max(size['copy_bytes'], 1):x}"]
    # The call routine's first instruction: one execution per firmware call.
    caller = at(old, "firmware_call_32" if kind == "uefi32" else "firmware_call_64")
    plugin_args += [f"count=calls:{caller:x}:{caller + 1:x}"]
    second = run_boot(kind, build, tmp / f"{kind}-measured",
                      ["--qemu-arg=-plugin", "--qemu-arg=" + ",".join([str(plugin)] + plugin_args)])
    for key in ("preferred_address", "entry32_address", "entry"):
        if second[key] != first[key]:
            raise SystemExit(f"{kind}: the measured boot placed the image elsewhere ({key} "
                             f"{second[key]:#x}, before {first[key]:#x})")
    seen = {}
    for line in notes.read_text().splitlines():
        parts = line.split()
        if parts[0] in marks and parts[0] not in seen:
            seen[parts[0]] = [int(x) for x in parts[1:]]
    missing = [k for k in marks if k not in seen]
    if missing:
        raise SystemExit(f"{kind}: milestones never reached: {', '.join(missing)}")
    return first, marks, seen


def report(kind, first, marks, seen):
    total = seen["kernel"][0] - seen["entry"][0]
    fw_total = seen["move"][1] - seen["entry"][1]
    calls = seen["move"][3] - seen["entry"][3]
    lines = [f"{kind}: image loaded at {first['preferred_address']:#x}, relocated to "
             f"{first['entry32_address']:#x}, kernel at {first['entry']:#x}",
             f"  hand-over entry to kernel entry: {total:,d} instructions; in the firmware "
             f"(boot services, {calls} calls through the call routine): {fw_total:,d}"]
    for a, b, what in PHASES:
        n = seen[b][0] - seen[a][0]
        fw = seen[b][1] - seen[a][1]
        lines.append(f"  {what:<66} {n:>12,d}  ({100 * n / total:5.1f} %; firmware {fw:,d})")
    copy = seen["exit_boot"][2] - seen["relocate"][2]
    lines.append(f"  of which the relocation copy (copy_bytes): {copy:,d}")
    lines.append(f"  of which inflate and ELF (decompress_kernel on): {seen['kernel'][0] - seen['decompress'][0]:,d}")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build"), help="build directory of the image and tests")
    ap.add_argument("--only", choices=["uefi32", "uefi64"])
    a = ap.parse_args()
    build = Path(a.build).resolve()
    tmp = Path(tempfile.mkdtemp(prefix="tovak-handover-cost-"))
    try:
        plugin = tmp / "insn_milestones.so"
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(plugin),
                        str(ROOT / "bench" / "insn_milestones.c")], check=True)
        kinds = [a.only] if a.only else ["uefi32", "uefi64"]
        with concurrent.futures.ThreadPoolExecutor(len(kinds)) as pool:
            results = list(pool.map(lambda k: (k, measure(k, build, plugin, tmp)), kinds))
        print("EFI hand-over boots: guest instructions from the hand-over entry to the kernel entry "
              "(QEMU TCG, one run each)")
        for kind, (first, marks, seen) in results:
            print(report(kind, first, marks, seen))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
