#!/usr/bin/env python3
"""Boot cost of the protected-mode image, measured in QEMU where time is
counted in executed instructions.

QEMU runs with -icount shift=0: the guest's time-stamp counter then advances
by exactly one tick per executed instruction (as QEMU counts them: each
iteration of a REP-prefixed string instruction is one), whatever the host's
speed, so every figure below is the same on every run and every machine.

One boot is recorded (QEMU's record/replay, rr=record):
  - the test loader reads the TSC right before it jumps into the image and
    prints the value ("loader: jump entry=... tsc=...");
  - the sample kernel reads the TSC among its first instructions and
    reports it ("tovak-kernel: entry_tsc=...");
  - their difference is the boot cost, figure 1.
The same recording is then replayed under QEMU's gdbstub (rr=replay, the
guest executes the identical instruction stream): breakpoints at the
milestones of the boot and at the entries and returns of the decompressor's
routines, each read with the monitor's instruction count, split that cost
into its phases without touching the guest. Figure 2 is the cost of
inflating and placing the kernel: inflate_gzip_payload plus
place_elf_segments. The replay also checks the method: the instruction
count between the two TSC reads must equal the TSC difference.

Breakpoints are not put into the recorded run itself: every stop of the
gdbstub lets QEMU's virtual clock, and so the TSC, run on.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True    # nothing left behind in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "boot"))
from boot_test import (PASS_STATUS, kernel_report, loader_facts, read_elf_symbols,  # noqa: E402
                       read_layout)

RDTSC = b"\x0f\x31"
REG_RSP, REG_RIP = 7, 16          # gdb's x86-64 register numbers


class MeasureError(Exception):
    pass


# ------------------------------------------------------------ gdb remote link
class GdbLink:
    """The few packets of the gdb remote protocol that the measurement needs."""

    def __init__(self, path, deadline):
        self.deadline = deadline
        self.buf = b""
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise MeasureError("QEMU's gdbstub never came up")
                time.sleep(0.05)
        self.sock = s

    def _recv(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise MeasureError("time limit reached while waiting for QEMU")
        self.sock.settimeout(left)
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def _packet(self):
        while True:
            start = self.buf.find(b"$")
            if start >= 0:
                end = self.buf.find(b"#", start)
                if end >= 0 and len(self.buf) >= end + 3:
                    body = self.buf[start + 1:end]
                    self.buf = self.buf[end + 3:]
                    self.sock.sendall(b"+")
                    return body.decode("latin-1")
            self._recv()

    def send(self, payload):
        data = payload.encode("latin-1")
        self.sock.sendall(b"$%s#%02x" % (data, sum(data) & 0xFF))
        while b"+" not in self.buf:
            self._recv()
        self.buf = self.buf[self.buf.index(b"+") + 1:]

    def command(self, payload):
        self.send(payload)
        return self._packet()

    def ok(self, payload):
        reply = self.command(payload)
        if reply != "OK":
            raise MeasureError(f"gdbstub refused {payload!r}: {reply!r}")

    def monitor(self, text):
        self.send("qRcmd," + text.encode("ascii").hex())
        out = ""
        while True:
            reply = self._packet()
            if reply == "OK":
                return out
            if reply.startswith("O"):
                out += bytes.fromhex(reply[1:]).decode("latin-1")
            else:
                raise MeasureError(f"monitor command {text!r}: {reply!r}")

    def register(self, number):
        """A 64-bit register by its place in the 'g' reply (x86-64 order:
        the 16 general registers, then RIP)."""
        reply = self.command("g")
        field = reply[16 * number:16 * number + 16]
        if not re.fullmatch(r"[0-9a-fA-F]{16}", field):
            raise MeasureError(f"register {number}: reply {reply[:80]!r}")
        return int.from_bytes(bytes.fromhex(field), "little")

    def memory(self, address, length):
        reply = self.command(f"m{address:x},{length:x}")
        if not re.fullmatch(r"(?:[0-9a-fA-F]{2})+", reply):
            raise MeasureError(f"memory at {address:#x}: {reply!r}")
        return bytes.fromhex(reply)

    def wait_stop(self):
        """The guest's stop reply; None once QEMU has ended."""
        try:
            reply = self._packet()
        except EOFError:
            return None
        if reply[:1] in ("W", "X"):
            return None
        if reply[:1] not in ("T", "S"):
            raise MeasureError(f"unexpected stop reply {reply!r}")
        return reply

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------- QEMU runs
def qemu_command(a, work, tag, rr_mode, rr_file, gdb_path=None):
    cmd = ["timeout", "--signal=KILL", str(int(a.timeout) + 5),
           a.qemu, "-machine", "pc", "-m", a.memory, "-cpu", a.cpu, "-accel", "tcg", "-smp", "1",
           "-icount", f"shift={a.shift},rr={rr_mode},rrfile={rr_file}",
           "-display", "none", "-no-reboot", "-nodefaults", "-no-user-config",
           "-serial", f"file:{work}/{tag}-com1.log", "-serial", f"file:{work}/{tag}-com2.log",
           "-debugcon", f"file:{work}/{tag}-debug.log",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", a.loader, "-initrd", a.image, "-append", a.append]
    if gdb_path:
        cmd += ["-gdb", f"unix:{gdb_path},server=on,wait=off", "-S"]
    return cmd


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return ""


def record(a, work, rr_file):
    cmd = qemu_command(a, work, "record", "record", rr_file)
    with open(f"{work}/record-qemu.log", "wb") as log:
        status = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                timeout=a.timeout + 10).returncode
    debug = read_text(f"{work}/record-debug.log")
    if status != PASS_STATUS:
        raise MeasureError(f"recorded boot ended with status {status}, not the sample kernel's pass"
                           f" ({PASS_STATUS}); QEMU: {read_text(f'{work}/record-qemu.log')[-500:]!r}")
    facts, report = loader_facts(debug), kernel_report(debug)
    m = re.search(r"^loader: jump entry=(0x[0-9a-f]+) tsc=(0x[0-9a-f]+)$", debug, re.M)
    if not m or "entry_tsc" not in report or "entry" not in report:
        raise MeasureError("the loader's stamp or the kernel's entry_tsc is missing from the debug port")
    if "place" not in facts:
        raise MeasureError("the loader did not say where it put the image")
    return {"jump": int(m.group(1), 16), "loader_tsc": int(m.group(2), 16), "place": facts["place"],
            "entry_tsc": report["entry_tsc"], "output": report["entry"],
            "debug": debug}


