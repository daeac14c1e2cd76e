"""Facts and helpers for the checks of boots through a legacy BIOS loader
(boot_test.py --check expressions).

Names added to the checks' namespace:
  at              breakpoint stops (breakpoint_stops.py): at.NAME.eax, ...
  image           the bytes of --image (the boot image file), b"" without
  setup_sym       symbols of --setup-symbols (the setup code's ELF)
  initrd          size and sum (FNV-1a) of the file given with --initrd
  screen_lines    the screen as read at the end, one string per row
  e820(k)         the kernel's address ranges as (base, length, type)
  memory_map(k)   what those ranges say about the machine (see MemoryMap)
  e801_reply_kib(ram_end), int15_88_reply_kib(ram_end)
                  what the BIOS's E801h and 88h replies give for RAM from
                  1 MiB up to ram_end, as the setup code stores them
  header_changes(k, image)
                  header fields whose bytes in the kernel's boot_params
                  differ from the image's: {name: (image value, value)}
  le(data, offset, n), hexbytes(text), fnv1a(data)
"""

import os

KIB, MIB = 1 << 10, 1 << 20
USABLE, RESERVED = 1, 2

# boot_header: (name, offset, width), offsets within boot_params.
BOOT_HEADER_FIELDS = [
    ("setup_sector_count", 0x1F1, 1), ("root_read_only", 0x1F2, 2),
    ("image_paragraphs", 0x1F4, 4), ("legacy_ramdisk_word", 0x1F8, 2),
    ("video_mode_request", 0x1FA, 2), ("root_device", 0x1FC, 2),
    ("boot_signature", 0x1FE, 2), ("entry_jump", 0x200, 2),
    ("header_magic", 0x202, 4), ("protocol_version", 0x206, 2),
    ("realmode_hook", 0x208, 4), ("legacy_load_segment", 0x20C, 2),
    ("version_text_offset", 0x20E, 2), ("loader_id", 0x210, 1),
    ("load_flags", 0x211, 1), ("setup_move_limit", 0x212, 2),
    ("entry32_address", 0x214, 4), ("initrd_address", 0x218, 4),
    ("initrd_size", 0x21C, 4), ("legacy_bootsect_hook", 0x220, 4),
    ("heap_end_offset", 0x224, 2), ("loader_version_ext", 0x226, 1),
    ("loader_id_ext", 0x227, 1), ("command_line_address", 0x228, 4),
    ("initrd_address_limit", 0x22C, 4), ("load_alignment", 0x230, 4),
    ("relocatable", 0x234, 1), ("min_alignment_log2", 0x235, 1),
    ("extended_load_flags", 0x236, 2), ("command_line_max", 0x238, 4),
    ("platform_kind", 0x23C, 4), ("platform_data", 0x240, 8),
    ("compressed_offset", 0x248, 4), ("compressed_length", 0x24C, 4),
    ("setup_data", 0x250, 8), ("preferred_address", 0x258, 8),
    ("init_area_size", 0x260, 4), ("firmware_handover_offset", 0x264, 4),
]
BOOT_HEADER_START, BOOT_HEADER_END = 0x1F1, 0x268


def add_arguments(p):
    p.add_argument("--image", help="the boot image file, for checks against its header")
    p.add_argument("--setup-symbols", help="the setup code's ELF, for its symbols in checks")
    p.add_argument("--make-initrd", type=lambda s: int(s, 0), metavar="BYTES",
                   help="give QEMU a generated initial RAM disk of this size (instead of --initrd)")


def prepare_initrd(args, workdir):
    """The initial RAM disk file to hand to QEMU: --make-initrd writes one
    (bytes of a fixed pseudo-random sequence, so that a misplaced or
    overwritten copy shows in its sum)."""
    if not args.make_initrd:
        return args.initrd
    path = os.path.join(workdir, "initrd.bin")
    data = bytearray(args.make_initrd)
    x = 0x2545F491
    for i in range(len(data)):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        data[i] = x & 0xFF
    with open(path, "wb") as f:
        f.write(data)
    return path


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def le(data, offset, n):
    return int.from_bytes(bytes(data[offset:offset + n]), "little")


def hexbytes(text):
    return bytes.fromhex(text)


def e820(k):
    ranges = []
    for i in range(k.address_range_count):
        base, length, kind = str(k[f"e820.{i}"]).split(":")
        ranges.append((int(base, 16), int(length, 16), int(kind)))
    return ranges


