#!/usr/bin/env python3
"""Cost of the UEFI image path on OVMF x64, measured in QEMU where time is
counted in executed instructions.

QEMU runs with -icount shift=4: the guest's time-stamp counter advances by
16 ticks per executed instruction and stands still while the gdbstub holds
the guest, so the stamps below do not depend on the host's speed (shift 0,
one tick per instruction, makes the shell's 5-second wait before
startup.nsh, a busy loop on the ACPI timer, last minutes). The UEFI shell
starts the image from a FAT volume (startup.nsh) with a command line that
names one 64 MiB initial RAM disk file.

Each configuration boots twice, in the same way:
  1. a plain boot to the sample kernel, whose report tells where the
     firmware had loaded the protected-mode image (preferred_address after
     efi_main's relocation), where it ran from then on (entry32_address)
     and where the kernel was entered;
  2. the measured boot, under the gdbstub: breakpoints at the PE entry
     (uefi_image_entry), at the entries of load_option_files (the file
     reads), efi_relocate_kernel and exit_boot and at their return
     addresses, at every firmware_file_read (the read requests), at
     move_image_up of the copy that runs on and at decompress_kernel of
     the moved copy, and at the kernel's entry. At each the guest's own
     TSC is read (RDTSC stepped in place, everything put back).
The configurations: the default 1 MiB read requests, and "efi=nochunk"
(one request per file). Printed: the time from the PE entry to the kernel
entry and its split, and the file-loading rate of both, with their ratio.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True    # nothing left behind in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "boot"))
import boot_test  # noqa: E402
from gdb_remote import GdbError, GdbRemote  # noqa: E402

MIB = 1 << 20


class MeasureError(Exception):
    pass


def symbol(symbols, name):
    """The value of a routine by its name; C++ names are found inside their
    mangled form (namespace tovak)."""
    if name in symbols:
        return symbols[name]
    pattern = re.compile(rf"^_ZN5tovak{len(name)}{name}E")
    found = [v for s, v in symbols.items() if pattern.match(s)]
    if len(found) != 1:
        raise MeasureError(f"symbol {name}: {len(found)} matches in the image's ELF")
    return found[0]


class Milestones:
    """Stands in for the harness's breakpoint stops: one gdbstub session
    that follows the boot from the PE entry to the kernel's entry."""

    def __init__(self, path, plan):
        self.path = path
        self.plan = plan               # addresses, from the located boot
        self.gdb = None
        self.armed = {}                # address -> handler
        self.stamps = {}               # milestone -> TSC
        self.spans = {}                # routine -> [calls, ticks]
        self.open_calls = {}           # return address -> (routine, TSC at its entry)
        self.reads = 0
        self.stops = {}
        self.notes = []
        self.failures = []
        self.done = False

    def __bool__(self):
        return True

    def qemu_args(self):
        return ["-gdb", f"unix:{self.path},server=on,wait=off", "-S"]

    def attach(self, deadline, alive):
        self.gdb = GdbRemote(self.path, deadline, alive)
        self.arm(self.plan["pe_entry"], self.pe_entry)
        self.gdb.resume()

    # ------------------------------------------------------------ plumbing
    def arm(self, address, handler):
        self.gdb.insert_hw_breakpoint(address)
        self.armed[address] = handler

    def disarm(self, address):
        self.gdb.remove_hw_breakpoint(address)
        del self.armed[address]

    def tsc(self, pc):
        return self.gdb.read_tsc_here(pc)

    def poll(self, monitor):
        if self.gdb is None or self.done:
            return
        if self.gdb.wait_stop(0) is None:
            return
        try:
            pc = self.gdb.read_registers()["rip"]
            handler = self.armed.get(pc)
            if handler is None:
                raise MeasureError(f"stopped at {pc:#x}, where no breakpoint is")
            handler(pc)
        except (MeasureError, GdbError) as e:
            self.failures.append(str(e))
            self.done = True
            self.gdb.detach()
            return
        if self.done:
            self.gdb.detach()
        else:
            self.gdb.resume()

    def routine(self, name, persistent=False):
        """A routine's entry: its return gets a one-shot breakpoint."""
        def hit(pc):
            rsp = self.gdb.read_registers()["rsp"]
            ret = int.from_bytes(self.gdb.read_memory(rsp, 8), "little")
            self.open_calls[ret] = (name, self.tsc(pc))
            self.arm(ret, self.returned)
            if persistent:     # step past the entry, stop there again next time
                self.disarm(pc)
                self.gdb.step()
                self.arm(pc, hit)
            else:
                self.disarm(pc)
        return hit

    def returned(self, pc):
        name, start = self.open_calls.pop(pc)
        span = self.spans.setdefault(name, [0, 0])
        span[0] += 1
        span[1] += self.tsc(pc) - start
        self.disarm(pc)

    def milestone(self, name, pc):
        self.stamps[name] = self.tsc(pc)
        self.disarm(pc)

    # ---------------------------------------------------------- the boot
    def pe_entry(self, pc):
        want = self.plan["entry_bytes"]
        if self.gdb.read_memory(pc, len(want)) != want:
            # Other code ran here before the image was loaded: not yet.
            self.disarm(pc)
            self.gdb.step()
            self.arm(pc, self.pe_entry)
            return
        self.milestone("pe_entry", pc)
        p = self.plan
        self.arm(p["load_option_files"], self.routine("load_option_files"))
        self.arm(p["firmware_file_read"], self.file_read)
        self.arm(p["efi_relocate_kernel"], self.routine("efi_relocate_kernel"))
        self.arm(p["exit_boot"], self.routine("exit_boot"))
        self.arm(p["move_image_up"], self.move_image_up)

    def file_read(self, pc):
        self.reads += 1
        self.disarm(pc)
        self.gdb.step()
        self.arm(pc, self.file_read)

    def move_image_up(self, pc):
        self.milestone("move_image_up", pc)
        self.disarm(self.plan["firmware_file_read"])
        self.arm(self.plan["decompress_kernel"], self.decompress_kernel)

    def decompress_kernel(self, pc):
        self.stamps["decompress_kernel"] = self.tsc(pc)
        self.routine("decompress_kernel")(pc)
        self.arm(self.plan["kernel_entry"], self.kernel_entry)

    def kernel_entry(self, pc):
        self.milestone("kernel_entry", pc)
        self.done = True

    def finish(self):
        if not self.done:
            self.failures.append("the kernel's entry was never reached under the gdbstub"
                                 f" (stamps: {sorted(self.stamps)})")

    def close(self):
        if self.gdb is not None:
            self.gdb.close()
            self.gdb = None


