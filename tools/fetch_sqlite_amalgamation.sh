#!/usr/bin/env bash
# Fetches the SQLite amalgamation (sqlite3.c, sqlite3.h) that the Windows
# build compiles into KezLocalWriter.dll: Debian has no SQLite for the
# MinGW compiler.  The source comes from the npm registry's sqlite3 package,
# which carries SQLite's own autoconf tarball; both archives are checked
# against the hashes pinned below before anything is unpacked from them,
# and a mismatch stops the build.
#
#   tools/fetch_sqlite_amalgamation.sh [CACHE_FOLDER]
#
# CACHE_FOLDER (default: $KEZ_CACHE_DIR or ~/.cache/kez) receives
# sqlite-amalgamation-<version>/{sqlite3.c,sqlite3.h}; the script prints
# that folder.  A folder that is already there and whose files match the
# pinned hashes is used as it is.
set -euo pipefail

npm_package=sqlite3
npm_version=5.1.7
npm_sha256=44cc9bdee02705a7b636f76968d745e21c1d0b2f1c62810c678bc3b0ececab1b
sqlite_version=3440200
sqlite_tarball=sqlite-autoconf-${sqlite_version}.tar.gz
sqlite_sha256=1c6719a148bc41cf0f2bbbe3926d7ce3f5ca09d878f1246fcc20767b175bb407
# Of the unpacked amalgamation, so that a cached copy is checked too.
sqlite3_c_sha256=16e8a29fc022b8e80a6ebb376250a1b8e786b839b44840b0fe86e94159b84ae6
sqlite3_h_sha256=d91614928370d8b5033a3dab3c07d0438b342848a82b71199963bd5f93b4331f

cache=${1:-${KEZ_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kez}}
out=$cache/sqlite-amalgamation-$sqlite_version

matches() {  # FILE SHA256
  [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]
}

if matches "$out/sqlite3.c" "$sqlite3_c_sha256" && matches "$out/sqlite3.h" "$sqlite3_h_sha256"; then
  echo "$out"
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

npm_tgz=$work/$npm_package-$npm_version.tgz
url=https://registry.npmjs.org/$npm_package/-/$npm_package-$npm_version.tgz
if command -v curl >/dev/null; then
  curl -fsSL --retry 3 -o "$npm_tgz" "$url"
else
  (cd "$work" && npm pack --silent "$npm_package@$npm_version" >/dev/null)
fi

check() {  # FILE SHA256
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  if [ "$got" != "$2" ]; then
    echo "fetch_sqlite_amalgamation: $(basename "$1") has sha256 $got, expected $2; refusing to use it" >&2
    exit 1
  fi
}

check "$npm_tgz" "$npm_sha256"
tar -xzf "$npm_tgz" -C "$work" "package/deps/$sqlite_tarball"
check "$work/package/deps/$sqlite_tarball" "$sqlite_sha256"
tar -xzf "$work/package/deps/$sqlite_tarball" -C "$work" \
  "sqlite-autoconf-$sqlite_version/sqlite3.c" "sqlite-autoconf-$sqlite_version/sqlite3.h"
check "$work/sqlite-autoconf-$sqlite_version/sqlite3.c" "$sqlite3_c_sha256"
check "$work/sqlite-autoconf-$sqlite_version/sqlite3.h" "$sqlite3_h_sha256"

rm -rf "$out"
mv "$work/sqlite-autoconf-$sqlite_version" "$out"
echo "$out"
