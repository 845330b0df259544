#!/usr/bin/env bash
# The export and import tables of KezLocalWriter.dll: exactly the eight
# functions, by their plain names, and nothing but system DLLs imported
# (libgcc, libstdc++ and winpthread are linked in).
#   check_dll_tables.sh KezLocalWriter.dll
set -euo pipefail
dll=$1
dump=$(i686-w64-mingw32-objdump -p "$dll")

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
  sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
expected=$(printf '%s\n' KezWriterCloseDataStream KezWriterConnect \
  KezWriterDisconnect KezWriterGetWriterStatus KezWriterOpenDataStream \
  KezWriterRegCallback KezWriterReserved KezWriterSendData)
if [ "$exports" != "$expected" ]; then
  echo "exports differ:"; diff <(echo "$expected") <(echo "$exports") || true
  exit 1
fi

imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump" | tr '[:upper:]' '[:lower:]' | sort -u)
expected_imports=$(printf '%s\n' advapi32.dll kernel32.dll msvcrt.dll)
if [ "$imports" != "$expected_imports" ]; then
  echo "imports differ:"; diff <(echo "$expected_imports") <(echo "$imports") || true
  exit 1
fi
# A 32-bit x86 image.
grep -q 'file format pei-i386' <<<"$dump" || { echo "not a 32-bit x86 DLL"; exit 1; }
echo "exports and imports as pinned"