class MemoryMap:
    """What an address-range table says, for structural checks:
      ordered     entries sorted by base, none overlapping another
      low_end     end of the usable range that starts at 0 (0: none)
      high_end    end of the usable range that starts at 1 MiB (0: none)
      bios_area_reserved  a reserved range covers 0xF0000-0xFFFFF
      legacy_hole_usable  some usable range reaches into 0xA0000-0xFFFFF
      usable_below_4g     bytes of usable RAM below 4 GiB
    """

    def __init__(self, ranges):
        self.ranges = ranges
        by_base = sorted(ranges)
        self.ordered = by_base == ranges and all(
            a[0] + a[1] <= b[0] for a, b in zip(by_base, by_base[1:]))
        self.low_end = next((b + n for b, n, t in ranges if b == 0 and t == USABLE), 0)
        self.high_end = next((b + n for b, n, t in ranges if b == MIB and t == USABLE), 0)
        self.bios_area_reserved = any(
            t == RESERVED and b <= 0xF0000 and b + n >= 0x100000 for b, n, t in ranges)
        self.legacy_hole_usable = any(
            t == USABLE and b < 0x100000 and b + n > 0xA0000 for b, n, t in ranges)
        self.usable_below_4g = sum(
            max(0, min(b + n, 1 << 32) - b) for b, n, t in ranges if t == USABLE and b < 1 << 32)
        self.count = len(ranges)

    def __repr__(self):
        return (f"MemoryMap(ordered={self.ordered}, low_end={self.low_end:#x},"
                f" high_end={self.high_end:#x}, bios_area_reserved={self.bios_area_reserved},"
                f" legacy_hole_usable={self.legacy_hole_usable})")


def memory_map(k):
    return MemoryMap(e820(k))


def e801_reply_kib(ram_end):
    """E801h on a BIOS with RAM from 1 MiB to ram_end: AX = CX = KiB between
    1 and 16 MiB (at most 0x3C00), BX = DX = 64 KiB blocks above 16 MiB.
    The setup code keeps (BX << 6) + 0x3C00 when AX is 0x3C00, else AX."""
    ax = min(max(ram_end - MIB, 0), 15 * MIB) // KIB
    bx = max(ram_end - 16 * MIB, 0) // (64 * KIB)
    return (bx << 6) + 0x3C00 if ax == 0x3C00 else ax


def int15_88_reply_kib(ram_end):
    """88h on SeaBIOS: KiB above 1 MiB, capped at 63 MiB (SeaBIOS follows
    real machines there rather than the 15 MiB of the old interface)."""
    return min(max(ram_end - MIB, 0) // KIB, 63 * 1024)


def header_changes(k, image):
    got = hexbytes(k.header_bytes)
    want = bytes(image[BOOT_HEADER_START:BOOT_HEADER_END])
    if len(got) != len(want):
        return {"<length>": (len(want), len(got))}
    changes = {}
    for name, offset, width in BOOT_HEADER_FIELDS:
        at = offset - BOOT_HEADER_START
        if got[at:at + width] != want[at:at + width]:
            changes[name] = (le(want, at, width), le(got, at, width))
    return changes


def namespace(boot, fields, read_elf_symbols):
    a = boot.args
    stops = getattr(boot, "stops", None)
    at = {}
    if stops:
        at = {name: fields(f"stop {name}", facts) for name, facts in stops.stops.items()}
    image = b""
    if a.image:
        with open(a.image, "rb") as f:
            image = f.read()
    setup_sym = {}
    if a.setup_symbols:
        setup_sym, _ = read_elf_symbols(a.setup_symbols)
    initrd = {}
    path = getattr(boot, "initrd", None)
    if path:
        with open(path, "rb") as f:
            data = f.read()
        initrd = {"size": len(data), "sum": fnv1a(data)}
    screen_lines = boot.screen_text.split("\n") if boot.screen_text is not None else []
    return {
        "at": fields("breakpoint stops", at),
        "image": image,
        "setup_sym": fields("setup symbols", setup_sym),
        "initrd": fields("initrd file", initrd),
        "screen_lines": screen_lines,
        "e820": e820, "memory_map": memory_map,
        "e801_reply_kib": e801_reply_kib, "int15_88_reply_kib": int15_88_reply_kib,
        "header_changes": header_changes,
        "le": le, "hexbytes": hexbytes, "fnv1a": fnv1a,
        "set": set, "sorted": sorted, "bytes": bytes, "range": range,
    }