class Calls:
    def __init__(self):
        self.count = 0
        self.inclusive = 0   # instructions from entry to return
        self.exclusive = 0   # less those of the measured routines that it called


class Phases:
    """Instruction counts at the boot's milestones and inside decompress_kernel,
    from a replay of the recording under the gdbstub."""

    def __init__(self, link):
        self.link = link
        self.armed = {}          # address -> handler
        self.at = {}             # milestone -> instruction count
        self.calls = {}          # routine -> Calls
        self.stack = []          # open calls, innermost last: [routine, return address, rsp, start, callees]
        self.on_decompressed = None

    def count(self):
        out = self.link.monitor("info replay")
        m = re.search(r"instruction count = (\d+)", out)
        if not m:
            raise MeasureError(f"no instruction count from the monitor: {out.strip()!r}")
        return int(m.group(1))

    def arm(self, address, handler):
        self.link.ok(f"Z0,{address:x},1")
        self.armed[address] = handler

    def disarm(self, address):
        self.link.ok(f"z0,{address:x},1")
        del self.armed[address]

    def step(self):
        self.link.send("s")
        if self.link.wait_stop() is None:
            raise MeasureError("QEMU ended during a single step")

    def run(self):
        while self.armed:
            self.link.send("c")
            if self.link.wait_stop() is None:
                raise MeasureError("QEMU ended before every milestone was reached: "
                                   + ", ".join(f"{a:#x}" for a in self.armed))
            pc = self.link.register(REG_RIP)
            handler = self.armed.get(pc)
            if handler is None:
                raise MeasureError(f"stopped at {pc:#x}, where no breakpoint is")
            handler(pc)

    # --------------------------------------------------------------- milestones
    def milestone(self, name, then=None):
        def hit(pc):
            self.at[name] = self.count()
            self.disarm(pc)
            if then:
                then()
        return hit

    def routine(self, name, persistent):
        """Entry of a routine: its return address gets a one-shot breakpoint."""
        def hit(pc):
            rsp = self.link.register(REG_RSP)
            ret = int.from_bytes(self.link.memory(rsp, 8), "little")
            self.stack.append([name, ret, rsp, self.count(), 0])
            if ret not in self.armed:     # (a recursive call shares it)
                self.arm(ret, self.returned)
            if persistent:       # step over the entry, then stop there again next time
                self.disarm(pc)
                self.step()
                self.arm(pc, hit)
            else:
                self.disarm(pc)
        return hit

    def returned(self, pc):
        name, ret, rsp, start, callees = self.stack[-1]
        if ret != pc or self.link.register(REG_RSP) != rsp + 8:
            raise MeasureError(f"{name}: returned to {pc:#x} out of order or on another stack")
        self.stack.pop()
        spent = self.count() - start
        calls = self.calls.setdefault(name, Calls())
        calls.count += 1
        calls.inclusive += spent
        calls.exclusive += spent - callees
        if self.stack:
            self.stack[-1][4] += spent
        if not any(c[1] == pc for c in self.stack):
            self.disarm(pc)
        if name == "decompress_kernel":
            # Its routines are done with; nothing else may stop the run.
            for address in [a for a, h in self.armed.items() if h != self.returned]:
                self.disarm(address)
            self.at["decompress_kernel_return"] = self.count()
            if self.on_decompressed:
                self.on_decompressed()


