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
# A bench that misses its goal fails the run, but only once every bench
# below has run.
failed=0
# Keystroke-to-results timing of the page's product searches (the counter's
# and the operation dialog's look-up) on a generated catalogue of 100,000
# products (Chromium and the page test packages).
if command -v node >/dev/null 2>&1 && [ -d node_modules/playwright-core ]; then
    echo "== search-timing (page)"
    LEDORA_BUILD="$build" node tests/page/bench/search-timing.mjs || failed=1
    # Answer-to-paint timing of the page's refresh and of the receipts page
    # on 1,000 and 10,000 sales.
    echo "== refresh-timing (page)"
    LEDORA_BUILD="$build" node tests/page/bench/refresh-timing.mjs || failed=1
    # The refresh over a real history of 10,000 and 100,000 sales in the
    # engine's database, after a pass that adds one sale.
    echo "== history-refresh (page)"
    LEDORA_BUILD="$build" node tests/page/bench/history-refresh.mjs || failed=1
    # The same history in the real window (WebKitGTK through its own
    # bridge), in a private desktop under Xvfb and WebKitWebDriver.
    if command -v Xvfb >/dev/null 2>&1 && command -v WebKitWebDriver >/dev/null 2>&1; then
        echo "== history-refresh (window)"
        LEDORA_BUILD="$build" node tests/window/bench/history-refresh.mjs || failed=1
    fi
fi
exit $failed
