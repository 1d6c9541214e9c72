#!/usr/bin/env bash
# Makes the PNG icons and the Windows .ico from the drawing, hicolor/scalable/apps/bellorin.svg.
# Their output is kept in the repository, so that a build needs no converter; run this after
# changing the drawing. Needs rsvg-convert (librsvg2-bin) and icotool (icoutils).
set -euo pipefail
cd "$(dirname "$0")"
drawing=hicolor/scalable/apps/bellorin.svg
for size in 16 24 32 48 64 128 256; do
    mkdir -p "hicolor/${size}x${size}/apps"
    rsvg-convert -w "$size" -h "$size" "$drawing" -o "hicolor/${size}x${size}/apps/bellorin.png"
done
# Windows' own sizes; it wants the 256-pixel entry PNG-compressed, the smaller ones as bitmaps.
icotool -c -o bellorin.ico hicolor/{16x16,24x24,32x32,48x48,64x64}/apps/bellorin.png \
    --raw=hicolor/256x256/apps/bellorin.png