def replay(a, work, rr_file, recorded, layout, image_sym, loader_sym):
    gdb_path = os.path.join(tempfile.mkdtemp(prefix="tovak-gdb-"), "g")
    cmd = qemu_command(a, work, "replay", "replay", rr_file, gdb_path)
    log = open(f"{work}/replay-qemu.log", "wb")
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    link = None
    try:
        link = GdbLink(gdb_path, time.monotonic() + a.timeout)
        link.command("?")
        p = Phases(link)
        place = recorded["place"]                  # where the loader put the image
        output = recorded["output"]
        base = output + layout["moved_image_offset"]

        def kernel_entered():
            # The kernel's TSC read: a few instructions past its entry.
            for _ in range(64):
                if link.memory(link.register(REG_RIP), 2) == RDTSC:
                    p.at["kernel_tsc_read"] = p.count()
                    return
                p.step()
            raise MeasureError("no RDTSC within 64 instructions of the kernel's entry")

        def in_decompressor():
            for name, persistent in (("configure_serial_console", False), ("console_write", True),
                                     ("inflate_gzip_payload", False), ("place_elf_segments", False)):
                p.arm(base + image_sym[name], p.routine(name, persistent))

        def decompress_hit(pc):
            p.at["decompress_kernel"] = p.count()
            p.routine("decompress_kernel", False)(pc)
            in_decompressor()

        def decompress_returned():
            p.arm(output, p.milestone("kernel_entry", kernel_entered))
        p.on_decompressed = decompress_returned

        # Milestones in boot order, each armed once the one before it is
        # reached (at 16 MiB the image's entry is also the kernel's).
        chain = [
            ("image_entry", recorded["jump"]),
            ("move_image_up", place + image_sym["move_image_up"]),
            ("run_moved_image", base + image_sym["run_moved_image"]),
        ]

        def arm_chain(i):
            if i == len(chain):
                p.arm(base + image_sym["decompress_kernel"], decompress_hit)
                return
            name, address = chain[i]
            p.arm(address, p.milestone(name, lambda: arm_chain(i + 1)))

        def stamp_hit(pc):
            if link.memory(pc, 2) != RDTSC:
                raise MeasureError(f"the loader's read_tsc at {pc:#x} does not start with RDTSC")
            p.at["loader_tsc_read"] = p.count()
            p.disarm(pc)
            arm_chain(0)

        p.arm(loader_sym["read_tsc"], stamp_hit)
        p.run()
        # Let the replay run to its end (the kernel's report and exit), so
        # that its output can be compared with the recording's.
        link.command("D")
        proc.wait(timeout=a.timeout)
        return p
    finally:
        if link is not None:
            link.close()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        log.close()
        shutil.rmtree(os.path.dirname(gdb_path), ignore_errors=True)


