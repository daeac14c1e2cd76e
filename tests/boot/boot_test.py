#!/usr/bin/env python3
"""Runs one QEMU boot and checks what it shows.

QEMU runs under software emulation with no display, no reboot (a reset or
triple fault ends it), COM1 (and optionally COM2) and the debug port 0xE9
written to files, the isa-debug-exit device at 0xF4 and an HMP monitor on a
unix socket. The boot ends when QEMU exits, when the expected halt has been
seen, or at the hard time limit, where QEMU is killed.

Firmware (--firmware):
  bios       SeaBIOS on -machine pc (the default)
  uefi64     OVMF x64 on -machine q35
  uefi32     OVMF ia32 (the secure-boot build: q35 with smm=on and the
             flash marked secure; secure boot stays off without keys)
  (seabios, ovmf64 and ovmf32 are the same three under their old names.)
  OVMF's code file is flash unit 0, read-only; unit 1 is a fresh copy of
  its variable store for every run (in the log directory). OVMF's console
  (the firmware's text output) is COM1, captured like any serial output;
  its terminal escapes are kept in the log and stripped from what
  --expect-serial and --forbid-serial look at when the firmware is UEFI.
  A FAT volume for the firmware to boot from: --fat-dir DIR (copied, so the
  guest's writes stay in the log directory), --fat-file SRC=PATH (a file
  placed at PATH in the volume, e.g. EFI/BOOT/BOOTX64.EFI) and
  --fat-text PATH=TEXT (a file with that text, e.g. startup.nsh); any of
  them gives the guest one FAT drive (-drive file=fat:rw:...).
  OVMF under software emulation needs seconds per boot: give UEFI boots a
  --timeout of their own and run them in parallel.

Checks (all optional, all reported together):
  --expect-exit      QEMU's exit status ("pass"/"fail" are the sample
                     kernel's, "loader-error" the test loader's, or a number)
  --stop-when        end the run once texts have appeared (then check)
  --expect-halted    QEMU still runs once the output has settled, and the
                     monitor shows the CPU halted just past a HLT byte,
                     twice at the same address
  --expect-serial / --expect-debug / --expect-screen
                     substrings that must appear, in the given order
  --expect-serial-exact  the whole COM1 output
  --expect-serial-head   COM1 up to the sample kernel's first line
                     ("tovak-kernel: "), exactly: what came before the kernel
  --expect-serial2 / --expect-serial2-exact  the same for COM2 (captured
                     when asked for)
  --forbid-serial / --forbid-debug / --forbid-screen  substrings that must not appear
  --expect-no-serial COM1 stays silent
  --expect-field K=V a field of the sample kernel's report
  --check EXPR       a Python expression over the report (k), the test
                     loader's lines (loader), the image layout (layout), ELF
                     symbols (sym, size), --var values (var) and, after
                     --expect-halted, the registers of the halted CPU (reg:
                     reg.RIP, reg.CR3, ... as the monitor names them)
  --check-set NAME   a named group of --check expressions (see CHECK_SETS)
The VGA text screen is read through the monitor (pmemsave). Keys can be
sent through the monitor once a text has appeared (--sendkey); keys whose
text never appears fail the run.
Breakpoint stops through QEMU's gdbstub: --gdb-break, --gdb-write
(breakpoint_stops.py); facts for BIOS-path checks: --image,
--setup-symbols, --make-initrd (bios_facts.py); generated files on the FAT
volume (--fat-pattern) and facts for firmware-path checks
(firmware_facts.py).

Logs stay in --workdir when the test fails (or with --keep-logs).
"""

import argparse
import ast
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import bios_facts
import breakpoint_stops
import firmware_facts
from gdb_remote import GdbError

PASS_STATUS = (0x10 << 1) | 1          # sample kernel: checks held
FAIL_STATUS = (0x11 << 1) | 1          # sample kernel: a check failed
LOADER_ERROR_STATUS = (0x12 << 1) | 1  # test loader refused its options
KERNEL_LINE = "tovak-kernel: "         # start of every line of the sample kernel's report

KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30

OVMF = {
    "uefi64": ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
    "uefi32": ("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd"),
}
FIRMWARE_NAMES = {"bios": "bios", "seabios": "bios", "uefi64": "uefi64", "ovmf64": "uefi64",
                  "uefi32": "uefi32", "ovmf32": "uefi32"}
DEFAULT_MACHINE = {"bios": "pc", "uefi64": "q35", "uefi32": "q35"}


# ------------------------------------------------------------ helpers for checks
def aligned(x, a):
    return x % a == 0


def align_up(x, a):
    return (x + a - 1) // a * a


def output_address(place, alignment=2 * MIB):
    """Where the image inflates the kernel: its start rounded up to the
    alignment, and at least 16 MiB."""
    out = (place + alignment - 1) & ~(alignment - 1) & 0xFFFFFFFFFFFFFFFF
    return max(out, 16 * MIB)


def within(x, lo, hi):
    return lo <= x <= hi


