"""Facts and helpers for the checks of boots through UEFI firmware (OVMF)
(boot_test.py --check expressions), and generated files for the FAT volume.

Option:
  --fat-pattern PATH=N   a file of N bytes of a pseudo-random sequence seeded
                         by PATH at PATH on the FAT volume (boot_test.py
                         assembles the volume)

Names added to the checks' namespace:
  fat_file(name)         the bytes of a file on the volume as given to QEMU
  file_facts(path)       size and sum (FNV-1a, as the sample kernel sums an
                         initial RAM disk) of a file
  rom_file(path)         the bytes of an option ROM file
  rom_ids(path)          (vendor, device) from the ROM's PCI data structure
  pci_rom(k, vendor, device)
                         the kernel's record of that device's option ROM:
                         node, vendor, device, segment, bus, slot, function,
                         length, head (its first bytes), sum (FNV-1a)
  qemu_vga(k)            QEMU's standard VGA as the kernel read it: base,
                         width, height, bpp, pitch (bytes per line)
"""

import hashlib
import os

from bios_facts import fnv1a


# Fields of the kernel's entry state on every firmware path: the
# record passed its checks, the kernel runs at the output address of the
# image that efi_main left, on the top of the moved copy's stack.
_FIRMWARE = [
    "k.report == 'end'",
    "k.self_check == 'pass'",
    "k.firmware_check == 'pass'",
    "k.data_pattern == 'ok'",
    "k.params_mapped == 'yes'",
    "k.rflags & 0x200 == 0",                  # IF
    "k.rflags & 0x400 == 0",                  # DF
    "(k.ds, k.es, k.ss, k.fs, k.gs) == (0, 0, 0, 0, 0)",
    "k.efer & 0x500 == 0x500",                # LME and LMA
    "k.cr0 & 0x80000001 == 0x80000001",       # PG and PE
    "k.rsi < 4 * GIB",                        # handover_continue reads it through 32 bits
    "k.entry == output_address(k.entry32_address, k.load_alignment)",
    "k.rsp == k.entry + layout.moved_image_offset + sym.get('decompressor_stack_end',"
    " sym.decompressor_stack + size.decompressor_stack)",
    "k.e801_memory_kib == 32768",
    "k.fw_system_table_signature == 'ok'",
    "k.fw_descriptor_version == 1",
    "k.fw_memory_map_size % k.fw_descriptor_size == 0",
    "k.setup_data_chain == 'ok'",
    # A text screen is never described on these paths.
    "(k.video_mode, k.text_columns, k.text_rows) == (0, 0, 0)",
]

# The frame buffer that OVMF's graphics output sets up on QEMU's standard
# VGA: pixel format 1 (blue, green, red, reserved bytes), the mode that the
# display's registers hold, the frame buffer at the device's BAR.
_FRAME_BUFFER = [
    "k.display_kind == 0x70",
    "k.fb_depth == 32",
    "k.fb_pixel_layout == '8@16,8@8,8@0,8@24'",
    "k.fb_pages == 1",
    "k.fb_capabilities == 1",
    "qemu_vga(k).width > 0",
    "(k.fb_width, k.fb_height) == (qemu_vga(k).width, qemu_vga(k).height)",
    "qemu_vga(k).bpp == 32",
    "k.fb_line_length == qemu_vga(k).pitch",
    "k.fb_base == qemu_vga(k).base",
    "k.fb_size == k.fb_height * k.fb_line_length",
]

CHECK_SETS = {
    "firmware64": _FIRMWARE + ["k.fw_signature == 'EL64'"],
    "firmware32": _FIRMWARE + ["k.fw_signature == 'EL32'"],
    "frame-buffer": _FRAME_BUFFER,
}


def add_arguments(p):
    p.add_argument("--fat-pattern", action="append", default=[], metavar="PATH=BYTES",
                   help="a file of pseudo-random bytes at PATH in the FAT drive")


def pattern_bytes(seed_text, n):
    """n bytes of a hash sequence seeded by the text: distinct files get
    distinct contents, so a swapped or shifted copy shows in a sum."""
    seed = hashlib.sha256(seed_text.encode()).digest()
    blocks = (hashlib.sha256(seed + i.to_bytes(8, "little")).digest() for i in range((n + 31) // 32))
    return b"".join(blocks)[:n]


def write_patterns(args, root):
    for item in args.fat_pattern:
        dest, sep, size = item.partition("=")
        if not sep or not dest:
            raise SystemExit(f"--fat-pattern {item!r}: expected PATH=BYTES")
        path = os.path.join(root, dest.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(pattern_bytes(dest, int(size, 0)))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def file_facts(path):
    data = read_bytes(path)
    return Record(size=len(data), sum=fnv1a(data))


def rom_ids(path):
    """Vendor and device of the first image of an option ROM file, from its
    PCI data structure ("PCIR", pointed to by the word at 0x18)."""
    data = read_bytes(path)
    if data[:2] != b"\x55\xaa":
        raise ValueError(f"{path}: no option ROM signature")
    at = int.from_bytes(data[0x18:0x1A], "little")
    if data[at:at + 4] != b"PCIR":
        raise ValueError(f"{path}: no PCI data structure")
    return (int.from_bytes(data[at + 4:at + 6], "little"),
            int.from_bytes(data[at + 6:at + 8], "little"))


class Record:
    def __init__(self, **values):
        self.__dict__.update(values)

    def __repr__(self):
        return "Record(" + ", ".join(
            f"{k}={v:#x}" if isinstance(v, int) else f"{k}={v!r}"
            for k, v in self.__dict__.items() if k != "head") + ")"


def pci_rom(k, vendor, device):
    """The kernel's record of the option ROM of the device with these ids
    (the first one on the chain); None when there is none."""
    for i in range(k.get("setup_data_nodes", 0)):
        text = k.get(f"pci_rom.{i}")
        if text is None:
            continue
        parts = [int(x, 16) for x in str(text).split(":")]
        if (parts[0], parts[1]) != (vendor, device):
            continue
        return Record(node=i, vendor=parts[0], device=parts[1], segment=parts[2], bus=parts[3],
                      slot=parts[4], function=parts[5], length=parts[6],
                      head=bytes.fromhex(k[f"pci_rom_head.{i}"]), sum=k[f"pci_rom_sum.{i}"])
    return None


def qemu_vga(k):
    text = k.get("qemu_vga", "none")
    if text == "none":
        raise LookupError("the kernel found no standard VGA")
    base, width, height, bpp, pixels = (int(x, 16) for x in str(text).split(":"))
    return Record(base=base, width=width, height=height, bpp=bpp, pitch=pixels * bpp // 8)


def namespace(boot):
    volume = getattr(boot, "fat_dir", None)

    def fat_file(name):
        if not volume:
            raise LookupError("no FAT volume")
        return read_bytes(os.path.join(volume, *name.replace("\\", "/").split("/")))

    return {
        "fat_file": fat_file,
        "file_facts": file_facts,
        "rom_file": read_bytes,
        "rom_ids": rom_ids,
        "pci_rom": pci_rom,
        "qemu_vga": qemu_vga,
    }
