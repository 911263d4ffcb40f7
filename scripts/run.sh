#!/bin/sh
# Starts the program. Without a display it starts a virtual one, so that
# `make run` works on a bare machine too (the window is then not visible).
set -eu
build="${1:-build}"
exe="$build/app/ledora-desktop"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: starting the program under Xvfb."
    exec dbus-run-session -- xvfb-run -a -s "-screen 0 1366x768x24" "$exe"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    exec dbus-run-session -- "$exe"
fi
exec "$exe"
