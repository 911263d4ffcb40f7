#!/bin/sh
# Every test: the engine's GoogleTest suites, a few seconds of each fuzz
# target, the page tests in Chromium and the real window (WebKitGTK, driven
# through WebDriver under Xvfb). Each runner prints its own summary; a
# failing stage fails the run.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
# The build folder as an absolute path, whether it was given relative to the
# working folder (as make passes it) or absolute.
build="$(cd "${1:-build}" && pwd)"
status=0

echo "== engine tests (ctest)"
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || status=1

echo "== fuzz targets (libFuzzer, smoke)"
"$root/scripts/fuzz.sh" "$build" smoke || status=1

if [ -d "$root/tests/page" ] && ls "$root"/tests/page/*.test.mjs >/dev/null 2>&1; then
    echo "== page tests (node --test, Chromium)"
    LEDORA_BUILD="$build" node --test --test-concurrency=2 "$root"/tests/page/*.test.mjs || status=1
fi

if [ -d "$root/tests/window" ] && ls "$root"/tests/window/*.test.mjs >/dev/null 2>&1; then
    echo "== window tests (node --test, WebKitGTK through WebDriver)"
    LEDORA_BUILD="$build" node --test --test-concurrency=2 "$root"/tests/window/*.test.mjs || status=1
fi

exit $status
