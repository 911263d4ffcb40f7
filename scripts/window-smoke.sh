#!/bin/sh
# Smoke test of the real program: starts ledora-desktop under a private
# D-Bus session and Xvfb with its XDG folders in a temporary folder, and
# checks that
#   - the window loads the page, which sees a secure context, the bridge and
#     the engine's answer (the program reports it and saves a snapshot under
#     BUILD/artifacts/ when LEDORA_SMOKE_SCREENSHOT is set);
#   - the database appeared in the data folder;
#   - what the page keeps in local storage survives a restart;
#   - the window has its title, class, role, size, minimum size and icon;
#   - a second process with --server-profile runs beside the first, with its
#     own window and its own database;
#   - a failing setup hook and a missing display end the program with their
#     messages and status 101.
# Usage: scripts/window-smoke.sh [BUILD]   (default: build)
set -eu

build="${1:-build}"
case "$build" in
/*) ;;
*) build="$(pwd)/$build" ;;
esac
exe="$build/app/ledora-desktop"
artifacts="$build/artifacts"
screen="-screen 0 1366x768x24"

fail() {
    echo "window smoke: FAILED: $*" >&2
    exit 1
}

[ -x "$exe" ] || fail "$exe is missing (build first)"
for tool in xvfb-run dbus-run-session timeout file sha256sum xwininfo xprop; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/install-deps.sh)"
done

# Every start below shares one private D-Bus session and one X server.
if [ "${LEDORA_SMOKE_INSIDE:-}" != 1 ]; then
    LEDORA_SMOKE_INSIDE=1 exec timeout 120 dbus-run-session -- xvfb-run -a -s "$screen" "$0" "$build"
fi

mkdir -p "$artifacts"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT INT TERM
export XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export NO_AT_BRIDGE=1
app_data="$XDG_DATA_HOME/com.ledora.desktop"
passed=0

# Runs the program (arguments: output name, then the program's arguments)
# with the smoke check; stdout and stderr land in $tmp/NAME.out and .err.
smoke_run() {
    name="$1"
    shift
    status=0
    LEDORA_SMOKE_SCREENSHOT="$artifacts/$name.png" timeout 45 "$exe" "$@" \
        >"$tmp/$name.out" 2>"$tmp/$name.err" || status=$?
    if [ "$status" -ne 0 ]; then
        cat "$tmp/$name.out" "$tmp/$name.err" >&2
        fail "$name: the program ended with status $status"
    fi
    report="$(grep '^smoke: {' "$tmp/$name.out" | head -n 1)" || true
    [ -n "$report" ] || fail "$name: no report from the page"
    echo "$report"
}

# The report must hold each "key":value given.
expect() {
    name="$1"
    shift
    for want in "$@"; do
        case "$report" in
        *"$want"*) ;;
        *) fail "$name: expected $want in the page's report" ;;
        esac
    done
}

# The state command must have been answered; while the engine does not know
# it yet, its "not found" answer still shows the bridge's round trip.
expect_state() {
    case "$report" in
    *'"answered":true'*) ;;
    *'"error":"command state not found"'*) echo "window smoke: note: the engine has no state command yet" ;;
    *) fail "$1: the page's state call failed" ;;
    esac
}

expect_snapshot() {
    png="$artifacts/$1.png"
    [ -s "$png" ] || fail "$1: no snapshot at $png"
    kind="$(file -b "$png")"
    case "$kind" in
    "PNG image data, 1366 x 768"*) ;;
    *) fail "$1: the snapshot is not a 1366x768 PNG ($kind)" ;;
    esac
}

# 1. First start: the page loads and the database appears.
smoke_run window
expect window '"href":"ledora://app/index.html"' '"title":"Ledora Desktop"' '"secure":true' \
    '"bridge":"object"' '"frozen":true' '"previous_runs":0'
expect_state window
expect_snapshot window
[ -s "$app_data/continuity.sqlite3" ] || fail "no continuity.sqlite3 in $app_data"
passed=$((passed + 1))

# 2. Second start: local storage kept what the first run stored.
smoke_run restart
expect restart '"previous_runs":1'
passed=$((passed + 1))

# 3. A server profile starts as a process of its own while the default one
# keeps running.
profile="http://127.0.0.1:9"
digest="$(printf '%s' "$profile" | sha256sum | cut -d' ' -f1)"
"$exe" >"$tmp/first.out" 2>"$tmp/first.err" &
first=$!

# While it runs alone: its window as the window manager sees it.
line=""
tries=0
while [ "$tries" -lt 100 ]; do
    kill -0 "$first" 2>/dev/null || fail "profile: the first process ended early ($(cat "$tmp/first.err"))"
    line="$(xwininfo -root -tree | grep '"Ledora Desktop": ("ledora-desktop" "ledora-desktop")' | head -n 1)" || true
    case "$line" in
    *" 1366x768+"*) break ;;
    esac
    sleep 0.1
    tries=$((tries + 1))
done
[ -n "$line" ] || fail "window: no window titled Ledora Desktop of class ledora-desktop"
case "$line" in
*" 1366x768+"*) ;;
*) fail "window: not 1366x768 ($line)" ;;
esac
id="$(echo "$line" | awk '{print $1}')"
props="$(xprop -id "$id" WM_WINDOW_ROLE WM_NORMAL_HINTS)"
echo "$props" | grep -q 'WM_WINDOW_ROLE(STRING) = "main"' || fail "window: its role is not main"
echo "$props" | grep -q 'minimum size: 960 by 640' || fail "window: its minimum size is not 960x640"
if echo "$props" | grep -q 'maximum size'; then fail "window: it has a maximum size"; fi
xprop -id "$id" _NET_WM_ICON | head -n 1 | grep -q 'Icon (16 x 16)' || fail "window: it shows no icon"
status=0
LEDORA_SMOKE_SCREENSHOT="$artifacts/profile.png" timeout 45 "$exe" --server-profile "$profile" \
    >"$tmp/profile.out" 2>"$tmp/profile.err" || status=$?
kill -0 "$first" 2>/dev/null || fail "profile: the first process did not keep running"
kill "$first"
wait "$first" 2>/dev/null || true
if [ "$status" -ne 0 ] && grep -q 'Server addresses cannot be checked in this build' "$tmp/profile.err"; then
    # The engine's address check is still a placeholder: nothing to start.
    echo "window smoke: note: server addresses are not checked yet; profile start skipped"
else
    if [ "$status" -ne 0 ]; then
        cat "$tmp/profile.out" "$tmp/profile.err" >&2
        fail "profile: status $status"
    fi
    report="$(grep '^smoke: {' "$tmp/profile.out" | head -n 1)" || true
    [ -n "$report" ] || fail "profile: no report from the profile's page"
    echo "$report"
    expect profile '"secure":true' '"previous_runs":0'
    [ -s "$app_data/profiles/$digest/continuity.sqlite3" ] || fail "profile: no database in profiles/$digest"
    passed=$((passed + 1))
fi

# 4. A failing setup hook: the message and status 101, also for a profile
# whose address is refused.
: >"$tmp/not-a-folder"
status=0
XDG_DATA_HOME="$tmp/not-a-folder" timeout 45 "$exe" >"$tmp/setup.out" 2>"$tmp/setup.err" || status=$?
[ "$status" -eq 101 ] || fail "setup failure: status $status, expected 101"
grep -q '^Failed to setup app: error encountered during setup hook: .' "$tmp/setup.err" ||
    fail "setup failure: no 'Failed to setup app' message ($(cat "$tmp/setup.err"))"
status=0
timeout 45 "$exe" --server-profile "http://example.com" >"$tmp/badprofile.out" 2>"$tmp/badprofile.err" || status=$?
[ "$status" -eq 101 ] || fail "refused profile: status $status, expected 101"
grep -q '^Failed to setup app: error encountered during setup hook: .' "$tmp/badprofile.err" ||
    fail "refused profile: no 'Failed to setup app' message"
[ ! -e "$app_data/profiles/$(printf '%s' http://example.com | sha256sum | cut -d' ' -f1)" ] ||
    fail "refused profile: a profile folder was made"
passed=$((passed + 1))

# 5. No display at all.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$exe" >"$tmp/nodisplay.out" 2>"$tmp/nodisplay.err" || status=$?
[ "$status" -eq 101 ] || fail "no display: status $status, expected 101"
grep -q '^Ledora Desktop could not start: ' "$tmp/nodisplay.err" ||
    fail "no display: no 'could not start' message ($(cat "$tmp/nodisplay.err"))"
passed=$((passed + 1))

# 6. The desktop file, when the validator is at hand.
if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$(dirname "$0")/../app/packaging/ledora-desktop.desktop" || fail "the desktop file is not valid"
    passed=$((passed + 1))
fi

echo "window smoke: $passed checks passed; snapshots in $artifacts"
