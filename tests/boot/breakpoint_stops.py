"""Breakpoint stops for the boot-test harness (boot_test.py).

--gdb-break NAME=ADDR starts QEMU stopped with its gdbstub on a unix
socket, sets a hardware breakpoint at the linear address ADDR and lets the
guest run. ADDR is a number or a sum of numbers and symbols of
--setup-symbols or, failing that, of --symbols (0x80000+setup_stack_set: a
setup code symbol in the segment at 0x80000; 0x5001000+handover_continue:
a protected-mode image symbol in an image placed at 0x5001000). When the processor reaches ADDR, the state there is recorded
under NAME, the breakpoint is removed and the guest goes on; once every
breakpoint has been met the harness detaches.

What a stop records (the checks see it as at.NAME.<key>):
  eax ... edi, esp, ebp, eip, eflags, cr0, cr3, cr4, efer
                 from the gdbstub (eip is the offset in CS)
  cs ds es fs gs ss ldtr tr  selectors, and <seg>_base / <seg>_limit /
                 <seg>_flags as the monitor's "info registers" shows them
  gdt_base gdt_limit idt_base idt_limit, a20 (the A20 mask: 1 open)
  pc             the linear address of the stop
  pic_master_mask pic_slave_mask  from "info pic"
  tsc            the time-stamp counter there, read by the guest itself
                 (RDTSC stepped at the stop address, everything put back)
  mem            the first 1 MiB of physical memory (bytes)
--gdb-write NAME:ADDR=HEX writes bytes into guest memory at that stop,
after the state is recorded (for example to take away what a loader
wrote before the image reads it).
--gdb-set NAME:REG=HEX and NAME:REG|=HEX set a register (a name of the
gdbstub's, rsp say), or OR bits into it, at that stop after the state is
recorded: a processor may leave bits that the code must not rely on (the
upper halves after 32-bit code, say).
"""

import os
import re
import time

from gdb_remote import GdbError, GdbRemote

LOW_MEMORY = 0x100000


def add_arguments(p):
    p.add_argument("--gdb-break", action="append", default=[], metavar="NAME=ADDR",
                   help="record the state when the CPU reaches linear address ADDR")
    p.add_argument("--gdb-write", action="append", default=[], metavar="NAME:ADDR=HEX",
                   help="write bytes into memory at the stop NAME")
    p.add_argument("--gdb-set", action="append", default=[], metavar="NAME:REG[|]=HEX",
                   help="set a register (=) or OR bits into it (|=) at the stop NAME")


def _number(text):
    return int(text, 0)


def _address(text, symbols, image_symbols):
    total = 0
    for term in text.split("+"):
        if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", term):
            if term in symbols:
                total += symbols[term]
            elif term in image_symbols:
                total += image_symbols[term]
            else:
                raise SystemExit(f"--gdb-break: no symbol {term} in --setup-symbols or --symbols")
        else:
            total += _number(term)
    return total


def parse_breaks(args, symbols=None, image_symbols=None):
    breaks = []
    for item in args.gdb_break:
        name, sep, address = item.partition("=")
        if not sep or not name:
            raise SystemExit(f"--gdb-break {item!r}: expected NAME=ADDR")
        breaks.append((name, _address(address, symbols or {}, image_symbols or {})))
    names = [n for n, _ in breaks]
    if len(set(names)) != len(names) or len({a for _, a in breaks}) != len(breaks):
        raise SystemExit("--gdb-break: names and addresses must be unique")
    writes = {}
    for item in args.gdb_write:
        m = re.fullmatch(r"([^:]+):([^=]+)=([0-9a-fA-F]*)", item)
        if not m or m.group(1) not in names or len(m.group(3)) % 2:
            raise SystemExit(f"--gdb-write {item!r}: expected NAME:ADDR=HEX for a --gdb-break NAME")
        writes.setdefault(m.group(1), []).append((_number(m.group(2)), bytes.fromhex(m.group(3))))
    settings = {}
    for item in args.gdb_set:
        m = re.fullmatch(r"([^:]+):([a-z0-9_]+)(\|?)=(?:0x)?([0-9a-fA-F]+)", item)
        if not m or m.group(1) not in names:
            raise SystemExit(f"--gdb-set {item!r}: expected NAME:REG=HEX or NAME:REG|=HEX for a --gdb-break NAME")
        settings.setdefault(m.group(1), []).append((m.group(2), m.group(3) == "|", int(m.group(4), 16)))
    return breaks, writes, settings


