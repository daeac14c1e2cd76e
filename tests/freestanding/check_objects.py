#!/usr/bin/env python3
"""Checks the freestanding x86-64 objects that go into the protected-mode
image for what cannot work there:

- SSE/AVX/MMX or x87 use: long mode is entered with only CR4.PAE set, so
  any such instruction faults (objdump -d: xmm/ymm/zmm/mm/st/k registers,
  x87 mnemonics, MXCSR and MMX state instructions);
- the stack protector (__stack_chk_fail, __stack_chk_guard, %fs:0x28) and
  other thread-pointer accesses: there is no thread pointer;
- external references: the undefined symbols of all objects together,
  minus what they define themselves and what the image's link provides
  (--provided), must be none. A C library call would be one;
- zero-filled storage in the objects of the lists given with
  --no-zero-area (the EFI stub's): they run before the image has memory
  past its file, so every variable of theirs must lie in the file's
  initialised data.

Usage: check_objects.py --objdump OBJDUMP --nm NM [--provided SYM]...
                        [--no-zero-area OBJECT_LIST_FILE]...
                        OBJECT_LIST_FILE...
Each list file names one object per line. Exit status 1 names every
offending object with the instruction or symbol.
"""
import argparse
import re
import subprocess
import sys

# Registers that only SSE/AVX/AVX-512, MMX or the x87 unit have.
FP_REGISTER = re.compile(r"%(?:[xyz]mm\d+|mm[0-7]\b|st\b|st\(\d\)|k[0-7]\b)")
# x87 mnemonics all start with "f" (no integer instruction does); the rest
# touch SSE or MMX state without naming a vector register.
FP_MNEMONIC = re.compile(r"^(?:f\w+|ldmxcsr|stmxcsr|vldmxcsr|vstmxcsr|emms|"
                         r"fxsave\w*|fxrstor\w*|xsave\w*|xrstor\w*)$")
STACK_GUARD = re.compile(r"%fs:0x28\b")
THREAD_POINTER = re.compile(r"%[fg]s:")
STACK_PROTECTOR_SYMBOLS = {"__stack_chk_fail", "__stack_chk_guard", "__stack_chk_fail_local"}
PREFIXES = {"rep", "repz", "repe", "repnz", "repne", "lock", "notrack", "bnd",
            "data16", "addr32", "cs", "ds", "es", "ss", "fs", "gs",
            "xacquire", "xrelease"}

INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(.*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def run(tool, *args):
    result = subprocess.run([tool, *args], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{tool} {' '.join(args)} failed:\n{result.stderr}")
    return result.stdout


def instruction_faults(objdump, obj):
    """(function, instruction text, reason) for each offending instruction."""
    faults = []
    function = "?"
    for line in run(objdump, "-d", "--no-show-raw-insn", "-w", obj).splitlines():
        m = FUNCTION.match(line)
        if m:
            function = m.group(1)
            continue
        m = INSTRUCTION.match(line)
        if not m:
            continue
        text = m.group(1).split("#", 1)[0].strip()
        words = text.split()
        while words and (words[0] in PREFIXES or words[0].startswith("rex")):
            words.pop(0)
        if not words:
            continue
        mnemonic, operands = words[0], " ".join(words[1:])
        if FP_REGISTER.search(operands) or FP_MNEMONIC.match(mnemonic):
            faults.append((function, text, "SSE/x87 use"))
        elif STACK_GUARD.search(operands):
            faults.append((function, text, "stack protector guard read"))
        elif THREAD_POINTER.search(operands):
            faults.append((function, text, "thread-pointer access"))
    return faults


# objdump -h: "  2 .bss.name     00000010  0000000000000000 ..."
SECTION_LINE = re.compile(r"^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s")


def zero_area_sections(objdump, obj):
    """(name, size) of the object's non-empty zero-filled sections."""
    found = []
    for line in run(objdump, "-h", "-w", obj).splitlines():
        m = SECTION_LINE.match(line)
        if m and (m.group(1) == ".bss" or m.group(1).startswith(".bss.") or
                  m.group(1) in (".tbss", "COMMON")) and int(m.group(2), 16) != 0:
            found.append((m.group(1), int(m.group(2), 16)))
    return found


def read_list(path):
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


def symbols(nm, obj):
    undefined = set(run(nm, "--undefined-only", "--format=just-symbols", obj).split())
    defined = set(run(nm, "--defined-only", "--extern-only", "--format=just-symbols", obj).split())
    return undefined, defined


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--provided", action="append", default=[],
                        help="symbol that the image's link defines")
    parser.add_argument("--no-zero-area", action="append", default=[], metavar="LIST",
                        help="objects (one of the lists) that must keep no zero-filled storage")
    parser.add_argument("lists", nargs="+")
    args = parser.parse_args()

    objects = []
    for path in args.lists:
        objects += read_list(path)
    no_zero_area = set()
    for path in args.no_zero_area:
        no_zero_area |= set(read_list(path))
    if not objects:
        sys.exit("no objects to check")

    problems = []
    undefined_by = {}
    defined = set(args.provided)
    for obj in objects:
        try:
            open(obj, "rb").close()
        except OSError as e:
            problems.append(f"{obj}: cannot read the object ({e.strerror}); build it first")
            continue
        for function, text, reason in instruction_faults(args.objdump, obj):
            problems.append(f"{obj}: {reason} in {function}: {text}")
        if obj in no_zero_area:
            for name, size in zero_area_sections(args.objdump, obj):
                problems.append(f"{obj}: {size} bytes of zero-filled storage ({name}): "
                                "the variable lies past the image's file")
        undefined, own = symbols(args.nm, obj)
        defined |= own
        for sym in sorted(undefined & STACK_PROTECTOR_SYMBOLS):
            problems.append(f"{obj}: stack protector reference: {sym}")
        for sym in undefined:
            undefined_by.setdefault(sym, []).append(obj)

    for sym in sorted(set(undefined_by) - defined - STACK_PROTECTOR_SYMBOLS):
        for obj in undefined_by[sym]:
            problems.append(f"{obj}: undefined symbol that nothing in the image defines: {sym}")

    if problems:
        print("\n".join(problems))
        print(f"{len(problems)} problem(s) in {len(objects)} freestanding objects")
        return 1
    print(f"{len(objects)} freestanding objects: no SSE/x87, no stack protector, "
          f"no external symbols; {len(no_zero_area)} without zero-filled storage")
    return 0


if __name__ == "__main__":
    sys.exit(main())
