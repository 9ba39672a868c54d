#!/usr/bin/env bash
# Renders the emblem into the program's icon images: 32-bit RGBA PNGs of 256, 128, 64, 48, 32, 24
# and 16 pixels. The PNGs are committed, so building needs no renderer; run this after changing
# emblem.svg. Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$here/icons"
for size in 256 128 64 48 32 24 16; do
  rsvg-convert --width "$size" --height "$size" --format png \
    --output "$here/icons/emblem-$size.png" "$here/emblem.svg"
done
echo "rendered $(ls "$here"/icons/emblem-*.png | wc -l) icons into $here/icons"
