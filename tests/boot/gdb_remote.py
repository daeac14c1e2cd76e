"""A small client of the GDB remote serial protocol, enough to drive QEMU's
gdbstub from the boot-test harness: hardware breakpoints, continue, single
step, registers by name (from the target description that QEMU sends) and
memory.

Only the standard library is used. Every wait is bounded by a deadline;
QEMU going away shows as ConnectionError.
"""

import re
import select
import socket
import time
import xml.etree.ElementTree as ET


class GdbError(RuntimeError):
    pass


def _checksum(data):
    return sum(data) & 0xFF


def _unescape(data):
    """Undoes the binary escapes ('}' x ^ 0x20) and run-length encoding
    ('*' n) of a packet body."""
    out = bytearray()
    i = 0
    while i < len(data):
        c = data[i]
        if c == 0x7D:                    # '}': escaped byte
            out.append(data[i + 1] ^ 0x20)
            i += 2
        elif c == 0x2A and out:          # '*': repeat the last byte
            out += out[-1:] * (data[i + 1] - 29)
            i += 2
        else:
            out.append(c)
            i += 1
    return bytes(out)


class Register:
    def __init__(self, name, regnum, bits):
        self.name = name
        self.regnum = regnum
        self.bits = bits


class GdbRemote:
    def __init__(self, address, deadline, alive=lambda: True):
        """address: a unix socket path, or (host, port)."""
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        self.sock = None
        while time.monotonic() < deadline and alive():
            s = socket.socket(family, socket.SOCK_STREAM)
            try:
                s.connect(address)
                self.sock = s
                break
            except OSError:
                s.close()
                time.sleep(0.05)
        if self.sock is None:
            raise GdbError("gdbstub socket never came up")
        self.buffer = b""
        self.registers = []
        self.by_name = {}
        self.stop_pending = False
        self.packet("qSupported:xmlRegisters=i386;hwbreak+")
        self.read_target_description()

    # ------------------------------------------------------------ packets
    def _recv(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return False
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("gdbstub closed the connection")
        self.buffer += chunk
        return True

    def _take_packet(self):
        """One complete packet body from the buffer (acknowledged), or None.
        Acks and stray bytes before a '$' are dropped."""
        start = self.buffer.find(b"$")
        if start < 0:
            self.buffer = b""
            return None
        end = self.buffer.find(b"#", start)
        if end < 0 or len(self.buffer) < end + 3:
            self.buffer = self.buffer[start:]
            return None
        body = self.buffer[start + 1:end]
        sent = int(self.buffer[end + 1:end + 3], 16)
        self.buffer = self.buffer[end + 3:]
        if sent != _checksum(body):
            self.sock.sendall(b"-")
            return self._take_packet()
        self.sock.sendall(b"+")
        return _unescape(body)

    def _send(self, body):
        if isinstance(body, str):
            body = body.encode("latin-1")
        self.sock.sendall(b"$" + body + b"#%02x" % _checksum(body))

    def receive(self, timeout):
        """The next packet, waiting at most timeout seconds; None if none came."""
        end = time.monotonic() + timeout
        while True:
            p = self._take_packet()
            if p is not None:
                return p
            if not self._recv(end - time.monotonic()):
                return None

    def packet(self, body, timeout=10.0):
        """Sends a packet and returns the reply (as text)."""
        self._send(body)
        reply = self.receive(timeout)
        if reply is None:
            raise GdbError(f"no reply to {body!r}")
        return reply.decode("latin-1")

    # ------------------------------------------------- target description
    def _xfer(self, annex):
        data = b""
        while True:
            reply = self.packet(f"qXfer:features:read:{annex}:{len(data):x},ffb")
            if not reply or reply[0] not in "lm":
                raise GdbError(f"cannot read target description {annex}: {reply!r}")
            data += reply[1:].encode("latin-1")
            if reply[0] == "l":
                return data.decode("utf-8")

    def read_target_description(self):
        regnum = 0
        pending = ["target.xml"]
        seen = set()

        def walk(element):
            nonlocal regnum
            for child in element:
                tag = child.tag.split("}")[-1]
                if tag == "include":
                    pending_include(child.get("href"))
                elif tag == "reg":
                    if child.get("regnum") is not None:
                        regnum = int(child.get("regnum"))
                    reg = Register(child.get("name"), regnum, int(child.get("bitsize")))
                    self.registers.append(reg)
                    self.by_name[reg.name] = reg
                    regnum += 1
                else:
                    walk(child)

        def parse(annex):
            # QEMU's documents use the xi: prefix without declaring it.
            text = re.sub(r"<(/?)xi:", r"<\1", self._xfer(annex))
            text = re.sub(r"<!DOCTYPE[^>]*>", "", text)
            return ET.fromstring(text)

        def pending_include(href):
            if href not in seen:
                seen.add(href)
                walk(parse(href))

        for annex in pending:
            seen.add(annex)
            walk(parse(annex))
        if "rip" not in self.by_name and "eip" not in self.by_name:
            raise GdbError("target description has no instruction pointer")

    # ------------------------------------------------------------ control
    def _expect_ok(self, body):
        reply = self.packet(body)
        if reply != "OK":
            raise GdbError(f"{body!r}: {reply!r}")

    def insert_hw_breakpoint(self, address):
        self._expect_ok(f"Z1,{address:x},1")

    def remove_hw_breakpoint(self, address):
        self._expect_ok(f"z1,{address:x},1")

    def resume(self):
        """Continues; the stop reply comes later (wait_stop)."""
        self._send("c")
        self.stop_pending = True

    def wait_stop(self, timeout):
        """The stop reply of a resume or step, or None while the target still
        runs. Exit replies ('W', 'X') raise ConnectionError."""
        reply = self.receive(timeout)
        if reply is None:
            return None
        text = reply.decode("latin-1")
        if text[:1] in ("W", "X"):
            raise ConnectionError(f"target ended: {text!r}")
        if text[:1] not in ("T", "S"):
            raise GdbError(f"unexpected stop reply {text!r}")
        self.stop_pending = False
        return text

    def step(self, timeout=10.0):
        self._send("s")
        self.stop_pending = True
        if self.wait_stop(timeout) is None:
            raise GdbError("single step did not stop")

    def detach(self):
        """Removes every breakpoint and lets the target run on."""
        try:
            self._send("D")
            self.receive(2.0)
        except OSError:
            pass

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # ---------------------------------------------------------- registers
    def read_registers(self):
        """Every register of the 'g' packet by name (little-endian values)."""
        raw = bytes.fromhex(self.packet("g"))
        values = {}
        pos = 0
        for reg in sorted(self.registers, key=lambda r: r.regnum):
            n = reg.bits // 8
            if pos + n > len(raw):
                break
            values[reg.name] = int.from_bytes(raw[pos:pos + n], "little")
            pos += n
        return values

    def write_register(self, name, value):
        reg = self.by_name[name]
        data = (value & ((1 << reg.bits) - 1)).to_bytes(reg.bits // 8, "little")
        self._expect_ok(f"P{reg.regnum:x}={data.hex()}")

    def read_memory(self, address, length):
        out = b""
        while len(out) < length:
            n = min(0x400, length - len(out))
            reply = self.packet(f"m{address + len(out):x},{n:x}")
            if not re.fullmatch(r"(?:[0-9a-fA-F]{2})+", reply):
                raise GdbError(f"cannot read memory at {address + len(out):#x}: {reply!r}")
            out += bytes.fromhex(reply)
        return out

    def write_memory(self, address, data):
        self._expect_ok(f"M{address:x},{len(data):x}:{data.hex()}")

    def read_tsc_here(self, linear_pc):
        """The time-stamp counter at the current stop, read by the guest
        itself: RDTSC is put at the current instruction, stepped once, and
        the instruction bytes, EAX, EDX and the instruction pointer are put
        back. linear_pc is where the current instruction lies."""
        ip_name = "rip" if "rip" in self.by_name else "eip"
        before = self.read_registers()
        saved = self.read_memory(linear_pc, 2)
        self.write_memory(linear_pc, b"\x0f\x31")
        try:
            self.step()
            after = self.read_registers()
        finally:
            self.write_memory(linear_pc, saved)
            for name in ("rax" if "rax" in self.by_name else "eax",
                         "rdx" if "rdx" in self.by_name else "edx", ip_name):
                self.write_register(name, before[name])
        if after[ip_name] != before[ip_name] + 2:
            raise GdbError(f"RDTSC step went to {after[ip_name]:#x}, not {before[ip_name] + 2:#x}")
        lo = after.get("rax", after.get("eax")) & 0xFFFFFFFF
        hi = after.get("rdx", after.get("edx")) & 0xFFFFFFFF
        return hi << 32 | lo
