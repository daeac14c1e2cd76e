#!/usr/bin/env python3
"""Cost of the UEFI image path on OVMF x64, measured in QEMU where time is
counted in executed instructions.

QEMU runs with -icount shift=4: the guest's time-stamp counter advances by
16 ticks per executed instruction and stands still while the gdbstub holds
the guest, so the stamps below do not depend on the host's speed (shift 0,
one tick per instruction, makes the shell's 5-second wait before
startup.nsh, a busy loop on the ACPI timer, last minutes; a key press ends
that wait at once). The UEFI shell starts the image from a FAT volume
(startup.nsh).

Each configuration boots twice, in the same way:
  1. a plain boot to the sample kernel, whose report tells where the
     firmware had loaded the protected-mode image (preferred_address after
     efi_main's relocation), where it ran from then on (entry32_address)
     and where the kernel was entered;
  2. the measured boot, under the gdbstub: breakpoints at the PE entry
     (uefi_image_entry), at the entries of load_option_files (the file
     reads), efi_relocate_kernel and exit_boot and at their return
     addresses, at every firmware_file_read (the read requests), at every
     copy_bytes inside efi_relocate_kernel (the relocation copy), at
     move_image_up of the copy that runs on, at run_moved_image and
     decompress_kernel of the moved copy, and at the kernel's entry. At
     each the guest's own TSC is read (RDTSC stepped in place, everything
     put back).

Two kinds of run, either or both:
  --image/--layout/--symbols: one image, booted with a command line that
     names one 64 MiB initial RAM disk file, with the default 1 MiB read
     requests and with "efi=nochunk" (one request per file). Printed: the
     split of the first, and the file-loading rate of both with their
     ratio.
  --kernel LABEL=IMAGE,LAYOUT,SYMBOLS (repeated): each image booted with no
     initial RAM disk. Printed for each: the split and the share of the
     path outside inflate, placement and file reads (decompress_kernel and
     load_option_files), which is what the image path itself adds.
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
        self.open_calls = {}           # return address -> (routine, TSC at its entry, on_return)
        self.copied = 0                # bytes the relocation's copy_bytes calls were asked for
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

    def routine(self, name, persistent=False, on_entry=None, on_return=None):
        """A routine's entry: its return gets a one-shot breakpoint.
        on_entry gets the registers at the entry; on_return runs at the
        return, after the span is taken."""
        def hit(pc):
            registers = self.gdb.read_registers()
            ret = int.from_bytes(self.gdb.read_memory(registers["rsp"], 8), "little")
            if on_entry is not None:
                on_entry(registers)
            self.open_calls[ret] = (name, self.tsc(pc), on_return)
            self.arm(ret, self.returned)
            if persistent:     # step past the entry, stop there again next time
                self.disarm(pc)
                self.gdb.step()
                self.arm(pc, hit)
            else:
                self.disarm(pc)
        return hit

    def returned(self, pc):
        name, start, on_return = self.open_calls.pop(pc)
        span = self.spans.setdefault(name, [0, 0])
        span[0] += 1
        span[1] += self.tsc(pc) - start
        self.disarm(pc)
        if on_return is not None:
            on_return()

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
        self.arm(p["efi_relocate_kernel"], self.routine(
            "efi_relocate_kernel", on_entry=lambda r: self.arm(p["copy_bytes"], self.relocation_copy),
            on_return=lambda: self.disarm(p["copy_bytes"])))
        self.arm(p["exit_boot"], self.routine("exit_boot"))
        self.arm(p["move_image_up"], self.move_image_up)

    def file_read(self, pc):
        self.reads += 1
        self.disarm(pc)
        self.gdb.step()
        self.arm(pc, self.file_read)

    def relocation_copy(self, pc):
        # copy_bytes(destination, source, count): the count in RDX.
        self.routine("relocation copy", persistent=True,
                     on_entry=lambda r: setattr(self, "copied", self.copied + r["rdx"]))(pc)

    def move_image_up(self, pc):
        self.milestone("move_image_up", pc)
        self.disarm(self.plan["firmware_file_read"])
        self.arm(self.plan["run_moved_image"], lambda at: self.milestone("run_moved_image", at))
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


class Subject:
    """One boot image and what the measurement reads from its build."""

    def __init__(self, label, image, layout, symbols):
        self.label = label
        self.path = image
        self.layout = boot_test.read_layout(layout)
        self.sym, self.sizes = boot_test.read_elf_symbols(symbols)
        with open(image, "rb") as f:
            self.image = f.read()


def boot(a, work, tag, subject, initrd, options, milestones=None):
    """One boot from the UEFI shell; returns the kernel's report. initrd:
    the file the command line names, or None for no initial RAM disk."""
    line = " ".join(["tovak.efi"] + (["initrd=big.img"] if initrd else []) + ([options] if options else []))
    files = ["--fat-file", f"{subject.path}=tovak.efi"]
    if initrd:
        files += ["--fat-file", f"{initrd}=big.img"]
    args = boot_test.parse_arguments([
        "--name", tag, "--workdir", os.path.join(work, tag), "--firmware", "uefi64",
        "--memory", a.memory, "--timeout", str(a.timeout)] + files + [
        "--fat-text", f"startup.nsh=fs0:\\r\\n{line}\\r\\n",
        # A key ends the shell's countdown before startup.nsh at once.
        "--sendkey", "serial:any other key to continue", "spc",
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


def measure(a, work, tag, subject, initrd, options=""):
    located = boot(a, work, f"{tag}-locate", subject, initrd, options)
    # Where the firmware loaded the image: efi_main's relocation leaves the
    # old start in preferred_address (without one both name the same place).
    old = located["preferred_address"]
    runs_at = located["entry32_address"]
    moved = located["entry"] + subject.layout["moved_image_offset"]
    image, sym = subject.image, subject.sym
    pm_offset = (image[0x1F1] + 1) * 512
    entry = symbol(sym, "uefi_image_entry")
    plan = {
        "pe_entry": old + entry,
        "entry_bytes": image[pm_offset + entry:pm_offset + entry + 16],
        "load_option_files": old + symbol(sym, "load_option_files"),
        "firmware_file_read": old + symbol(sym, "firmware_file_read"),
        "efi_relocate_kernel": old + symbol(sym, "efi_relocate_kernel"),
        "copy_bytes": old + symbol(sym, "copy_bytes"),
        "exit_boot": old + symbol(sym, "exit_boot"),
        "move_image_up": runs_at + symbol(sym, "move_image_up"),
        "run_moved_image": moved + symbol(sym, "run_moved_image"),
        "decompress_kernel": moved + symbol(sym, "decompress_kernel"),
        "kernel_entry": located["entry"],
    }
    holder = {}

    def make(path):
        holder["m"] = Milestones(path, plan)
        return holder["m"]

    report = boot(a, work, f"{tag}-measure", subject, initrd, options, make)
    m = holder["m"]
    for key in ("entry32_address", "preferred_address", "entry"):
        if report[key] != located[key]:
            raise MeasureError(f"{tag}: the measured boot put things elsewhere ({key}"
                               f" {report[key]:#x}, not {located[key]:#x})")
    for name in ("pe_entry", "move_image_up", "run_moved_image", "decompress_kernel", "kernel_entry"):
        if name not in m.stamps:
            raise MeasureError(f"{tag}: no stamp at {name}")
    # efi_relocate_kernel runs only when the image is not where it wants
    # to run; the others run once on every boot that reaches the kernel.
    for name, allowed in (("load_option_files", (1,)), ("efi_relocate_kernel", (0, 1)),
                          ("exit_boot", (1,)), ("decompress_kernel", (1,))):
        calls = m.spans.get(name, [0])[0]
        if calls not in allowed:
            raise MeasureError(f"{tag}: {name} returned {calls} times")
    return m, report


def ticks(m, name):
    return m.spans.get(name, [0, 0])[1]


def print_split(subject, m, report):
    """The PE entry to the kernel's entry, split; returns the share outside
    inflate, placement and file reads, in per cent."""
    s = m.stamps
    total = s["kernel_entry"] - s["pe_entry"]
    files = ticks(m, "load_option_files")
    relocation = ticks(m, "efi_relocate_kernel")
    copy = ticks(m, "relocation copy")
    leaving = ticks(m, "exit_boot")
    decompressor = s["kernel_entry"] - s["move_image_up"]
    image_move = s["run_moved_image"] - s["move_image_up"]
    zero_area = s["decompress_kernel"] - s["run_moved_image"]
    inflating = ticks(m, "decompress_kernel")
    rest = total - files - relocation - leaving - decompressor
    outside = total - files - inflating
    layout, sym = subject.layout, subject.sym
    stored = layout["image_size"]
    zero_bytes = symbol(sym, "zero_area_end") - symbol(sym, "zero_area_start")
    print(f"  {subject.label}: kernel ELF {layout['kernel_image_size']} bytes"
          f" ({layout['kernel_memory_size']} once placed), gzip member {layout['compressed_length']} bytes"
          f" ({layout['kernel_image_size'] / layout['compressed_length']:.2f}:1);"
          f" protected-mode image {stored} bytes stored, init area {layout['init_area_size']} bytes")
    print(f"    image loaded at {report['preferred_address']:#x}, run at {report['entry32_address']:#x},"
          f" kernel at {report['entry']:#x}")

    def row(label, n, indent=4):
        print(f"{'':<{indent}}{label:<{70 - indent}} {n:>13} ticks  {100.0 * n / total:6.2f} %")

    row("PE entry (uefi_image_entry) to the kernel's entry", total)
    row(f"file reads: load_option_files ({m.reads} read requests)", files, indent=6)
    row("relocation: efi_relocate_kernel", relocation, indent=6)
    row(f"of which its copy: copy_bytes, {m.copied} bytes", copy, indent=8)
    row("exit_boot (final memory map, leaving the boot services)", leaving, indent=6)
    row("decompressor: move_image_up to the kernel's entry", decompressor, indent=6)
    row(f"image move: move_image_up to run_moved_image ({symbol(sym, 'zero_area_start')} bytes)",
        image_move, indent=8)
    row(f"zero area ({zero_bytes} bytes): run_moved_image to decompress_kernel", zero_area, indent=8)
    row("inflate and placement: decompress_kernel", inflating, indent=8)
    row("the rest: entry, boot_params, graphics, ROMs, map conversion", rest, indent=6)
    share = 100.0 * outside / total
    print(f"    share outside inflate, placement and file reads: {share:.2f} %")
    return share


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", help="the boot image (a PE32+ file) for the initial RAM disk runs")
    ap.add_argument("--layout", help="its protected-mode image's .layout file")
    ap.add_argument("--symbols", help="its protected-mode image's linked ELF")
    ap.add_argument("--kernel", action="append", default=[], metavar="LABEL=IMAGE,LAYOUT,SYMBOLS",
                    help="a boot image measured with no initial RAM disk (repeat for more)")
    ap.add_argument("--initrd-bytes", type=lambda s: int(s, 0), default=64 * MIB)
    ap.add_argument("--memory", default="512M")
    ap.add_argument("--shift", type=int, default=4, help="icount shift: 2^shift ns per instruction")
    ap.add_argument("--timeout", type=float, default=240.0, help="limit for each QEMU run, seconds")
    ap.add_argument("--keep", action="store_true", help="keep the logs")
    a = ap.parse_args(argv)
    given = [x is not None for x in (a.image, a.layout, a.symbols)]
    if any(given) and not all(given):
        ap.error("--image, --layout and --symbols go together")
    if not any(given) and not a.kernel:
        ap.error("nothing to measure: give --image, --layout and --symbols, or --kernel")

    work = tempfile.mkdtemp(prefix="tovak-efi-boot-cost-")
    try:
        sizes = []
        for spec in a.kernel:
            label, sep, files = spec.partition("=")
            parts = files.split(",")
            if not sep or len(parts) != 3:
                raise MeasureError(f"--kernel {spec}: not LABEL=IMAGE,LAYOUT,SYMBOLS")
            subject = Subject(label, *parts)
            tag = re.sub(r"[^A-Za-z0-9]+", "-", label).strip("-") or "kernel"
            sizes.append((subject,) + measure(a, work, f"{tag}-no-initrd", subject, None))
        loading = None
        if a.image:
            subject = Subject(os.path.basename(a.image), a.image, a.layout, a.symbols)
            a.initrd = os.path.join(work, "big.img")
            with open(a.initrd, "wb") as f:
                f.write(os.urandom(a.initrd_bytes))
            chunked, report = measure(a, work, "chunked", subject, a.initrd)
            single, _ = measure(a, work, "nochunk", subject, a.initrd, "efi=nochunk")
            loading = (subject, chunked, report, single)
    except (MeasureError, GdbError, OSError, KeyError, ValueError) as e:
        print(f"efi_boot_cost: {type(e).__name__}: {e} (logs in {work})", file=sys.stderr)
        return 1

    per_tick = "one tick" if a.shift == 0 else f"{1 << a.shift} ticks"
    print(f"UEFI image path on OVMF x64 (QEMU TCG, -icount shift={a.shift}: the TSC advances {per_tick}"
          " per executed instruction)")
    print("  (ticks; % of the PE entry to the kernel's entry)")
    if sizes:
        print()
        print("  the UEFI shell starts the image with no initial RAM disk")
        shares = []
        for subject, m, report in sizes:
            shares.append((subject.label, print_split(subject, m, report)))
            print()
        if len(shares) > 1:
            print("  share outside inflate, placement and file reads: "
                  + ", ".join(f"{label} {share:.2f} %" for label, share in shares))
    if loading:
        subject, chunked, report, single = loading
        print()
        print(f"  the UEFI shell starts the image with one initial RAM disk file of {a.initrd_bytes} bytes")
        print_split(subject, chunked, report)
        print()
        files = ticks(chunked, "load_option_files")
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
