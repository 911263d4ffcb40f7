#!/bin/sh
# The inside of `make run` on a machine without a display: scripts/run.sh
# starts this in a private D-Bus session, with the command to run.
#
# - A gnome-keyring for this session alone, its files in a temporary folder,
#   unlocked with a password made for the run and kept nowhere: enrollment
#   keeps its secret there without a keyring prompt that nobody could see.
#   (The keyring goes with the run, so each run enrolls again.)
# - A virtual display (Xvfb) that only holders of its cookie can reach; the
#   terminal says which it is and how to take a screenshot of it.
# - In place of the desktop's URL handler, a line on the terminal with the
#   address of the sign-in page the program opens (no browser can show it).
set -eu
session=$(mktemp -d "${TMPDIR:-/tmp}/ledora-session.XXXXXX")
keyring=
xvfb=
cleanup() {
    for pid in $keyring $xvfb; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$session"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to a minute for the check (a command) to pass while the process
# lives; its log is shown when it ends or the minute passes.
wait_for() {
    what=$1 pid=$2 log=$3
    shift 3
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        if ! kill -0 "$pid" 2>/dev/null || [ "$tries" -gt 600 ]; then
            echo "$what did not start:" >&2
            cat "$log" >&2
            exit 1
        fi
        sleep 0.1
    done
}

secret() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }

mkdir -m 700 "$session/runtime" "$session/bin"

# The keyring: asking the bus (not the service) whether it owns the Secret
# Service's name never starts a second, locked keyring by activation.
secret | XDG_DATA_HOME="$session/keyrings" XDG_RUNTIME_DIR="$session/runtime" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$session/keyring.log" 2>&1 &
keyring=$!
owns_secrets() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
wait_for "The keyring" "$keyring" "$session/keyring.log" owns_secrets

# The display: Xvfb takes a free number and names it on descriptor 3. The
# server takes every cookie of its file; clients look theirs up by number.
export XAUTHORITY="$session/Xauthority"
cookie=$(secret)
xauth -q add :0 . "$cookie" 2>/dev/null  # (it says that it makes the file)
Xvfb -displayfd 3 -auth "$XAUTHORITY" -screen 0 1366x768x24 -nolisten tcp -noreset 3>"$session/display" \
    >"$session/xvfb.log" 2>&1 &
xvfb=$!
named() { [ -s "$session/display" ]; }
wait_for "Xvfb" "$xvfb" "$session/xvfb.log" named
export DISPLAY=":$(cat "$session/display")"
xauth -q add "$DISPLAY" . "$cookie"

cat >"$session/bin/xdg-open" <<'EOF'
#!/bin/sh
echo "Sign-in page: $1"
echo "  (no browser can show it here: open it in a browser on this machine, or approve the demo server's device with: curl -d '' '$1')"
EOF
chmod 755 "$session/bin/xdg-open"
export PATH="$session/bin:$PATH"

echo "No display: the window is on the virtual display $DISPLAY (1366x768), where nobody sees it."
echo "A screenshot of it: DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY import -window root ledora.png"
echo "  (ImageMagick's import: the whole display as a PNG)"

status=0
"$@" || status=$?
exit "$status"
