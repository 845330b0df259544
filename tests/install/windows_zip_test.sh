#!/usr/bin/env bash
# The Windows zip (cpack in the MinGW build) holds exactly what a Windows
# host's build needs: the DLL, its MinGW import library, its .def file, the
# header and the README; a host linked with that import library imports the
# undecorated exports and runs under Wine.
# usage: windows_zip_test.sh BUILD_DIR WINEPREFIX
set -euo pipefail
build=$(cd "$1" && pwd)
wine_prefix=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kez-zip-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack -G ZIP failed"; }
zip=$(find "$scratch" -maxdepth 1 -name 'KezLocalWriter-*-win32.zip')
[ -n "$zip" ] || fail "cpack made no KezLocalWriter-*-win32.zip"
top=$(basename "$zip" .zip)
listed=$(cmake -E tar tf "$zip" | grep -v '/$' | sed "s|^$top/||" | sort)
expected=$(printf '%s\n' bin/KezLocalWriter.dll include/KezLocalWriter.h lib/KezLocalWriter.def \
  lib/KezLocalWriter.dll.a share/doc/KezLocalWriter/README.md | sort)
[ "$listed" = "$expected" ] || fail "$zip holds
$listed
instead of
$expected"
echo "${zip##*/}:"
echo "$listed" | sed 's/^/  /'

(cd "$scratch" && cmake -E tar xf "$zip")
unpacked=$scratch/$top
i686-w64-mingw32-gcc -Wall -Wextra -I"$unpacked/include" "$here/windows_linked_host.c" \
  -L"$unpacked/lib" -lKezLocalWriter -o "$scratch/linked_host.exe" ||
  fail "a host does not link with lib/KezLocalWriter.dll.a"
imports=$(i686-w64-mingw32-objdump -p "$scratch/linked_host.exe" |
  sed -n '/DLL Name: KezLocalWriter.dll/,/^$/p' | awk 'NF == 3 && $3 ~ /^KezWriter/ {print $3}' | sort | tr '\n' ' ')
[ "$imports" = "KezWriterConnect KezWriterDisconnect " ] ||
  fail "the linked host imports '$imports' from KezLocalWriter.dll"
cp "$unpacked/bin/KezLocalWriter.dll" "$scratch/"
# The host needs no drive: run_under_wine.sh's drive R: would be remapped
# under the suite that may be running beside this test.
source "$here/../windows/wine_prefix.sh"
use_wine_prefix "$wine_prefix"
wine "$scratch/linked_host.exe" || fail "the linked host failed under Wine"
