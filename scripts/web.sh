#!/usr/bin/env bash
# Builds the browser page into build-web/: the engine and the kit simulator's model compiled to
# WebAssembly by Debian's emscripten, beside the page's own files. With --serve, serves the
# folder on http://localhost:8000/ afterwards (Web Serial needs localhost or HTTPS).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages emscripten cmake ninja-build python3

# Debian's emscripten finds its JavaScript tools there, also where another node comes first.
export NODE_PATH=/usr/share/nodejs
# Debian's emscripten comes with its libraries built, in a cache it never writes (FROZEN_CACHE):
# root and any other user build from it as it is, with nothing to build first. A cache of one's
# own would be empty, and a frozen emscripten refuses to fill it.
unset EM_CACHE

out=${BELLORIN_WEB_BUILD:-build-web}
emcmake cmake -S src/web -B "$out/wasm" -G Ninja >/dev/null
cmake --build "$out/wasm"
mkdir -p "$out/page"
cp src/web/index.html src/web/style.css src/web/*.js "$out/page/"
cp "$out/wasm"/engine.js "$out/wasm"/engine.wasm "$out/wasm"/kitsim.js "$out/wasm"/kitsim.wasm \
    "$out/page/"
cp src/resources/hicolor/scalable/apps/bellorin.svg "$out/page/"
echo "The page is in $out/page/"

if [ "${1:-}" = "--serve" ]; then
    echo "Open http://localhost:8000/ in Chrome, Edge or Chromium (Ctrl+C ends)."
    exec python3 -m http.server 8000 --bind 127.0.0.1 --directory "$out/page"
fi
