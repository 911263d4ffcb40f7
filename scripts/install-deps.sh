#!/bin/sh
# Installs what the build, the tests and the program need on Debian 12,
# skipping every package that is already there. Safe to run again.
# (fonts-droid-fallback: the page's full-width signs, which DejaVu lacks;
# clang and libclang-rt-14-dev: libFuzzer for the fuzz targets;
# desktop-file-utils: the window tests' check of the .desktop file; sqlite3: page
# tests and benches that write a history straight into the page host's file;
# imagemagick: the PNG screenshot of the virtual display that make run offers
# without a display.)
set -eu

PACKAGES="
build-essential cmake pkg-config git ca-certificates
libsqlite3-dev sqlite3 nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
libbrotli-dev brotli libicu-dev libasio-dev libcpp-httplib-dev
libgtest-dev libgmock-dev libbenchmark-dev
libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev webkit2gtk-driver
xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools x11-apps
chromium fonts-dejavu-core fonts-droid-fallback
unicode-data
librsvg2-bin x11-utils desktop-file-utils imagemagick
clang libclang-rt-14-dev
"

missing=""
for p in $PACKAGES; do
    if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    echo "installing:$missing"
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi

if ! command -v npm >/dev/null 2>&1; then
    echo "installing: npm"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends npm
fi

here="$(cd "$(dirname "$0")/.." && pwd)"
# npm keeps its own copy of the lock in node_modules; a lock changed since
# (a package added or moved) installs again.
if [ -f "$here/package-lock.json" ]; then
    if [ ! -f "$here/node_modules/.package-lock.json" ] ||
        [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
        (cd "$here" && npm ci --no-audit --no-fund)
    fi
fi