# Named groups of checks. "moved" is the base of the image's moved copy.
_HANDOFF = [
    "k.report == 'end'",
    "k.self_check == 'pass'",
    "k.data_pattern == 'ok'",
    "k.rsi == loader.params",
    "k.rflags & 0x200 == 0",                  # IF
    "k.rflags & 0x400 == 0",                  # DF
    "(k.ds, k.es, k.ss, k.fs, k.gs) == (0, 0, 0, 0, 0)",
    "k.entry == output_address(loader.place, loader.get('align', 2 * MIB))",
    "k.efer & 0x500 == 0x500",                # LME and LMA
    "k.entry_page == '2m'",
    "k.identity_end >= 4 * GIB",
    "k.header_sum == loader.header_sum_image",
    "k.address_range_sum == loader.address_range_sum",
    "within(k.rsp, k.entry + layout.moved_image_offset + sym.decompressor_stack,"
    " k.entry + layout.moved_image_offset + sym.get('decompressor_stack_end',"
    " sym.decompressor_stack + size.decompressor_stack))",
    # ... and at its very top: nothing is left on the stack at the jump.
    "k.rsp == k.entry + layout.moved_image_offset + sym.get('decompressor_stack_end',"
    " sym.decompressor_stack + size.decompressor_stack)",
]
CHECK_SETS = {
    # Kernel entered through entry_32bit: the image's own table and map.
    "entry32": _HANDOFF + [
        "k.cs == 0x10",
        "k.cr0 & ~0x10 == 0x80000001",          # ET (bit 4) reads as 1 whatever is written
        "k.cr4 & 0x20 == 0x20",
        "k.cr3 & ~0xFFF == k.entry + layout.moved_image_offset + sym.identity_page_tables",
        "k.entry_page_entry & 0x19F == 0x183",  # accessed and dirty aside
        "k.identity_page_sizes == '2m'",
    ],
    # Kernel entered through entry_64bit: the loader's table and map.
    "entry64": _HANDOFF + [
        "k.cs == 0x28",
        "k.cr3 == loader.cr3",
    ],
    # The test loader jumped straight into the kernel (no image).
    "kernel-direct": [
        "k.report == 'end'",
        "k.self_check == 'pass'",
        "k.data_pattern == 'ok'",
        "k.entry == loader.place",
        "k.rsi == loader.params",
        "k.cs == 0x28",
        "k.cr3 == loader.cr3",
        "k.rsp == loader.stack_top",
        "k.entry_page == '2m'",
        "k.identity_end == 4 * GIB",
        "k.header_sum == loader.header_sum",
        "k.address_range_sum == loader.address_range_sum",
        "k.address_range_count == loader.address_range_count",
        "(k.cursor_column, k.cursor_row) == (loader.cursor_column, loader.cursor_row)",
    ],
}

CHECK_SETS.update(firmware_facts.CHECK_SETS)


class Fields:
    """Attribute access to one source of key=value facts."""

    def __init__(self, what, values):
        self._what = what
        self._values = values

    def __getattr__(self, key):
        if key.startswith("_"):
            raise AttributeError(key)
        try:
            return self._values[key]
        except KeyError:
            raise LookupError(f"{self._what} has no '{key}'") from None

    def __getitem__(self, key):
        return self.__getattr__(key)

    def get(self, key, default=None):
        return self._values.get(key, default)

    def has(self, key):
        return key in self._values


def parse_value(text):
    text = text.strip()
    if re.fullmatch(r"0x[0-9a-fA-F]+", text):
        return int(text, 16)
    if re.fullmatch(r"-?[0-9]+", text):
        return int(text)
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        return re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), text[1:-1])
    return text


def kernel_report(text):
    """The sample kernel's lines: "tovak-kernel: key=value" (value: the
    rest of the line). A repeated key keeps its last value ("report" is
    "begin" at the start and "end" once the report is complete)."""
    fields = {}
    for line in text.splitlines():
        m = re.match(r"tovak-kernel: ([A-Za-z0-9_.]+)=(.*)$", line.rstrip("\r"))
        if m:
            fields[m.group(1)] = parse_value(m.group(2))
    return fields


def loader_facts(text):
    """The test loader's lines: "loader: [word] key=value key=value"."""
    facts = {}
    for line in text.splitlines():
        if not line.startswith("loader: "):
            continue
        for token in line[len("loader: "):].split():
            if "=" in token:
                key, value = token.split("=", 1)
                facts[key] = parse_value(value)
    return facts


def read_layout(path):
    values = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                key, value = line.split("=", 1)
                values[key.strip()] = parse_value(value)
    return values


