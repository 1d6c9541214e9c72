#!/usr/bin/env bash
# Cross-builds bellorin for 64-bit Windows against the Qt that scripts/windows-qt.sh built, gathers
# the program with the DLLs it needs in one folder, and packs that folder as a zip and as an NSIS
# installer, both in build-win/. Takes about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages "${BUILD_PACKAGES[@]}" g++-mingw-w64-x86-64-posix nsis zip

qt=${BELLORIN_QT_MINGW:-${XDG_CACHE_HOME:-$HOME/.cache}/bellorin/qt6-mingw-6.4.2}
if [ ! -f "$qt/.complete" ]; then
    echo "No Qt for Windows in $qt: run scripts/windows-qt.sh first (about 35 minutes, once)." >&2
    exit 1
fi

build=${BELLORIN_WIN_BUILD:-build-win}
"$qt/bin/qt-cmake" -S . -B "$build/program" -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
    -DBELLORIN_TESTS=OFF -DBELLORIN_BENCH=OFF -DBELLORIN_WERROR=ON >/dev/null
nice -n 19 cmake --build "$build/program"

version=$(sed -n 's/^project(bellorin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=bellorin-$version
folder=$build/$name
rm -rf "$folder"
mkdir -p "$folder/platforms" "$folder/styles" "$folder/licenses"

cp "$build/program/bellorin.exe" "$build/program/bellorin-cli.exe" "$folder/"
for module in Core Gui Widgets SerialPort; do
    cp "$qt/bin/Qt6$module.dll" "$folder/"
done
cp "$qt/plugins/platforms/qwindows.dll" "$folder/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$folder/styles/"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    cp "$(x86_64-w64-mingw32-g++-posix -print-file-name=$dll)" "$folder/"
done
find "$folder" -name '*.exe' -o -name '*.dll' | xargs x86_64-w64-mingw32-strip --strip-unneeded

# Qt is LGPL: its licence goes along, as do those of GCC's runtime and of winpthreads.
cp LICENSE "$folder/LICENSE.txt"
cp "$qt"/licenses/* "$folder/licenses/"
rm -f "$folder/licenses/LicenseRef-Qt-Commercial.txt" # we take Qt under the LGPL
# Debian's account of every file in those sources, the bundled libraries' notices included.
cp /usr/share/doc/libqt6core6/copyright "$folder/licenses/Qt-base-copyright.txt"
cp /usr/share/doc/libqt6serialport6/copyright "$folder/licenses/Qt-serialport-copyright.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$folder/licenses/GCC-runtime.txt"
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$folder/licenses/mingw-w64-winpthreads.txt"
for file in "$folder/licenses"/*; do
    case $file in *.txt) ;; *) mv "$file" "$file.txt" ;; esac
done

zip=$build/$name-windows-x64.zip
rm -f "$zip"
(cd "$build" && zip -qr9 "$name-windows-x64.zip" "$name")

# The uninstaller removes exactly what was installed, never the whole folder the user chose.
(cd "$folder" && find . -type f | sed 's|^\./||; s|/|\\|g; s|^|Delete "$INSTDIR\\|; s|$|"|' &&
    find . -mindepth 1 -type d | sort -r | sed 's|^\./||; s|/|\\|g; s|^|RMDir "$INSTDIR\\|; s|$|"|') \
    >"$build/uninstall-files.nsh"
setup=$build/$name-setup.exe
makensis -V2 -DVERSION="$version" -DFOLDER="$PWD/$folder" -DSOURCE="$PWD" \
    -DUNINSTALL_FILES="$PWD/$build/uninstall-files.nsh" -DOUTFILE="$PWD/$setup" \
    packaging/windows/bellorin.nsi

echo "$folder/"
ls -l "$zip" "$setup" | awk '{printf "%s  %.1f MB\n", $NF, $5 / 1048576}'