def boot(a, work, tag, options, milestones=None):
    """One boot from the UEFI shell; returns the kernel's report."""
    volume = os.path.join(work, f"{tag}-files")
    os.makedirs(volume, exist_ok=True)
    line = f"tovak.efi initrd=big.img {options}".strip()
    args = boot_test.parse_arguments([
        "--name", tag, "--workdir", os.path.join(work, tag), "--firmware", "uefi64",
        "--memory", a.memory, "--timeout", str(a.timeout),
        "--fat-file", f"{a.image}=tovak.efi", "--fat-file", f"{a.initrd}=big.img",
        "--fat-text", f"startup.nsh=fs0:\\r\\n{line}\\r\\n",
        "--qemu-arg=-icount", f"--qemu-arg=shift={a.shift}",
        "--expect-exit", "pass"])
    os.makedirs(args.workdir)
    b = boot_test.Boot(args)
    if milestones is not None:
        b.stops = milestones(os.path.join(b.sockdir, "g"))
    b.run()
    b.check()
    if b.failures:
        raise MeasureError(f"{tag}: " + "; ".join(b.failures) + f" (logs in {args.workdir})")
    return boot_test.kernel_report(b.debug())


def measure(a, work, tag, options, layout, sym, image):
    located = boot(a, work, f"{tag}-locate", options)
    # Where the firmware loaded the image: efi_main's relocation leaves the
    # old start in preferred_address (without one both name the same place).
    old = located["preferred_address"]
    runs_at = located["entry32_address"]
    moved = located["entry"] + layout["moved_image_offset"]
    pm_offset = (image[0x1F1] + 1) * 512
    entry = symbol(sym, "uefi_image_entry")
    plan = {
        "pe_entry": old + entry,
        "entry_bytes": image[pm_offset + entry:pm_offset + entry + 16],
        "load_option_files": old + symbol(sym, "load_option_files"),
        "firmware_file_read": old + symbol(sym, "firmware_file_read"),
        "efi_relocate_kernel": old + symbol(sym, "efi_relocate_kernel"),
        "exit_boot": old + symbol(sym, "exit_boot"),
        "move_image_up": runs_at + symbol(sym, "move_image_up"),
        "decompress_kernel": moved + symbol(sym, "decompress_kernel"),
        "kernel_entry": located["entry"],
    }
    holder = {}

    def make(path):
        holder["m"] = Milestones(path, plan)
        return holder["m"]

    report = boot(a, work, f"{tag}-measure", options, make)
    m = holder["m"]
    for key in ("entry32_address", "preferred_address", "entry"):
        if report[key] != located[key]:
            raise MeasureError(f"{tag}: the measured boot put things elsewhere ({key}"
                               f" {report[key]:#x}, not {located[key]:#x})")
    return m, report


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True, help="the boot image (a PE32+ file)")
    ap.add_argument("--layout", required=True, help="the protected-mode image's .layout file")
    ap.add_argument("--symbols", required=True, help="the protected-mode image's linked ELF")
    ap.add_argument("--initrd-bytes", type=lambda s: int(s, 0), default=64 * MIB)
    ap.add_argument("--memory", default="512M")
    ap.add_argument("--shift", type=int, default=4, help="icount shift: 2^shift ns per instruction")
    ap.add_argument("--timeout", type=float, default=240.0, help="limit for each QEMU run, seconds")
    ap.add_argument("--keep", action="store_true", help="keep the logs")
    a = ap.parse_args(argv)

    layout = boot_test.read_layout(a.layout)
    sym, _ = boot_test.read_elf_symbols(a.symbols)
    with open(a.image, "rb") as f:
        image = f.read()
    work = tempfile.mkdtemp(prefix="tovak-efi-boot-cost-")
    a.initrd = os.path.join(work, "big.img")
    with open(a.initrd, "wb") as f:
        f.write(os.urandom(a.initrd_bytes))
    try:
        chunked, report = measure(a, work, "chunked", "", layout, sym, image)
        single, _ = measure(a, work, "nochunk", "efi=nochunk", layout, sym, image)
    except (MeasureError, GdbError, OSError, KeyError) as e:
        print(f"efi_boot_cost: {type(e).__name__}: {e} (logs in {work})", file=sys.stderr)
        return 1

    def ticks(m, name):
        return m.spans.get(name, [0, 0])[1]

    s = chunked.stamps
    total = s["kernel_entry"] - s["pe_entry"]
    files = ticks(chunked, "load_option_files")
    relocation = ticks(chunked, "efi_relocate_kernel")
    leaving = ticks(chunked, "exit_boot")
    decompressor = s["kernel_entry"] - s["move_image_up"]
    inflating = ticks(chunked, "decompress_kernel")
    rest = total - files - relocation - leaving - decompressor
    per_tick = "one tick" if a.shift == 0 else f"{1 << a.shift} ticks"
    print(f"UEFI image path on OVMF x64 (QEMU TCG, -icount shift={a.shift}: the TSC advances {per_tick}"
          " per executed instruction)")
    print(f"  the UEFI shell starts the image with one initial RAM disk file of {a.initrd_bytes} bytes;"
          f" image loaded at {report['preferred_address']:#x}, run at {report['entry32_address']:#x},"
          f" kernel at {report['entry']:#x}")
    print()

    def row(label, n, of=total, indent=2):
        print(f"{'':<{indent}}{label:<{66 - indent}} {n:>13} ticks  {100.0 * n / of:6.2f} %")

    print("  (ticks; % of the PE entry to the kernel's entry)")
    row("PE entry (uefi_image_entry) to the kernel's entry", total)
    row(f"file reads: load_option_files ({chunked.reads} read requests)", files, indent=4)
    row("relocation: efi_relocate_kernel", relocation, indent=4)
    row("exit_boot (final memory map, leaving the boot services)", leaving, indent=4)
    row("decompressor: move_image_up to the kernel's entry", decompressor, indent=4)
    row("of which decompress_kernel", inflating, indent=6)
    row("the rest: entry, boot_params, graphics, ROMs, map conversion", rest, indent=4)
    print()
    single_files = ticks(single, "load_option_files")
    instruction = 1 << a.shift
    for label, m, n in (("1 MiB read requests", chunked, files), ("efi=nochunk", single, single_files)):
        print(f"  file loading, {label:<20} {m.reads:>4} requests {n:>13} ticks"
              f"  {a.initrd_bytes * instruction / n:7.3f} bytes per instruction")
    print(f"  ratio of the loading times, 1 MiB requests / nochunk: {files / single_files:.4f}")
    if a.keep:
        print(f"  logs kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
