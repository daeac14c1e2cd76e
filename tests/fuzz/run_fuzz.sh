#!/bin/sh
# run_fuzz.sh FUZZER SEED_DIR DICT SECONDS
# Runs a libFuzzer binary for a bounded time over a scratch copy of the
# seed corpus (the committed seeds are never written to). Exits non-zero on
# any finding; the reproducer is kept in the working directory.
set -eu
fuzzer=$1 seeds=$2 dict=$3 seconds=$4
name=$(basename "$fuzzer")
work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

status=0
timeout --kill-after=10 $((seconds + 60)) "$fuzzer" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="$dict" -artifact_prefix="$PWD/$name-" -print_final_stats=1 \
    "$work" "$seeds" || status=$?
if [ "$status" -ne 0 ]; then
    echo "$name: finding (exit $status); reproducer(s):" >&2
    ls -1 "$PWD/$name-"* >&2 2>/dev/null || true
fi
exit "$status"
