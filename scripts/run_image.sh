#!/usr/bin/env bash
# run_image.sh <build-dir> [bios|uefi|uefi32]: boots the boot image of
# <build-dir> (the image tool's output, boot_image, around the sample kernel
# by default) in QEMU, with COM1 on this terminal:
#   bios    (default) SeaBIOS, QEMU's own loader (-kernel, -append)
#   uefi    OVMF x64: the UEFI shell starts the image as an EFI application
#           from a FAT volume (startup.nsh), with the command line as its
#           load options; the firmware's console shows here too. A key
#           press ends the shell's 5 s countdown before startup.nsh.
#   uefi32  OVMF ia32 (32-bit firmware): OVMF's own loader (-kernel,
#           -append) enters the image's 32-bit hand-over entry
# The firmware boots go through the boot-test harness (boot_test.py in
# tests/boot/ of this tree), which knows how to start OVMF and how to type
# into it. QEMU ends by itself when the sample kernel reports
# (isa-debug-exit), or at the time limit (TOVAK_RUN_TIMEOUT seconds,
# default 60; 120 on the firmware paths).
#
# Kernel command line: TOVAK_RUN_APPEND (default
# "earlyprintk=serial,ttyS0,115200").
set -uo pipefail

say() { printf 'run_image.sh: %s\n' "$*" >&2; }

build=${1:-}
firmware=${2:-bios}
if [[ -z $build ]]; then
    say "usage: run_image.sh <build-dir> [bios|uefi|uefi32]"
    exit 2
fi
case $firmware in
    bios|uefi|uefi32) ;;
    *) say "unknown firmware '$firmware' (bios, uefi or uefi32)"; exit 2 ;;
esac
if [[ ! -d $build ]]; then
    say "no build directory $build"
    exit 2
fi
build=$(cd "$build" && pwd)

image=
for candidate in "$build/boot_image" "$build/image/boot_image"; do
    if [[ -f $candidate ]]; then
        image=$candidate
        break
    fi
done
if [[ -z $image ]]; then
    image=$(find "$build" -maxdepth 3 -type f -name boot_image -print -quit 2>/dev/null || true)
fi
if [[ -z $image ]]; then
    say "no boot image in $build: the image tool's output 'boot_image' is missing"
    say "(not built yet, or the image tool does not exist in this tree yet)"
    exit 1
fi

append=${TOVAK_RUN_APPEND:-earlyprintk=serial,ttyS0,115200}

if [[ $firmware != bios ]]; then
    limit=${TOVAK_RUN_TIMEOUT:-120}
    harness=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/boot/boot_test.py
    if [[ $firmware == uefi ]]; then
        # Any key but ESC: the shell runs startup.nsh at once.
        way=(--firmware uefi64 --fat-file "$image=tovak.efi"
             --fat-text "startup.nsh=fs0:\\r\\ntovak.efi $append\\r\\n"
             --sendkey "serial:any other key to continue" spc)
        say "booting $image on OVMF x64 from the UEFI shell (limit ${limit} s)"
    else
        way=(--firmware uefi32 --kernel "$image" --append "$append")
        say "booting $image on OVMF ia32 through its loader (limit ${limit} s)"
    fi
    python3 "$harness" --name "run-$firmware" --machine q35 --timeout "$limit" \
        --echo-serial --expect-exit pass "${way[@]}"
    status=$?
    echo
    if [[ $status == 0 ]]; then
        say "sample kernel reported: checks passed"
        exit 0
    fi
    say "the boot failed (see above)"
    exit 1
fi

limit=${TOVAK_RUN_TIMEOUT:-60}
debug_log=$(mktemp "${TMPDIR:-/tmp}/tovak-run-debug.XXXXXX")
trap 'rm -f "$debug_log"' EXIT

serial=stdio
[[ -t 0 ]] && serial=mon:stdio   # Ctrl-A x leaves QEMU early

say "booting $image (limit ${limit} s)"
timeout --foreground --kill-after=5 "$limit" \
    qemu-system-x86_64 -machine pc -m 512M -accel tcg -display none -no-reboot \
        -serial "$serial" -debugcon "file:$debug_log" \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
        -kernel "$image" -append "$append"
status=$?
echo
case $status in
    33) say "sample kernel reported: checks passed"; exit 0 ;;
    35) say "sample kernel reported: a check failed (see its self_check line)"; exit 1 ;;
    124|137) say "timed out after ${limit} s (no report from the kernel)"; exit 1 ;;
    0) say "QEMU ended without a kernel report (reset or triple fault?)"; exit 1 ;;
    *) say "QEMU ended with status $status"; exit 1 ;;
esac
