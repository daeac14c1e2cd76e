#!/usr/bin/env bash
# configure.sh <build-dir> [cmake arguments...]: configures <build-dir> from
# this source tree, unless it is already configured with these arguments
# (a later `cmake --build` configures it again by itself when a CMake file
# has changed since). Quiet when all is well; CMake's warnings and errors
# are shown, and the whole output when the configure fails.
set -uo pipefail

say() { printf 'configure.sh: %s\n' "$*" >&2; }

build=${1:-}
if [[ -z $build ]]; then
    say "usage: configure.sh <build-dir> [cmake arguments...]"
    exit 2
fi
shift
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The arguments of the last configure that succeeded, one a line.
stamp=$build/tovak-configure-arguments
wanted=$(printf '%s\n' "$@")
if [[ -f $build/CMakeCache.txt && -f $stamp ]] && [[ $(<"$stamp") == "$wanted" ]]; then
    exit 0
fi

rm -f "$stamp"
mkdir -p "$build" || exit 1
log=$(mktemp "${TMPDIR:-/tmp}/tovak-configure.XXXXXX")
trap 'rm -f "$log"' EXIT
if ! cmake -S "$root" -B "$build" "$@" >"$log" 2>&1; then
    cat "$log" >&2
    say "configuring $build failed (cmake -S $root -B $build $*)"
    exit 1
fi
# Each warning or error block from its first line up to CMake's next
# status line ("-- ...").
awk '/^CMake (Warning|Error|Deprecation)/ { show = 1 } /^-- / { show = 0 } show' "$log" >&2
printf '%s\n' "$wanted" >"$stamp"
