#!/bin/sh
# Renders the program's icon images from icon.svg (needs rsvg-convert from
# librsvg2-bin). The PNGs are committed; run this after changing the mark.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
for size in 16 24 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" -o "$here/${size}x${size}.png" "$here/icon.svg"
done
# The high-density variant of the 128-pixel image.
rsvg-convert -w 256 -h 256 -o "$here/128x128@2x.png" "$here/icon.svg"
