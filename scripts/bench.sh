#!/bin/sh
# Runs every benchmark program and prints its table.
set -eu
build="${1:-build}"
found=0
for b in "$build"/app/bench_*; do
    [ -x "$b" ] || continue
    found=1
    echo "== $(basename "$b")"
    "$b"
done
[ $found -eq 1 ] || echo "no benchmarks built"