def read_elf_symbols(path):
    """Symbol values and sizes from an ELF32/ELF64 .symtab (little-endian)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        raise ValueError(f"{path}: not an ELF file")
    is64 = data[4] == 2
    if is64:
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    else:
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = []
    for i in range(shnum):
        base = shoff + i * shentsize
        if is64:
            _, stype, _, _, off, size, link, _, _, entsize = struct.unpack_from("<IIQQQQIIQQ", data, base)
        else:
            _, stype, _, _, off, size, link, _, _, entsize = struct.unpack_from("<IIIIIIIIII", data, base)
        sections.append((stype, off, size, link, entsize))
    values, sizes = {}, {}
    for stype, off, size, link, entsize in sections:
        if stype != 2:  # SHT_SYMTAB
            continue
        str_off = sections[link][1]
        for j in range(size // entsize):
            base = off + j * entsize
            if is64:
                name, _, _, _, value, sym_size = struct.unpack_from("<IBBHQQ", data, base)
            else:
                name, value, sym_size, _, _, _ = struct.unpack_from("<IIIBBH", data, base)
            end = data.index(b"\0", str_off + name)
            sym = data[str_off + name:end].decode("ascii", "replace")
            if sym and sym not in values:
                values[sym] = value
                sizes[sym] = sym_size
    return values, sizes


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape")


# ------------------------------------------------------------- image corruption
def gzip_deflate_start(data, offset):
    """Offset of the first DEFLATE byte of the gzip member at `offset`, the
    way the decompressor finds it (10 header bytes, then the stored name)."""
    if data[offset:offset + 3] != b"\x1f\x8b\x08":
        raise ValueError("payload is not a gzip member")
    pos = offset + 10
    if data[offset + 3] & 0x08:
        pos = data.index(b"\0", pos) + 1
    return pos


PT_LOAD = 1


def load_headers(elf):
    """(offset of the header, p_offset, p_paddr, p_filesz, p_memsz) of each PT_LOAD."""
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phnum, = struct.unpack_from("<H", elf, 0x38)
    out = []
    for i in range(phnum):
        at = phoff + 56 * i
        p_type, = struct.unpack_from("<I", elf, at)
        if p_type == PT_LOAD:
            p_offset, _, p_paddr, p_filesz, p_memsz = struct.unpack_from("<QQQQQ", elf, at + 8)
            out.append((at, p_offset, p_paddr, p_filesz, p_memsz))
    return out


def segment_moved_up(elf, layout):
    # The first PT_LOAD's destination 0x100 bytes above its source: the
    # forward copy would run over its own unread bytes.
    at, p_offset, p_paddr, p_filesz, _ = load_headers(elf)[0]
    assert p_filesz > 0x100
    struct.pack_into("<Q", elf, at + 0x18, 0x1000000 + p_offset + 0x100)


def headers_past_the_end(elf, layout):
    # The program header table's last entry ends one byte past the image.
    phnum, = struct.unpack_from("<H", elf, 0x38)
    struct.pack_into("<Q", elf, 0x20, len(elf) - 56 * phnum + 1)


def memory_past_the_area(elf, layout):
    # The last PT_LOAD's memory ends one byte past init_area_size.
    at, _, p_paddr, _, _ = load_headers(elf)[-1]
    struct.pack_into("<Q", elf, at + 0x28, layout["init_area_size"] - (p_paddr - 0x1000000) + 1)


ELF_DAMAGE = {
    "elf-segment-up": segment_moved_up,
    "elf-headers-past-end": headers_past_the_end,
    "elf-memory-past-area": memory_past_the_area,
}


def damaged_kernel_member(member, damage, layout):
    """The payload's gzip member with its inflated kernel image damaged by
    `damage` and compressed again into the same number of bytes: the image's
    layout (payload length, move offset) stays as built. The trailer is
    dropped when the new data needs its 8 bytes; nothing reads it."""
    start = gzip_deflate_start(member, 0)
    elf = bytearray(zlib.decompressobj(-15).decompress(member[start:]))
    damage(elf, layout)
    for level, strategy in ((9, zlib.Z_DEFAULT_STRATEGY), (9, zlib.Z_FILTERED), (6, zlib.Z_DEFAULT_STRATEGY)):
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
        body = c.compress(bytes(elf)) + c.flush()
        trailer = struct.pack("<II", zlib.crc32(elf), len(elf) & 0xFFFFFFFF)
        new = member[:start] + body
        if len(new) + 8 <= len(member):
            new += trailer
        if len(new) <= len(member):
            return new + bytes(len(member) - len(new))
    raise ValueError("the damaged kernel image does not compress into the payload's length")


def corrupt_image(src, dst, mode, layout):
    data = bytearray(open(src, "rb").read())
    offset = layout["compressed_offset"]
    length = layout["compressed_length"]
    if mode == "bad-magic":
        data[offset] ^= 0xFF
    elif mode == "bad-block":
        # BTYPE 11 (reserved) in the first block header: inflate refuses it.
        start = gzip_deflate_start(data, offset)
        data[start] |= 0x06
    elif mode == "flip":
        # Four inverted bytes in the DEFLATE data, from its middle on at the
        # first place where inflate must notice: DEFLATE has no check of its
        # own (the gzip trailer is not read), so many flips only change the
        # inflated bytes.
        start = gzip_deflate_start(data, offset)
        end = offset + length - 8
        for at in range(start + (end - start) // 2, end - 4):
            trial = bytearray(data[start:end])
            for i in range(at - start, at - start + 4):
                trial[i] ^= 0xFF
            try:
                zlib.decompressobj(-15).decompress(bytes(trial))
            except zlib.error:
                for i in range(at, at + 4):
                    data[i] ^= 0xFF
                break
        else:
            raise ValueError("no flip in the DEFLATE data that inflate detects")
    elif mode in ELF_DAMAGE:
        data[offset:offset + length] = damaged_kernel_member(bytes(data[offset:offset + length]),
                                                             ELF_DAMAGE[mode], layout)
    else:
        raise ValueError(f"unknown corruption {mode}")
    with open(dst, "wb") as f:
        f.write(data)


# ------------------------------------------------------------------ the monitor
ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[()][A-Za-z0-9]")


class Monitor:
    def __init__(self, path, deadline, alive):
        self.sock = None
        while time.monotonic() < deadline and alive():
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                self.sock = s
                break
            except OSError:
                s.close()
                time.sleep(0.05)
        if self.sock is None:
            raise RuntimeError("monitor socket never came up")
        self.sock.settimeout(10)
        self._read_until_prompt()

    def _read_until_prompt(self):
        buf = b""
        while not buf.endswith(b"(qemu) "):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("monitor closed")
            buf += chunk
        return ANSI.sub("", buf.decode("latin-1"))

    def command(self, cmd):
        self.sock.sendall(cmd.encode("ascii") + b"\n")
        out = self._read_until_prompt()
        out = out[: -len("(qemu) ")]
        # The monitor echoes the command line first.
        lines = out.replace("\r", "").split("\n")
        if lines and cmd.strip() in lines[0]:
            lines = lines[1:]
        return "\n".join(lines)

    def quit(self):
        """Ends QEMU and waits until it has closed the monitor."""
        try:
            self.sock.sendall(b"quit\n")
            while self.sock.recv(65536):
                pass
        except OSError:
            pass

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def code_segment_base(text):
    """The base of CS in an "info registers" dump (0 when not shown)."""
    m = re.search(r"^CS\s*=\s*[0-9a-fA-F]+\s+([0-9a-fA-F]+)", text, re.M)
    return int(m.group(1), 16) if m else 0


def parse_registers(text):
    regs = {}
    for key, value in re.findall(r"\b([A-Z][A-Z0-9]*)\s?=\s?([0-9a-fA-F]+)\b", text):
        regs.setdefault(key, int(value, 16))
    return regs


# ------------------------------------------------------------------- the run
class Boot:
    def __init__(self, args):
        self.args = args
        self.failures = []
        self.notes = []
        self.workdir = args.workdir
        self.sockdir = tempfile.mkdtemp(prefix="tovak-mon-")
        self.monitor_path = os.path.join(self.sockdir, "m")
        self.serial_paths = [os.path.join(self.workdir, "serial0.log")]
        if args.serial2:
            self.serial_paths.append(os.path.join(self.workdir, "serial1.log"))
        self.debug_path = os.path.join(self.workdir, "debug.log")
        self.qemu_log = os.path.join(self.workdir, "qemu.log")
        self.screen_path = os.path.join(self.workdir, "screen.bin")
        self.proc = None
        self.monitor = None
        self.exit_status = None
        self.echoed = 0
        self.halt_registers = {}
        self.screen_text = None
        self.screen_time = 0.0
        setup_symbols = read_elf_symbols(args.setup_symbols)[0] if args.setup_symbols else {}
        image_symbols = read_elf_symbols(args.symbols)[0] if args.symbols else {}
        self.stops = breakpoint_stops.BreakpointStops(args, self.workdir, self.sockdir, setup_symbols,
                                                      image_symbols)

    # -------------------------------------------------------------- command
    def command_line(self):
        a = self.args
        machine = a.machine or DEFAULT_MACHINE[a.firmware]
        if a.firmware == "uefi32" and "smm=" not in machine:
            machine += ",smm=on"   # the secure-boot build needs SMM
        cmd = [a.qemu, "-machine", machine, "-m", a.memory, "-cpu", a.cpu,
               "-accel", "tcg", "-smp", "1",
               "-display", "none", "-vga", "std", "-no-reboot", "-nodefaults", "-no-user-config"]
        for path in self.serial_paths:
            cmd += ["-serial", f"file:{path}"]
        cmd += ["-debugcon", f"file:{self.debug_path}"]
        if not a.no_debug_exit:
            cmd += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        cmd += ["-monitor", f"unix:{self.monitor_path},server=on,wait=off"]
        if a.firmware in OVMF:
            code, vars_template = OVMF[a.firmware]
            vars_copy = os.path.join(self.workdir, "ovmf-vars.fd")
            shutil.copyfile(vars_template, vars_copy)
            if a.firmware == "uefi32":
                cmd += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
            cmd += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
                    "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
        if a.kernel:
            cmd += ["-kernel", a.kernel]
        if self.initrd:
            cmd += ["-initrd", self.initrd]
        if a.append is not None:
            cmd += ["-append", a.append]
        if a.drive:
            cmd += ["-drive", f"file={a.drive},format=raw,if=ide,index=0"]
        if self.fat_dir:
            cmd += ["-drive", f"file=fat:rw:{self.fat_dir},format=raw"]
        cmd += self.stops.qemu_args()
        cmd += a.qemu_arg
        # A second, outer limit in case this script itself is stopped.
        return ["timeout", "--signal=KILL", str(int(a.timeout) + 10)] + cmd

    # ---------------------------------------------------------------- files
    def read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def serial(self, index=0):
        text = self.read(self.serial_paths[index])
        if self.args.firmware in OVMF:
            text = ANSI.sub("", text)
        return text

    def prepare_fat_volume(self):
        """The FAT drive's directory in the log directory, or None."""
        a = self.args
        if not (a.fat_dir or a.fat_file or a.fat_text or a.fat_pattern):
            return None
        root = os.path.join(self.workdir, "fat")
        if a.fat_dir:
            shutil.copytree(a.fat_dir, root)
        else:
            os.makedirs(root)
        for item in a.fat_file:
            src, sep, dest = item.partition("=")
            if not sep or not dest:
                raise SystemExit(f"--fat-file {item!r}: expected SRC=PATH")
            path = os.path.join(root, dest.lstrip("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copyfile(src, path)
        for item in a.fat_text:
            dest, sep, text = item.partition("=")
            if not sep or not dest:
                raise SystemExit(f"--fat-text {item!r}: expected PATH=TEXT")
            path = os.path.join(root, dest.lstrip("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="latin-1", newline="") as f:
                f.write(unescape(text))
        firmware_facts.write_patterns(a, root)
        return root

    def debug(self):
        return self.read(self.debug_path)

    def outputs_signature(self):
        return tuple(os.path.getsize(p) if os.path.exists(p) else -1
                     for p in self.serial_paths + [self.debug_path])

    def read_screen(self):
        if self.monitor is None:
            return None
        cols, rows = self.args.screen_cols, self.args.screen_rows
        if os.path.exists(self.screen_path):
            os.unlink(self.screen_path)
        self.monitor.command(f'pmemsave {self.args.screen_base:#x} {cols * rows * 2} "{self.screen_path}"')
        for _ in range(100):
            if os.path.exists(self.screen_path) and os.path.getsize(self.screen_path) == cols * rows * 2:
                break
            time.sleep(0.01)
        else:
            return self.screen_text
        raw = open(self.screen_path, "rb").read()
        chars = bytes(raw[i] for i in range(0, len(raw), 2))
        lines = [chars[r * cols:(r + 1) * cols].decode("cp437").rstrip() for r in range(rows)]
        self.screen_text = "\n".join(lines)
        return self.screen_text

    def source_text(self, source):
        if source == "serial":
            return self.serial()
        if source == "serial2":
            return self.serial(1)
        if source == "debug":
            return self.debug()
        if source == "screen":
            # Read through the monitor at most five times a second.
            if self.screen_text is None or time.monotonic() - self.screen_time > 0.2:
                self.read_screen()
                self.screen_time = time.monotonic()
            return self.screen_text or ""
        raise ValueError(f"unknown text source {source}")

    # ------------------------------------------------------------------ run
    def run(self):
        a = self.args
        self.initrd = bios_facts.prepare_initrd(a, self.workdir)
        self.fat_dir = self.prepare_fat_volume()
        if a.corrupt_initrd:
            if not a.layout or not a.initrd:
                raise SystemExit("--corrupt-initrd needs --layout and --initrd")
            self.initrd = os.path.join(self.workdir, "corrupted-" + os.path.basename(a.initrd))
            corrupt_image(a.initrd, self.initrd, a.corrupt_initrd, read_layout(a.layout))
        cmd = self.command_line()
        with open(os.path.join(self.workdir, "command.txt"), "w") as f:
            f.write(" ".join(repr(c) if " " in c else c for c in cmd) + "\n")
        start = time.monotonic()
        deadline = start + a.timeout
        with open(self.qemu_log, "wb") as log:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         start_new_session=True)
        try:
            self.monitor = Monitor(self.monitor_path, min(deadline, time.monotonic() + 20),
                                   lambda: self.proc.poll() is None)
        except (RuntimeError, OSError) as e:
            if self.proc.poll() is None:
                self.fail(f"no monitor: {e}")
        if self.monitor is not None and self.stops:
            try:
                self.stops.attach(min(deadline, time.monotonic() + 20), lambda: self.proc.poll() is None)
            except (GdbError, OSError) as e:
                self.fail(f"gdbstub: {type(e).__name__}: {e}")
        try:
            self.watch(start, deadline)
        except (OSError, RuntimeError) as e:
            self.fail(f"monitor: {type(e).__name__}: {e}")
        finally:
            self.stop()
        self.elapsed = time.monotonic() - start

    def watch(self, start, deadline):
        a = self.args
        pending_keys = list(a.sendkey)
        last_signature, last_change = None, time.monotonic()
        halted_checked = False
        halt_problem = None
        stopped = False
        while True:
            now = time.monotonic()
            status = self.proc.poll()
            self.echo_serial()
            if status is not None:
                self.exit_status = status
                self.echo_serial()
                break
            if self.monitor is not None:
                self.stops.poll(self.monitor)
            if now >= deadline:
                self.fail(f"timed out after {a.timeout:.0f} s"
                          + (f"; last halt check: {halt_problem}" if halt_problem else ""))
                self.dump_registers("at the time limit")
                return
            while pending_keys and self.monitor is not None:
                when, keys = pending_keys[0]
                source, _, text = when.partition(":")
                if unescape(text) not in self.source_text(source):
                    break
                for key in keys.replace(",", " ").split():
                    self.monitor.command(f"sendkey {key}")
                    time.sleep(0.05)
                self.notes.append(f"sent {keys!r} after {text!r} on {source}")
                pending_keys.pop(0)
            if a.stop_when and not pending_keys and all(
                    unescape(when.partition(":")[2]) in self.source_text(when.partition(":")[0])
                    for when in a.stop_when):
                self.notes.append("stopped: " + ", ".join(repr(w) for w in a.stop_when) + " seen")
                stopped = True
                break
            sig = self.outputs_signature()
            if sig != last_signature:
                last_signature, last_change = sig, now
            if a.expect_halted and not pending_keys and now - last_change >= a.settle \
                    and now - start >= a.settle and self.expected_text_seen():
                # Not halted yet may still become halted: look again until
                # the time limit.
                halt_problem = self.halt_problem()
                if halt_problem is None:
                    halted_checked = True
                    break
                time.sleep(0.25)
            time.sleep(0.05)
        for when, keys in pending_keys:
            self.fail(f"keys {keys!r} never sent: {when!r} did not appear")
        if a.stop_when and not stopped and self.exit_status is not None:
            self.fail(f"QEMU ended (status {self.exit_status}) before {a.stop_when} appeared")
        if a.expect_halted and not halted_checked:
            self.fail(f"QEMU ended (status {self.exit_status}) where a halt was expected"
                      " (-no-reboot: a reset or triple fault ends QEMU)")

    def echo_serial(self):
        """--echo-serial: COM1's new bytes to this terminal."""
        if not self.args.echo_serial:
            return
        try:
            with open(self.serial_paths[0], "rb") as f:
                f.seek(self.echoed)
                data = f.read()
        except FileNotFoundError:
            return
        if data:
            self.echoed += len(data)
            sys.stdout.buffer.write(data)
            sys.stdout.flush()

    def expected_text_seen(self):
        a = self.args
        com2 = self.serial(1) if a.serial2 else ""
        return (all(unescape(t) in self.serial() for t in a.expect_serial) and
                all(unescape(t) in com2 for t in a.expect_serial2) and
                (a.expect_serial2_exact is None or unescape(a.expect_serial2_exact) in com2) and
                all(unescape(t) in self.debug() for t in a.expect_debug))

    def halt_problem(self):
        """None when the CPU sits halted just past a HLT byte, at the same
        address in two register dumps; otherwise what is wrong."""
        if self.monitor is None:
            return "no monitor to check the halt with"
        first = parse_registers(self.monitor.command("info registers"))
        time.sleep(0.2)
        second_text = self.monitor.command("info registers")
        second = parse_registers(second_text)
        with open(os.path.join(self.workdir, "registers.txt"), "w") as f:
            f.write(second_text)
        ip_key = "RIP" if "RIP" in second else "EIP"
        ip = second.get(ip_key, 0)
        if second.get("HLT") != 1 or first.get("HLT") != 1:
            return f"CPU not halted (HLT={second.get('HLT')}, {ip_key}={ip:#x})"
        if first.get(ip_key) != ip:
            return f"CPU left its halt: {ip_key} {first.get(ip_key, 0):#x} -> {ip:#x}"
        # The byte before the halt, at its linear address: real-mode code
        # (the setup code, the BIOS) runs at CS's base plus IP.
        out = self.monitor.command(f"x /1bx {code_segment_base(second_text) + ip - 1:#x}")
        m = re.search(r":\s*0x([0-9a-f]{2})", out)
        if not m or int(m.group(1), 16) != 0xF4:
            return f"halted at {ip:#x}, but the byte before it is not HLT ({out.strip()!r})"
        self.notes.append(f"halted at {ip_key}={ip:#x}")
        self.halt_registers = second
        if self.wants_screen():
            self.read_screen()
        return None

    def wants_screen(self):
        a = self.args
        return bool(a.expect_screen or a.expect_screen_line or a.forbid_screen)

    def dump_registers(self, when):
        if self.monitor is None:
            return
        try:
            text = self.monitor.command("info registers")
            with open(os.path.join(self.workdir, "registers.txt"), "w") as f:
                f.write(text)
            regs = parse_registers(text)
            ip = regs.get("RIP", regs.get("EIP", 0))
            self.notes.append(f"registers {when}: IP={ip:#x} HLT={regs.get('HLT')} "
                              f"CR0={regs.get('CR0', 0):#x} (registers.txt)")
        except (OSError, RuntimeError) as e:
            self.notes.append(f"no registers {when}: {e}")

    def stop(self):
        if self.proc.poll() is None and self.wants_screen() and self.screen_text is None:
            try:
                self.read_screen()
            except (OSError, RuntimeError):
                pass
        if self.monitor is not None:
            if self.proc.poll() is None:
                self.monitor.quit()
            self.monitor.close()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.stops.finish()
        self.stops.close()
        self.notes += self.stops.notes
        self.failures += self.stops.failures
        shutil.rmtree(self.sockdir, ignore_errors=True)

    # --------------------------------------------------------------- checks
    def fail(self, message):
        self.failures.append(message)

    def check_ordered(self, what, text, needles):
        pos = 0
        for needle in needles:
            n = unescape(needle)
            found = text.find(n, pos)
            if found < 0:
                if n in text:
                    self.fail(f"{what}: {needle!r} appears, but not after the text before it")
                else:
                    self.fail(f"{what}: {needle!r} not found")
                return
            pos = found + len(n)

    def namespace(self):
        a = self.args
        text = self.debug()
        report = kernel_report(text) or kernel_report(self.serial())
        layout = read_layout(a.layout) if a.layout else {}
        sym, size = read_elf_symbols(a.symbols) if a.symbols else ({}, {})
        var = {}
        for item in a.var:
            key, _, value = item.partition("=")
            var[key] = parse_value(value)
        ns = bios_facts.namespace(self, Fields, read_elf_symbols)
        ns.update(firmware_facts.namespace(self))
        ns.update({
            "k": Fields("kernel report", report),
            "loader": Fields("loader output", loader_facts(text)),
            "layout": Fields("layout", layout),
            "sym": Fields("symbols", sym),
            "size": Fields("symbol sizes", size),
            "var": Fields("variables", var),
            "reg": Fields("registers at the halt", self.halt_registers),
            "aligned": aligned, "align_up": align_up, "output_address": output_address,
            "within": within, "KIB": KIB, "MIB": MIB, "GIB": GIB,
            "min": min, "max": max, "len": len, "int": int, "str": str, "all": all, "any": any,
        })
        return ns

    def evaluate(self, expr, ns):
        try:
            ok = eval(compile(expr, "<check>", "eval"), {"__builtins__": {}}, ns)  # noqa: S307
        except LookupError as e:
            self.fail(f"check {expr!r}: {e}")
            return
        except Exception as e:  # a malformed check is a failure too
            self.fail(f"check {expr!r}: {type(e).__name__}: {e}")
            return
        if not ok:
            self.fail(f"check {expr!r} failed; {self.explain(expr, ns)}")

    @staticmethod
    def explain(expr, ns):
        shown = []
        for node in ast.walk(ast.parse(expr, mode="eval")):
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) \
                    and isinstance(ns.get(node.value.id), Fields):
                name = f"{node.value.id}.{node.attr}"
                value = ns[node.value.id].get(node.attr, "<missing>")
            elif isinstance(node, ast.Attribute) and isinstance(node.value, ast.Attribute) \
                    and isinstance(node.value.value, ast.Name) \
                    and isinstance(ns.get(node.value.value.id), Fields):
                # Two levels: at.<stop>.<key>.
                inner = ns[node.value.value.id].get(node.value.attr)
                name = f"{node.value.value.id}.{node.value.attr}.{node.attr}"
                value = inner.get(node.attr, "<missing>") if isinstance(inner, Fields) else "<missing>"
            elif isinstance(node, ast.Call) and isinstance(node.func, ast.Name) \
                    and callable(ns.get(node.func.id)) and node.func.id not in ("len", "int", "str"):
                # A helper's result, as the check saw it.
                name = ast.unparse(node)
                try:
                    value = eval(compile(ast.Expression(node), "<explain>", "eval"),  # noqa: S307
                                 {"__builtins__": {}}, ns)
                except Exception as e:  # shown, not raised: the check has failed already
                    value = f"<{type(e).__name__}: {e}>"
            else:
                continue
            if isinstance(value, Fields):
                continue
            if isinstance(value, (bytes, bytearray)) and len(value) > 64:
                value = f"<{len(value)} bytes>"
            item = f"{name}={value:#x}" if isinstance(value, int) else f"{name}={value!r}"
            if item not in shown:
                shown.append(item[:400])
        return ", ".join(shown) if shown else "no fields involved"

    def check(self):
        a = self.args
        expected = {"pass": PASS_STATUS, "fail": FAIL_STATUS, "loader-error": LOADER_ERROR_STATUS}
        if a.expect_exit is not None:
            want = expected.get(a.expect_exit)
            want = int(a.expect_exit, 0) if want is None else want
            if self.exit_status is None:
                self.fail(f"QEMU did not exit (expected status {want})")
            elif self.exit_status != want:
                self.fail(f"QEMU exit status {self.exit_status}, expected {want}")
        serial = self.serial()
        debug = self.debug()
        if a.expect_serial:
            self.check_ordered("serial", serial, a.expect_serial)
        if a.expect_serial_exact is not None and serial != unescape(a.expect_serial_exact):
            self.fail(f"serial output {serial!r} is not {unescape(a.expect_serial_exact)!r}")
        if a.expect_no_serial and serial:
            self.fail(f"serial output expected to be empty, got {serial[:200]!r}")
        for t in a.forbid_serial:
            if unescape(t) in serial:
                self.fail(f"serial: {t!r} must not appear")
        if a.expect_debug:
            self.check_ordered("debug port", debug, a.expect_debug)
        for t in a.forbid_debug:
            if unescape(t) in debug:
                self.fail(f"debug port: {t!r} must not appear")
        if a.expect_serial_head is not None:
            head = serial.split(KERNEL_LINE, 1)[0]
            if head != unescape(a.expect_serial_head):
                self.fail(f"COM1 before the kernel's report is {head!r},"
                          f" not {unescape(a.expect_serial_head)!r}")
        if a.expect_serial2:
            self.check_ordered("COM2", self.serial(1), a.expect_serial2)
        if a.expect_serial2_exact is not None and self.serial(1) != unescape(a.expect_serial2_exact):
            self.fail(f"COM2 output {self.serial(1)!r} is not {unescape(a.expect_serial2_exact)!r}")
        if self.wants_screen():
            if self.screen_text is None:
                self.fail("the screen could not be read (QEMU had ended)")
            else:
                with open(os.path.join(self.workdir, "screen.txt"), "w") as f:
                    f.write(self.screen_text + "\n")
                if a.expect_screen:
                    self.check_ordered("screen", self.screen_text, a.expect_screen)
                for t in a.forbid_screen:
                    if unescape(t) in self.screen_text:
                        self.fail(f"screen: {t!r} must not appear")
                lines = self.screen_text.split("\n")
                for spec in a.expect_screen_line:
                    row, _, text = spec.partition(":")
                    row = int(row)
                    got = lines[row] if -len(lines) <= row < len(lines) else None
                    if got != unescape(text):
                        self.fail(f"screen row {row} is {got!r}, expected {unescape(text)!r}")
        checks = []
        for name in a.check_set:
            if name not in CHECK_SETS:
                self.fail(f"unknown check set {name}")
                continue
            checks += CHECK_SETS[name]
        for item in a.expect_field:
            key, _, value = item.partition("=")
            checks.append(f"k.{key} == {parse_value(value)!r}")
        checks += a.check
        if checks:
            ns = self.namespace()
            for expr in checks:
                self.evaluate(expr, ns)


def parse_arguments(argv=None):
    """The harness's options (also for scripts that drive a Boot of their own)."""
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--name", default="boot")
    p.add_argument("--workdir", help="log directory (default: a new temporary one)")
    p.add_argument("--keep-logs", action="store_true")
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--machine", help="QEMU machine (default: pc for bios, q35 for UEFI)")
    p.add_argument("--memory", default="512M")
    p.add_argument("--cpu", default="qemu64")
    p.add_argument("--firmware", choices=sorted(FIRMWARE_NAMES), default="bios",
                   help="bios (SeaBIOS), uefi64 (OVMF x64) or uefi32 (OVMF ia32)")
    p.add_argument("--kernel")
    p.add_argument("--initrd")
    p.add_argument("--append")
    p.add_argument("--drive", help="raw disk image")
    p.add_argument("--fat-dir", help="directory given to the guest as a FAT drive (a copy of it)")
    p.add_argument("--fat-file", action="append", default=[], metavar="SRC=PATH",
                   help="a file placed at PATH in the FAT drive")
    p.add_argument("--fat-text", action="append", default=[], metavar="PATH=TEXT",
                   help="a file at PATH in the FAT drive holding TEXT (escapes as in --expect-*)")
    p.add_argument("--serial2", action="store_true", help="COM2 to a file too")
    p.add_argument("--echo-serial", action="store_true", help="show COM1 here as it arrives")
    p.add_argument("--no-debug-exit", action="store_true",
                   help="no isa-debug-exit device: the sample kernel halts instead of ending QEMU")
    p.add_argument("--qemu-arg", action="append", default=[])
    p.add_argument("--timeout", type=float, default=60.0, help="hard limit in seconds")
    p.add_argument("--settle", type=float, default=1.0, help="quiet seconds before a halt is checked")
    p.add_argument("--layout")
    p.add_argument("--symbols")
    p.add_argument("--var", action="append", default=[])
    p.add_argument("--corrupt-initrd", choices=["bad-magic", "bad-block", "flip"] + sorted(ELF_DAMAGE))
    p.add_argument("--screen-base", type=lambda s: int(s, 0), default=0xB8000)
    p.add_argument("--screen-cols", type=int, default=80)
    p.add_argument("--screen-rows", type=int, default=25)
    p.add_argument("--stop-when", action="append", default=[], metavar="SOURCE:TEXT",
                   help="end the run once every such text has appeared (serial, serial2, debug, screen)")
    p.add_argument("--sendkey", nargs=2, action="append", default=[], metavar=("SOURCE:TEXT", "KEYS"))
    p.add_argument("--expect-exit")
    p.add_argument("--expect-halted", action="store_true")
    p.add_argument("--expect-serial", action="append", default=[])
    p.add_argument("--expect-serial-exact")
    p.add_argument("--expect-serial-head", metavar="TEXT",
                   help="COM1 before the sample kernel's first line, exactly")
    p.add_argument("--expect-serial2", action="append", default=[])
    p.add_argument("--expect-serial2-exact", metavar="TEXT", help="the whole COM2 output")
    p.add_argument("--expect-no-serial", action="store_true")
    p.add_argument("--forbid-serial", action="append", default=[])
    p.add_argument("--expect-debug", action="append", default=[])
    p.add_argument("--forbid-debug", action="append", default=[])
    p.add_argument("--expect-screen", action="append", default=[])
    p.add_argument("--forbid-screen", action="append", default=[])
    p.add_argument("--expect-screen-line", action="append", default=[], metavar="ROW:TEXT")
    p.add_argument("--expect-field", action="append", default=[], metavar="KEY=VALUE")
    p.add_argument("--check", action="append", default=[], metavar="EXPR")
    p.add_argument("--check-set", action="append", default=[], choices=sorted(CHECK_SETS))
    breakpoint_stops.add_arguments(p)
    bios_facts.add_arguments(p)
    firmware_facts.add_arguments(p)
    args = p.parse_args(argv)
    args.firmware = FIRMWARE_NAMES[args.firmware]
    if args.expect_serial2 or args.expect_serial2_exact is not None:
        args.serial2 = True
    return args


def main(argv=None):
    args = parse_arguments(argv)

    temporary = args.workdir is None
    if temporary:
        args.workdir = tempfile.mkdtemp(prefix=f"tovak-boot-{args.name}-")
    else:
        shutil.rmtree(args.workdir, ignore_errors=True)
        os.makedirs(args.workdir)

    boot = Boot(args)
    boot.run()
    boot.check()

    facts = loader_facts(boot.debug())
    report = kernel_report(boot.debug())
    if "tsc" in facts and "entry_tsc" in report:
        boot.notes.append(f"time stamp: loader jump to kernel entry {report['entry_tsc'] - facts['tsc']} ticks")
    for note in boot.notes:
        print(f"{args.name}: {note}")
    if boot.failures:
        print(f"FAIL {args.name} ({boot.elapsed:.1f} s, QEMU status {boot.exit_status})")
        for f in boot.failures:
            print(f"  - {f}")
        outputs = [("COM1", boot.serial()), ("debug port", boot.debug())]
        if args.serial2:
            outputs.insert(1, ("COM2", boot.serial(1)))
        for label, text in outputs:
            print(f"--- {label} (last 3000 bytes) ---")
            print(text[-3000:])
        if boot.screen_text is not None:
            print("--- screen ---")
            print(boot.screen_text)
        qemu_log = boot.read(boot.qemu_log)
        if qemu_log:
            print("--- QEMU ---")
            print(qemu_log[-2000:])
        print(f"logs kept in {args.workdir}")
        return 1
    print(f"PASS {args.name} ({boot.elapsed:.1f} s)")
    if not args.keep_logs:
        shutil.rmtree(args.workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
