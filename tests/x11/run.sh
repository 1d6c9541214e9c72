#!/bin/sh
# Runs a test program on a private X server (Xvfb) with Qt's xcb platform; 77 (skipped) where
# xvfb-run is missing.
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run is missing: skipped"; exit 77; }
exec xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb "$@"
