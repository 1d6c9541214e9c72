#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: once in a plain build (with the browser page,
# built by scripts/web.sh and run in headless Chromium), once under AddressSanitizer and
# UndefinedBehaviorSanitizer, the tests of many kits at once under ThreadSanitizer, then the fuzz
# targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev binutils binutils-avr srecord xvfb \
    xauth xdotool x11-utils desktop-file-utils appstream man-db avrdude python3 \
    emscripten chromium chromium-driver python3-selenium

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

echo "== plain build, and the browser page (its test, web_page, runs with the others)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBELLORIN_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
scripts/web.sh
BELLORIN_WEB_REQUIRED=1 ctest --test-dir build --output-on-failure -j "$jobs"

# Only where scripts/windows-qt.sh has built Qt for Windows: that takes half an hour, once.
qt_mingw=${BELLORIN_QT_MINGW:-${XDG_CACHE_HOME:-$HOME/.cache}/bellorin/qt6-mingw-6.4.2}
if [ -f "$qt_mingw/.complete" ]; then
    echo "== Windows build, checked under Wine"
    need_packages g++-mingw-w64-x86-64-posix nsis zip wine64 xvfb xdotool imagemagick python3
    scripts/windows.sh
    tests/windows/wine-checks.sh build-win build/tools/kit/kitsim build/src/bellorin ||
        { status=$?; [ "$status" -eq 77 ] || exit "$status"; }
else
    echo "== Windows checks skipped: no Qt for Windows in $qt_mingw (scripts/windows-qt.sh)"
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBELLORIN_SANITIZE=ON \
    -DBELLORIN_BENCH=OFF -DBELLORIN_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp":print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build: the tests of many kits at once, and the station"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBELLORIN_TSAN=ON \
    -DBELLORIN_BENCH=OFF -DBELLORIN_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target bellorin tst_channel tst_batch tst_station
TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -R 'tst_channel|tst_batch|tst_station'

if [ -f tests/fuzz/CMakeLists.txt ]; then
    echo "== fuzz targets (clang, libFuzzer, ASan + UBSan)"
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
        -DBELLORIN_FUZZ=ON -DBELLORIN_TESTS=OFF -DBELLORIN_BENCH=OFF -DBELLORIN_WERROR=ON >/dev/null
    cmake --build build-fuzz -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
        ctest --test-dir build-fuzz --output-on-failure
fi