# ------------------------------------------------------------------- report
def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--loader", required=True, help="the test loader (multiboot ELF32)")
    ap.add_argument("--image", required=True, help="the protected-mode image (.bin)")
    ap.add_argument("--layout", required=True, help="its .layout file")
    ap.add_argument("--symbols", required=True, help="its linked ELF (.elf)")
    ap.add_argument("--kernel", help="the kernel ELF inside the image (for its size only)")
    ap.add_argument("--append", default='place=0x100000 entry=32 cmdline="earlyprintk=serial,ttyS1,115200"',
                    help="the test loader's options")
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--memory", default="512M")
    ap.add_argument("--cpu", default="qemu64")
    ap.add_argument("--shift", type=int, default=0, help="icount shift: 2^shift ns per instruction")
    ap.add_argument("--timeout", type=float, default=120.0, help="limit for each QEMU run, seconds")
    ap.add_argument("--keep", action="store_true", help="keep the recording and the logs")
    a = ap.parse_args(argv)
    if "entry=elf" in a.append:
        ap.error("the boot must go through the image (entry=32 or entry=64)")

    layout = read_layout(a.layout)
    image_sym, _ = read_elf_symbols(a.symbols)
    loader_sym, _ = read_elf_symbols(a.loader)
    work = tempfile.mkdtemp(prefix="tovak-boot-cost-")
    rr_file = os.path.join(work, "boot.rr")
    try:
        recorded = record(a, work, rr_file)
        phases = replay(a, work, rr_file, recorded, layout, image_sym, loader_sym)
        for output in ("debug", "com1", "com2"):
            if read_text(f"{work}/replay-{output}.log") != read_text(f"{work}/record-{output}.log"):
                raise MeasureError(f"the replay's {output} output differs from the recording's")
    except (MeasureError, OSError, subprocess.TimeoutExpired) as e:
        print(f"boot_cost: {e} (logs in {work})", file=sys.stderr)
        return 1

    at, calls = phases.at, phases.calls
    for name in ("decompress_kernel", "inflate_gzip_payload", "place_elf_segments"):
        if name not in calls:
            print(f"boot_cost: {name} was never seen to return (logs in {work})", file=sys.stderr)
            return 1
    tsc_cost = recorded["entry_tsc"] - recorded["loader_tsc"]
    counted = at["kernel_tsc_read"] - at["loader_tsc_read"]
    per_instruction = 1 << a.shift
    work_cost = (calls["inflate_gzip_payload"].inclusive + calls["place_elf_segments"].inclusive) \
        * per_instruction

    clock = ("one tick" if a.shift == 0 else f"{per_instruction} ticks") + " per executed instruction"
    print(f"Boot cost of the protected-mode image (QEMU TCG, -icount shift={a.shift}: the TSC advances {clock})")
    print(f"  loader options: {a.append}")
    sizes = f"{os.path.getsize(a.kernel)} bytes ELF, " if a.kernel else ""
    print(f"  kernel: {sizes}{layout['compressed_length']} bytes gzip, {layout['kernel_image_size']} bytes inflated")
    print()
    figures = [
        ("boot cost: kernel's TSC at its entry - loader's TSC before its jump", f"{tsc_cost}", "ticks"),
        ("inflating and placing: inflate_gzip_payload + place_elf_segments", f"{work_cost}", "ticks"),
        ("ratio inflating and placing / boot cost", f"{work_cost / tsc_cost:.4f}", ""),
    ]
    for label, value, unit in figures:
        print(f"  {label:<68} {value:>10} {unit}".rstrip())
    print()
    print("  phases of the same recorded boot, from its replay (instructions; % of the boot cost):")

    def row(label, n, indent=4):
        print(f"{'':<{indent}}{label:<{70 - indent}} {n:>10}  {100.0 * n / counted:6.2f} %")

    row("loader: its TSC read, its stamp line and its jump", at["image_entry"] - at["loader_tsc_read"])
    row("image entry to move_image_up (CPU check, page tables, long mode)",
        at["move_image_up"] - at["image_entry"])
    row("move_image_up to run_moved_image (the copy of the image)", at["run_moved_image"] - at["move_image_up"])
    row("run_moved_image to decompress_kernel (zero area cleared)",
        at["decompress_kernel"] - at["run_moved_image"])
    row("decompress_kernel", calls["decompress_kernel"].inclusive)
    for name, label in (("configure_serial_console", "configure_serial_console"),
                        ("console_write", "console_write"),
                        ("inflate_gzip_payload", "inflate_gzip_payload (inflate and its set-up)"),
                        ("place_elf_segments", "place_elf_segments, less its console_write")):
        c = calls.get(name, Calls())
        row(f"{label} ({c.count} call{'' if c.count == 1 else 's'})", c.exclusive, 6)
    row("the rest of decompress_kernel", calls["decompress_kernel"].exclusive, 6)
    row("decompress_kernel's return to the kernel's entry", at["kernel_entry"] - at["decompress_kernel_return"])
    row("kernel: its entry to its TSC read", at["kernel_tsc_read"] - at["kernel_entry"])
    row("loader's TSC read to kernel's TSC read", counted)
    row("of which the image alone: its entry to the kernel's entry", at["kernel_entry"] - at["image_entry"])
    if counted * per_instruction != tsc_cost:
        print(f"boot_cost: {counted} instructions between the two TSC reads, but a TSC difference of"
              f" {tsc_cost} ticks: the TSC did not count instructions, the figures do not hold",
              file=sys.stderr)
        return 1
    print("  check: the instructions counted between the two TSC reads give the TSC difference exactly")
    if a.keep:
        print(f"  recording and logs kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