def parse_monitor_registers(text):
    facts = {}
    for line in text.splitlines():
        m = re.match(r"(ES|CS|SS|DS|FS|GS|LDT|TR)\s*=([0-9a-f]{4}) ([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+)", line)
        if m:
            key = {"LDT": "ldtr"}.get(m.group(1), m.group(1).lower())
            facts[key] = int(m.group(2), 16)
            facts[key + "_base"] = int(m.group(3), 16)
            facts[key + "_limit"] = int(m.group(4), 16)
            facts[key + "_flags"] = int(m.group(5), 16)
            continue
        m = re.match(r"(GDT|IDT)=\s+([0-9a-f]+) ([0-9a-f]+)", line)
        if m:
            facts[m.group(1).lower() + "_base"] = int(m.group(2), 16)
            facts[m.group(1).lower() + "_limit"] = int(m.group(3), 16)
    for key, value in re.findall(r"\b(A20|HLT|CPL)=([0-9a-f]+)\b", text):
        facts[key.lower()] = int(value, 16)
    return facts


def parse_pic(text):
    facts = {}
    for index, mask in re.findall(r"pic(\d): irr=[0-9a-f]+ imr=([0-9a-f]+)", text):
        facts["pic_master_mask" if index == "0" else "pic_slave_mask"] = int(mask, 16)
    return facts


class BreakpointStops:
    def __init__(self, args, workdir, sockdir, symbols=None, image_symbols=None):
        self.breaks, self.writes, self.settings = parse_breaks(args, symbols, image_symbols)
        self.workdir = workdir
        self.path = os.path.join(sockdir, "g")
        self.gdb = None
        self.pending = dict((address, name) for name, address in self.breaks)
        self.stops = {}
        self.notes = []
        self.failures = []

    def __bool__(self):
        return bool(self.breaks)

    def qemu_args(self):
        return ["-gdb", f"unix:{self.path},server=on,wait=off", "-S"] if self.breaks else []

    def attach(self, deadline, alive):
        """Connects, sets the breakpoints and starts the guest."""
        if not self.breaks:
            return
        self.gdb = GdbRemote(self.path, deadline, alive)
        for address in self.pending:
            self.gdb.insert_hw_breakpoint(address)
        self.gdb.resume()

    def poll(self, monitor):
        """Handles a stop if one has come; returns at once otherwise."""
        if self.gdb is None or not self.pending:
            return
        if self.gdb.wait_stop(0) is None:
            return
        self.record(monitor)

    def record(self, monitor):
        gdb = self.gdb
        regs = gdb.read_registers()
        facts = {}
        for wide, narrow in (("rax", "eax"), ("rbx", "ebx"), ("rcx", "ecx"), ("rdx", "edx"),
                             ("rsi", "esi"), ("rdi", "edi"), ("rbp", "ebp"), ("rsp", "esp"),
                             ("rip", "eip")):
            facts[narrow] = regs.get(wide, regs.get(narrow, 0)) & 0xFFFFFFFF
        for key in ("eflags", "cr0", "cr2", "cr3", "cr4", "efer"):
            if key in regs:
                facts[key] = regs[key]
        facts.update(parse_monitor_registers(monitor.command("info registers")))
        facts.update(parse_pic(monitor.command("info pic")))
        pc = (facts.get("cs_base", 0) + facts["eip"]) & 0xFFFFFFFF
        facts["pc"] = pc
        name = self.pending.pop(pc, None)
        if name is None:
            self.failures.append(f"gdbstub stopped at {pc:#x}, where no breakpoint was set")
            gdb.resume()
            return
        facts["mem"] = self.save_low_memory(monitor, name)
        try:
            facts["tsc"] = gdb.read_tsc_here(pc)
        except GdbError as e:
            self.failures.append(f"stop {name}: no time stamp: {e}")
        for address, data in self.writes.get(name, []):
            gdb.write_memory(address, data)
        for register, bits_only, value in self.settings.get(name, []):
            if register not in gdb.by_name:
                self.failures.append(f"stop {name}: the gdbstub has no register {register}")
                continue
            if bits_only:
                value |= gdb.read_registers()[register]
            gdb.write_register(register, value)
        self.stops[name] = facts
        self.notes.append(f"stop {name} at {pc:#x}" +
                          (f", tsc={facts['tsc']:#x}" if "tsc" in facts else ""))
        gdb.remove_hw_breakpoint(pc)
        if self.pending:
            gdb.resume()
        else:
            gdb.detach()

    def save_low_memory(self, monitor, name):
        path = os.path.join(self.workdir, f"stop-{name}-low-memory.bin")
        if os.path.exists(path):
            os.unlink(path)
        monitor.command(f'pmemsave 0 {LOW_MEMORY:#x} "{path}"')
        for _ in range(200):
            if os.path.exists(path) and os.path.getsize(path) == LOW_MEMORY:
                with open(path, "rb") as f:
                    return f.read()
            time.sleep(0.01)
        self.failures.append(f"stop {name}: the low memory could not be saved")
        return b""

    def finish(self):
        for address, name in sorted(self.pending.items()):
            self.notes.append(f"breakpoint {name} at {address:#x} was never reached")

    def close(self):
        if self.gdb is not None:
            self.gdb.close()
            self.gdb = None
