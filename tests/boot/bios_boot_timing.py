#!/usr/bin/env python3
"""How long one legacy BIOS boot of the image takes in QEMU (SeaBIOS, QEMU's
own loader, software emulation), and where the time goes.

1. Wall time: the whole QEMU run, from starting the process to the sample
   kernel's exit through isa-debug-exit, several runs, host-dependent.
2. Instructions: one boot recorded with -icount shift=0 (record/replay),
   then replayed under the gdbstub with breakpoints at the milestones:
   the setup code's entry (QEMU's loader jumps there), its main steps,
   entry_32bit, decompress_kernel in the moved copy and the kernel's entry.
   At each the monitor's "info replay" gives the instructions executed since
   the reset, the same on every run and machine. Breakpoints are not set in
   the recorded run: a gdbstub stop lets the virtual clock run on.
   With shift=0,sleep=off the virtual clock, and so the TSC, advances one
   tick per instruction and jumps to the next timer when the processor
   halts; the kernel's own TSC read (entry_tsc, a few instructions past its
   entry, in the recorded run) is shown beside the counts.

Usage: bios_boot_timing.py --build <build dir> [--append TEXT] [--runs N]
Nothing here passes or fails on a figure.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boot_test import PASS_STATUS, Monitor, kernel_report, read_elf_symbols, read_layout  # noqa: E402
from gdb_remote import GdbRemote  # noqa: E402

SETUP_SEGMENT = 0x10000


def qemu_base(a, work, tag):
    return ["timeout", "--signal=KILL", str(a.timeout), a.qemu,
            "-machine", "pc", "-m", a.memory, "-cpu", "qemu64", "-accel", "tcg", "-smp", "1",
            "-display", "none", "-vga", "std", "-no-reboot", "-nodefaults", "-no-user-config",
            "-serial", f"file:{work}/{tag}-com1.log", "-debugcon", f"file:{work}/{tag}-debug.log",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-kernel", a.image, "-append", a.append]


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def wall_times(a, work):
    times = []
    for i in range(a.runs):
        start = time.monotonic()
        status = subprocess.run(qemu_base(a, work, f"wall{i}"), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        times.append(time.monotonic() - start)
        if status != PASS_STATUS:
            raise SystemExit(f"run {i}: QEMU status {status}, not the sample kernel's pass")
    return times


def record(a, work, rr_file):
    cmd = qemu_base(a, work, "record") + ["-icount", f"shift=0,sleep=off,rr=record,rrfile={rr_file}"]
    status = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    if status != PASS_STATUS:
        raise SystemExit(f"recorded boot: QEMU status {status}, not the sample kernel's pass")
    return kernel_report(read(f"{work}/record-debug.log"))


def replay(a, work, rr_file, milestones):
    sockdir = tempfile.mkdtemp(prefix="tovak-timing-")
    gdb_path, mon_path = os.path.join(sockdir, "g"), os.path.join(sockdir, "m")
    cmd = qemu_base(a, work, "replay") + [
        "-icount", f"shift=0,sleep=off,rr=replay,rrfile={rr_file}",
        "-gdb", f"unix:{gdb_path},server=on,wait=off", "-S",
        "-monitor", f"unix:{mon_path},server=on,wait=off"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    counts = {}
    try:
        deadline = time.monotonic() + a.timeout
        alive = lambda: proc.poll() is None  # noqa: E731
        monitor = Monitor(mon_path, deadline, alive)
        gdb = GdbRemote(gdb_path, deadline, alive)
        pending = {address: name for name, address in milestones}
        for address in pending:
            gdb.insert_hw_breakpoint(address)
        while pending:
            gdb.resume()
            while gdb.wait_stop(1.0) is None:
                if time.monotonic() > deadline or not alive():
                    raise SystemExit("replay ended before " + ", ".join(pending.values()))
            regs = monitor.command("info registers")
            m = re.search(r"CS =[0-9a-f]{4} ([0-9a-f]+)", regs)
            pc = (int(m.group(1), 16) + gdb.read_registers()["rip"]) & 0xFFFFFFFF
            name = pending.pop(pc, None)
            if name is None:
                raise SystemExit(f"replay stopped at {pc:#x}, where no breakpoint is")
            m = re.search(r"instruction count = (\d+)", monitor.command("info replay"))
            counts[name] = int(m.group(1))
            gdb.remove_hw_breakpoint(pc)
        gdb.detach()
        monitor.quit()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        shutil.rmtree(sockdir, ignore_errors=True)
    return counts


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="build directory (boot_image, setup and image ELFs)")
    p.add_argument("--append", default="earlyprintk=serial,ttyS0,115200")
    p.add_argument("--memory", default="512M")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--timeout", type=int, default=60)
    p.add_argument("--qemu", default="qemu-system-x86_64")
    a = p.parse_args()
    a.image = os.path.join(a.build, "boot_image")
    setup_sym, _ = read_elf_symbols(os.path.join(a.build, "setup", "setup.elf"))
    pm_sym, _ = read_elf_symbols(os.path.join(a.build, "image", "protected_mode_image.elf"))
    layout = read_layout(os.path.join(a.build, "image", "protected_mode_image.layout"))

    work = tempfile.mkdtemp(prefix="tovak-bios-timing-")
    try:
        walls = wall_times(a, work)
        rr_file = os.path.join(work, "boot.rr")
        report = record(a, work, rr_file)
        output = report["entry"]
        moved = output + layout["moved_image_offset"]
        milestones = [("setup_entry", SETUP_SEGMENT + 0x200)]
        for label, sym in (("cpu_requirements_check", "_Z22cpu_requirements_checkv"),
                           ("memory_size_probe", "_Z17memory_size_probev"),
                           ("select_video_mode", "_Z17select_video_modev"),
                           ("protected_mode_enter", "_Z20protected_mode_enterv")):
            if sym in setup_sym:
                milestones.append((label, SETUP_SEGMENT + setup_sym[sym]))
        milestones += [("entry_32bit", 0x100000),
                       ("decompress_kernel", moved + pm_sym["decompress_kernel"]),
                       ("kernel_entry", output)]
        counts = replay(a, work, rr_file, milestones)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"BIOS boot of {a.image} (SeaBIOS, QEMU's loader, TCG, -m {a.memory}, \"{a.append}\")")
    print(f"wall time of the whole QEMU run, {a.runs} runs: median {statistics.median(walls):.3f} s"
          f" (min {min(walls):.3f}, max {max(walls):.3f})")
    print("instructions from the reset to each milestone (-icount shift=0, replayed),"
          " and since the milestone before:")
    previous = 0
    for name, _ in sorted(milestones, key=lambda m: counts[m[0]]):
        n = counts[name]
        print(f"  {name:24s} {n:12,d}   +{n - previous:,d}")
        previous = n
    setup = counts["entry_32bit"] - counts["setup_entry"]
    pm = counts["kernel_entry"] - counts["entry_32bit"]
    total = counts["kernel_entry"] - counts["setup_entry"]
    print(f"setup entry to kernel entry: {total:,d} instructions: setup code {setup:,d}"
          f" ({100 * setup / total:.1f} %), protected-mode image (entry_32bit to the kernel,"
          f" the decompressor) {pm:,d} ({100 * pm / total:.1f} %)")
    print(f"firmware and QEMU's loader before the setup entry: {counts['setup_entry']:,d} instructions;"
          f" the decompressor is {100 * pm / counts['kernel_entry']:.1f} % of the reset to the kernel")
    print(f"kernel's entry_tsc in the recorded run: {report['entry_tsc']:,d}"
          f" ({report['entry_tsc'] - counts['kernel_entry']:,d} more than the instructions"
          f" to the kernel's entry: its own first instructions and any halted time)")


if __name__ == "__main__":
    main()
