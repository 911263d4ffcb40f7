#!/bin/sh
# Starts the program, with the simulated continuity server beside it as a
# demo server (LEDORA_DEMO_PORT, default 8787; LEDORA_DEMO_PORT=off starts
# none). Without a display it starts a virtual one, so that `make run` works
# on a bare machine too (the window is then not visible).
set -eu
build="${1:-build}"
exe="$build/app/ledora-desktop"
port="${LEDORA_DEMO_PORT:-8787}"

if [ "$port" != off ]; then
    "$build/sim/ledora-simserver" --port "$port" >"${TMPDIR:-/tmp}/ledora-demo-server.log" 2>&1 &
    demo=$!
    trap 'kill $demo 2>/dev/null || true' EXIT INT TERM
    echo "Demo server: http://127.0.0.1:$port (enter it as the Server URL; sign-in approvals open in your browser)."
fi

run() {
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "No display: starting the program under Xvfb."
        dbus-run-session -- xvfb-run -a -s "-screen 0 1366x768x24" "$exe"
    elif [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
        dbus-run-session -- "$exe"
    else
        "$exe"
    fi
}
run
