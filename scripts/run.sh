#!/bin/sh
# Starts the program, with the simulated continuity server beside it as a
# demo server that sells the demo shop (LEDORA_DEMO_PORT, default 8787, 0 for
# any free port; LEDORA_DEMO_PORT=off starts none). The demo server writes
# to BUILD/demo-server.log.
#
# Without a display the program runs in a session of its own: a private
# D-Bus session with a gnome-keyring unlocked for this run alone, under a
# virtual display (scripts/headless-session.sh, which says on the terminal
# where the window is and how to take a screenshot of it).
#
#   scripts/run.sh [BUILD [COMMAND ARGS...]]
#
# COMMAND runs in the program's place, in the same session: the window
# tests run WebKitWebDriver there, which starts the program itself.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build}"
if [ $# -gt 0 ]; then shift; fi
if [ $# -eq 0 ]; then set -- "$build/app/ledora-desktop"; fi
port="${LEDORA_DEMO_PORT:-8787}"

demo=
stop_demo() {
    if [ -n "$demo" ]; then
        kill "$demo" 2>/dev/null || true
        wait "$demo" 2>/dev/null || true
    fi
}
trap stop_demo EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$port" != off ]; then
    log="$build/demo-server.log"
    # Emptied here, before the server starts: the redirection of a job in
    # the background happens in its own process, which may not have run
    # yet when the first look below reads the log.
    : >"$log"
    "$build/sim/ledora-simserver" --port "$port" --demo >>"$log" 2>&1 &
    demo=$!
    # Its first line names the address it listens on.
    tries=0
    until address=$(sed -n '1s/^listening on //p' "$log") && [ -n "$address" ]; do
        if ! kill -0 "$demo" 2>/dev/null; then
            echo "The demo server did not start:" >&2
            cat "$log" >&2
            exit 1
        fi
        tries=$((tries + 1))
        if [ "$tries" -gt 600 ]; then
            echo "The demo server did not start within a minute (its log: $log)." >&2
            exit 1
        fi
        sleep 0.1
    done
    echo "Demo server: $address (enter it as the Server URL; its log: $log)."
fi

# The program's status is the run's: closing the window ends it with 0.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    dbus-run-session -- sh "$here/headless-session.sh" "$@"
elif [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    dbus-run-session -- "$@"
else
    "$@"
fi
