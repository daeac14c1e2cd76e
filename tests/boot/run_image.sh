#!/usr/bin/env bash
# run_image.sh <build-dir>: boots the boot image of <build-dir> (the image
# tool's output, boot_image, around the sample kernel by default) in QEMU
# on SeaBIOS through QEMU's own loader, with COM1 on this terminal. QEMU
# ends by itself when the sample kernel reports (isa-debug-exit), or at the
# time limit (TOVAK_RUN_TIMEOUT seconds, default 60).
#
# Extra kernel command-line words: TOVAK_RUN_APPEND (default
# "earlyprintk=serial,ttyS0,115200").
set -uo pipefail

say() { printf 'run_image.sh: %s\n' "$*" >&2; }

build=${1:-}
if [[ -z $build ]]; then
    say "usage: run_image.sh <build-dir>"
    exit 2
fi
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

limit=${TOVAK_RUN_TIMEOUT:-60}
append=${TOVAK_RUN_APPEND:-earlyprintk=serial,ttyS0,115200}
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
