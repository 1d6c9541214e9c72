#!/usr/bin/env bash
# Builds Qt 6.4.2 (qtbase and qtserialport) for x86_64-w64-mingw32 from Debian's sources into a
# cache outside the repository, once; scripts/windows.sh builds the program against it.
# Takes 35 to 50 minutes on 2 cores. Does nothing when the cache is complete.
#
#   QTSERIALPORT_SOURCE=/path/to/qtserialport-everywhere-src-6.4.2.tar.xz  use that archive
#       instead of `apt-get source qt6-serialport`
#   BELLORIN_QT_MINGW=/path  another cache folder
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
. scripts/deps.sh

qt_version=6.4.2
prefix=${BELLORIN_QT_MINGW:-${XDG_CACHE_HOME:-$HOME/.cache}/bellorin/qt6-mingw-$qt_version}
if [ -f "$prefix/.complete" ]; then
    echo "Qt $qt_version for Windows is in $prefix"
    exit 0
fi
echo "Building Qt $qt_version for Windows (x86_64-w64-mingw32) into $prefix:"
echo "35 to 50 minutes on 2 cores, once."

need_packages "${BUILD_PACKAGES[@]}" g++-mingw-w64-x86-64-posix dpkg-dev perl xz-utils

# apt-get source needs a deb-src line; ours mirrors the binary sources already configured.
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    list=/etc/apt/sources.list.d/bellorin-deb-src.sources
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            $sudo tee "$list" >/dev/null
    else
        grep -hE '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
            $sudo tee "${list%.sources}.list" >/dev/null
    fi
    $sudo apt-get update -qq
fi

work=${prefix}-build
mkdir -p "$work"
jobs=$(nproc)

fetch_source() { # package, the folder it unpacks to
    local package=$1 dir
    dir=$(find "$work" -maxdepth 1 -type d -name "$package-*" | head -1)
    if [ -z "$dir" ]; then
        (cd "$work" && apt-get source -qq "$package" >/dev/null)
        dir=$(find "$work" -maxdepth 1 -type d -name "$package-*" | head -1)
    fi
    echo "$dir"
}

qtbase=$(fetch_source qt6-base)
[ -n "$qtbase" ] || { echo "apt-get source qt6-base gave no sources" >&2; exit 1; }

if [ ! -f "$work/qtbase.installed" ]; then
    mkdir -p "$work/qtbase-build"
    cd "$work/qtbase-build"
    # Only what the loader's window needs: Core, Gui, Widgets, the windows platform plugin and
    # its styles. DirectWrite 3 needs a newer dwrite header than MinGW's; Debian's tarball has
    # no wintab, which tablet events need.
    nice -n 19 "$qtbase/configure" -prefix "$prefix" -release -shared \
        -qt-host-path /usr -xplatform win32-g++ \
        -nomake examples -nomake tests \
        -no-opengl -no-dbus -no-icu -no-pkg-config -no-fontconfig \
        -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz -qt-doubleconversion \
        -no-feature-sql -no-feature-network -no-feature-testlib -no-feature-concurrent \
        -no-feature-printsupport -no-feature-xml -no-feature-vulkan -no-feature-direct2d \
        -no-feature-directwrite3 -no-feature-tabletevent -no-feature-androiddeployqt \
        -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DFEATURE_directwrite3=OFF >configure.log 2>&1 ||
        { tail -40 configure.log >&2; exit 1; }
    # Every 100th step shows how far it is; Qt's own warnings stay in build.log.
    nice -n 19 cmake --build . -j "$jobs" 2>&1 | tee build.log |
        grep --line-buffered -E '^\[[0-9]*00/[0-9]+\]' | cut -d' ' -f1 ||
        { tail -40 build.log >&2; exit 1; }
    cmake --install . >/dev/null
    touch "$work/qtbase.installed"
fi

if [ -n "${QTSERIALPORT_SOURCE:-}" ]; then
    serialport=$work/qtserialport-source
    if [ ! -f "$serialport/CMakeLists.txt" ]; then
        rm -rf "$serialport"
        mkdir -p "$serialport"
        tar -xf "$QTSERIALPORT_SOURCE" -C "$serialport" --strip-components=1
    fi
else
    serialport=$(fetch_source qt6-serialport)
    [ -n "$serialport" ] || { echo "apt-get source qt6-serialport gave no sources" >&2; exit 1; }
fi
rm -rf "$work/qtserialport-build"
"$prefix/bin/qt-cmake" -S "$serialport" -B "$work/qtserialport-build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release >"$work/qtserialport-configure.log" 2>&1 ||
    { tail -40 "$work/qtserialport-configure.log" >&2; exit 1; }
nice -n 19 cmake --build "$work/qtserialport-build" -j "$jobs" >"$work/qtserialport-build.log" 2>&1 ||
    { tail -40 "$work/qtserialport-build.log" >&2; exit 1; }
cmake --install "$work/qtserialport-build" >/dev/null

# The LGPL asks that its text goes along with the DLLs; scripts/windows.sh packs this folder.
mkdir -p "$prefix/licenses"
for source in "$qtbase" "$serialport"; do
    find "$source" -maxdepth 2 \( -name 'LICENSE.*' -o -path '*/LICENSES/*' \) -type f \
        -exec cp -t "$prefix/licenses" {} +
done

touch "$prefix/.complete"
rm -rf "$work"
echo "Qt $qt_version for Windows is in $prefix"
